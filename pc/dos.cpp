/*
 * Forwards the program's DOS-style calls to the current machine and runs the program itself. Exit
 * travels as a ProgramExit exception up to run_program, so the program's stack is unwound before
 * the exit hooks run.
 */
#include "pc/machine.h"
#include "pc/platform.h"

namespace pc {

Isr getvect(int n) {
  Machine& m = machine();
  m.poll();
  return m.getvect(n);
}

void setvect(int n, Isr isr) {
  Machine& m = machine();
  m.poll();
  m.setvect(n, isr);
}

uint8_t inportb(uint16_t port) { return machine().in(port); }
void outportb(uint16_t port, uint8_t value) { machine().out(port, value); }
void enable() { machine().enable(); }
void disable() { machine().disable(); }

void delay(unsigned ms) {
  Machine& m = machine();
  // Widened before multiplying: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
  m.sleep_until(m.now() + int64_t(ms) * 1000000);
}

long time(long* t) {
  Machine& m = machine();
  m.poll();
  long v = long(m.clock().wall_seconds());
  if (t) *t = v;
  return v;
}

void exit(int status) { throw ProgramExit{status, 0}; }

int atexit(void (*fn)()) {
  if (!fn) return -1;
  machine().at_exit(fn);
  return 0;
}

void halt() { machine().halt(); }

int run_program(int (*entry)(int, char**), int argc, char** argv, int* signal) {
  int status = 0, sig = 0;
  try {
    status = entry(argc, argv);
  } catch (const ProgramExit& e) {
    status = e.status;
    sig = e.signal;
  }
  // Reached after a plain return and after a ProgramExit alike.
  machine().run_exit_hooks();
  if (signal) *signal = sig;
  return status;
}

}  // namespace pc
