#pragma once
// A device on the emulated PC's I/O bus.
#include <cstdint>

namespace pc {

class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual uint8_t in(uint16_t port) = 0;
  virtual void out(uint16_t port, uint8_t value) = 0;
};

}  // namespace pc
