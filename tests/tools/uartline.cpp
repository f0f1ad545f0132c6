// A program that takes COM1 (wired by TAVMON_COM1), programs it for
// 1200 8N2 as the driver does, says "ready" on stdout and then waits for
// the end: a signal, or a byte 'q' from the line. The serial-line tests
// run it to see the device put back on every way out.
#include <cstdio>

#include "host/session.h"
#include "pc/platform.h"

namespace {

int program(int, char**) {
  const uint16_t b = 0x3F8;
  pc::outportb(b + 1, 0);
  pc::outportb(b + 3, 0x80);
  pc::outportb(b + 0, 96);
  pc::outportb(b + 1, 0);
  pc::outportb(b + 3, 0x07);
  pc::outportb(b + 4, 0x0F);
  (void)pc::inportb(b);
  pc::outportb(b + 1, 0x01);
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
