#pragma once
// The 8259 programmable interrupt controller the machine's devices raise
// their lines on, as a PC's BIOS leaves it programmed.
#include <cstdint>

#include "pc/io_device.h"

namespace pc {

// 8259 programmable interrupt controller, fully nested mode, edge triggered.
class Pic final : public IoDevice {
 public:
  uint8_t in(uint16_t port) override;
  void out(uint16_t port, uint8_t value) override;
  // A device's interrupt line; a rising edge latches the request.
  void set_line(int irq, bool level);
  // Highest-priority request that is unmasked and above every line in
  // service; marks it in service and returns it, or -1.
  int acknowledge();
  // As a PC BIOS leaves it: timer, keyboard, cascade and line 6 open,
  // the serial lines (3, 4, 5) and line 7 masked.
  uint8_t imr = 0xB8;
  uint8_t irr = 0;
  uint8_t isr = 0;
  uint8_t lines = 0;
  uint8_t vector_base = 0x08;

 private:
  bool read_isr_ = false;  // OCW3 register select
  uint8_t icw1_ = 0;
  int init_step_ = 0;      // 2-4 while an initialisation sequence runs
};

}  // namespace pc
