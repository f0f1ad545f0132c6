#pragma once
// KEYIO1: keystrokes and the character under the cursor, through the BIOS.
// A key code is the character (1-255), or 0x100 + the scan code for a key
// without one; keypress gives 0 when nothing is waiting.
#include <cstdint>

#include "pc/platform.h"

namespace tav {

using pc::intr;
using pc::REGPACK;

int keypress();     // never waits
int getkey();       // waits for a keystroke
int getshift();     // BIOS shift flags
uint8_t readscrn();  // character at the cursor, page 0

}  // namespace tav
