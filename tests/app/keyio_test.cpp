// Key codes and the screen read, through the emulated BIOS.
#include <gtest/gtest.h>

#include "keyio/KEYIO1.h"
#include "tests/app/scenario.h"

namespace {

using namespace scen;

TEST(Keyio, KeystrokesBecomeKeyCodesInOrder) {
  Rig rig;
  EXPECT_EQ(tav::keypress(), 0);
  struct Case {
    pc::Keystroke k;
    int code;
  };
  const Case cases[] = {
      {{'A', 0x1E}, 65}, {{27, 0x01}, 27},   {{8, 0x0E}, 8},      {{13, 0x1C}, 13},   {{0xE1, 0}, 0xE1},
      {{0, 0x4D}, 0x14D}, {{0, 0x32}, 0x132}, {{0, 0x3B}, 0x13B}, {{0, 0x48}, 0x148}, {{0, 0}, 0x100},
  };
  for (const Case& c : cases) rig.machine.keyboard.push(c.k);
  for (const Case& c : cases) EXPECT_EQ(tav::keypress(), c.code);
  EXPECT_EQ(tav::keypress(), 0);
  EXPECT_TRUE(rig.machine.keyboard.empty());
}

TEST(Keyio, ShiftFlagsAndTheCharacterUnderTheCursor) {
  Rig rig;
  rig.machine.keyboard.shift_flags = 0x40;
  EXPECT_EQ(tav::getshift(), 0x40);
  rig.machine.keyboard.shift_flags = 0x02;
  EXPECT_EQ(tav::getshift(), 0x02);

  pc::gotoxy(10, 5);
  EXPECT_EQ(tav::readscrn(), 32);
  pc::textcolor(14);
  pc::cprintf("%s", CP437("▀"));
  pc::gotoxy(10, 5);
  EXPECT_EQ(tav::readscrn(), 223);
  EXPECT_EQ(pc::wherex(), 10) << "reading does not move the cursor";
}

}  // namespace
