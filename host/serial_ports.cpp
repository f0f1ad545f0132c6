#include "host/serial_ports.h"

#include <cstdlib>

namespace host {

std::array<PortSetup, 3> SerialPorts::from_environment() {
  std::array<PortSetup, 3> s;
  const char* defaults[2] = {"/dev/ttyS0", "/dev/ttyS1"};
  for (int i = 0; i < 2; ++i) {
    const char* v = std::getenv(i == 0 ? "TAVMON_COM1" : "TAVMON_COM2");
    s[size_t(i)].wiring = (v && *v) ? v : defaults[i];
  }
  s[2].wiring = "none";
  return s;
}

SerialPorts::SerialPorts(pc::Machine& m, std::array<PortSetup, 3> setups) : m_(m) {
  for (size_t i = 0; i < 3; ++i) {
    PortSetup& s = setups[i];
    if (!s.present) continue;
    Port& p = ports_[i];
    p.line = s.line ? std::move(s.line) : make_line(s.wiring, int(i) + 1);
    p.uart = std::make_unique<pc::Uart8250>(m, kHardware[i].base, kHardware[i].irq, s.power_on, p.line.get());
    m.map_io(kHardware[i].base, 8, p.uart.get());
    m.add_source(p.uart.get());
  }
}

SerialPorts::~SerialPorts() {
  close_all();
  for (Port& p : ports_) {
    if (!p.uart) continue;
    m_.remove_source(p.uart.get());
    m_.unmap_io(p.uart.get());
  }
}

void SerialPorts::close_all() {
  for (Port& p : ports_)
    if (p.uart) p.uart->close_line();
}

}  // namespace host
