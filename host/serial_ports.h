#pragma once
// COM1-COM3 of a machine: each an 8250 with its power-on state and the
// line behind it, mapped into the I/O space and serviced by the machine.
// Lines open at the program's first access to their port and are closed
// (devices put back as found) when this object goes; it must go before
// the machine does.
#include <array>
#include <memory>
#include <string>

#include "host/serial_line.h"
#include "pc/uart8250.h"

namespace host {

struct PortSetup {
  bool present = true;      // false: nothing at the address, reads 0xFF
  pc::UartPowerOn power_on;
  std::string wiring = "none";        // see make_line()
  std::unique_ptr<pc::SerialLine> line;   // when set, used instead of `wiring`
};

class SerialPorts {
 public:
  struct Hardware {
    uint16_t base;
    int irq;
    int vector;
  };
  static constexpr std::array<Hardware, 3> kHardware{{{0x3F8, 4, 0x0C}, {0x2F8, 3, 0x0B}, {0x2E8, 5, 0x0D}}};

  // COM1 and COM2 wired as TAVMON_COM1 / TAVMON_COM2 say (defaults
  // /dev/ttyS0 and /dev/ttyS1), COM3 to nothing; power-on state as a
  // BIOS leaves it.
  static std::array<PortSetup, 3> from_environment();

  SerialPorts(pc::Machine& m, std::array<PortSetup, 3> setups);
  ~SerialPorts();
  SerialPorts(const SerialPorts&) = delete;
  SerialPorts& operator=(const SerialPorts&) = delete;

  // com 1-3; null when the port is absent.
  pc::Uart8250* uart(int com) { return ports_.at(size_t(com - 1)).uart.get(); }
  pc::SerialLine* line(int com) { return ports_.at(size_t(com - 1)).line.get(); }

  // Closes every line now (the devices put back); no access reopens them.
  void close_all();

 private:
  struct Port {
    std::unique_ptr<pc::SerialLine> line;
    std::unique_ptr<pc::Uart8250> uart;  // after the line: destroyed first
  };
  pc::Machine& m_;
  std::array<Port, 3> ports_;
};

}  // namespace host
