#pragma once
// Programming an emulated 8250 from the PC's side, as a driver does.
#include <cstdint>

#include "pc/platform.h"
#include "pc/uart8250.h"

namespace support {

constexpr uint16_t kCom1 = 0x3F8;

// The divisor through the latch, then the line control register. None
// of it is in force on the line until a byte goes or interrupts are on.
inline void load_format(uint16_t divisor, uint8_t lcr, uint16_t base = kCom1) {
  using U = pc::Uart8250;
  pc::outportb(uint16_t(base + U::LCR), U::DLAB);
  pc::outportb(uint16_t(base + U::DLL), uint8_t(divisor));
  pc::outportb(uint16_t(base + U::DLM), uint8_t(divisor >> 8));
  pc::outportb(uint16_t(base + U::LCR), lcr);
}

// The format, DTR RTS OUT1 OUT2, and the received-data interrupt on,
// which puts the format in force.
inline void program_uart(uint16_t divisor, uint8_t lcr, uint16_t base = kCom1) {
  using U = pc::Uart8250;
  load_format(divisor, lcr, base);
  pc::outportb(uint16_t(base + U::MCR), U::DTR | U::RTS | U::OUT1 | U::OUT2);
  pc::outportb(uint16_t(base + U::IER), U::ERBFI);
}

// The driver's open: interrupts off while it programs 1200 8N2, DTR RTS
// OUT1 OUT2, RBR read empty, then the received-data interrupt on.
inline void open_1200_8n2(uint16_t base = kCom1) {
  using U = pc::Uart8250;
  pc::outportb(uint16_t(base + U::IER), 0);
  load_format(96, 0x07, base);
  pc::outportb(uint16_t(base + U::MCR), U::DTR | U::RTS | U::OUT1 | U::OUT2);
  (void)pc::inportb(uint16_t(base + U::RBR));
  pc::outportb(uint16_t(base + U::IER), U::ERBFI);
}

}  // namespace support
