#pragma once
// Programming an emulated 8250 from the PC's side, as a driver does.
#include <cstdint>

#include "pc/platform.h"

namespace support {

constexpr uint16_t kCom1 = 0x3F8;

// The divisor through the latch, then the line control register. None
// of it is in force on the line until a byte goes or interrupts are on.
inline void load_format(uint16_t divisor, uint8_t lcr, uint16_t base = kCom1) {
  pc::outportb(uint16_t(base + 3), 0x80);
  pc::outportb(base, uint8_t(divisor));
  pc::outportb(uint16_t(base + 1), uint8_t(divisor >> 8));
  pc::outportb(uint16_t(base + 3), lcr);
}

// The format, DTR RTS OUT1 OUT2, and the received-data interrupt on,
// which puts the format in force.
inline void program_uart(uint16_t divisor, uint8_t lcr, uint16_t base = kCom1) {
  load_format(divisor, lcr, base);
  pc::outportb(uint16_t(base + 4), 0x0F);
  pc::outportb(uint16_t(base + 1), 0x01);
}

// The driver's open: interrupts off while it programs 1200 8N2, DTR RTS
// OUT1 OUT2, RBR read empty, then the received-data interrupt on.
inline void open_1200_8n2(uint16_t base = kCom1) {
  pc::outportb(uint16_t(base + 1), 0);
  load_format(96, 0x07, base);
  pc::outportb(uint16_t(base + 4), 0x0F);
  (void)pc::inportb(base);
  pc::outportb(uint16_t(base + 1), 0x01);
}

}  // namespace support
