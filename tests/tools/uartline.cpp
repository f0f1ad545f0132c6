// A program that takes COM1 (wired by TAVMON_COM1), programs it for
// 1200 8N2 as the driver does, says "ready" on stdout and then waits for
// the end: a signal, or a byte 'q' from the line. The serial-line tests
// run it to see the device put back on every way out.
#include <cstdio>

#include "host/session.h"
#include "pc/platform.h"
#include "tests/support/uart.h"

namespace {

int program(int, char**) {
  const uint16_t b = support::kCom1;
  support::open_1200_8n2(b);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    if ((pc::inportb(b + 5) & 0x01) && pc::inportb(b) == 'q') return 0;
    pc::halt();
  }
}

}  // namespace

int main(int argc, char** argv) {
  host::Session session;
  session.wire_ports(host::SerialPorts::from_environment());
  return session.run(program, argc, argv);
}
