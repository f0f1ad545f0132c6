// CPU time of a program that only waits: halt() on the real clock with the
// BIOS tick running (and a user tick hook installed, as the serial driver
// has), first on the bare machine, then with the terminal mirroring to a
// pty at every wait. Goal: below 0.5 % of one core.
//   bench_halt_cpu [SECONDS]
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/screen_pty.h"
#include "host/clock.h"
#include "host/session.h"
#include "host/terminal.h"
#include "pc/cp437.h"
#include "pc/platform.h"

namespace {

volatile int g_user_ticks = 0;
void user_tick() { g_user_ticks = g_user_ticks + 1; }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void measure(const char* label, pc::Machine& m, double seconds) {
  g_user_ticks = 0;
  double cpu0 = cpu_seconds();
  int64_t t0 = m.now(), end = t0 + int64_t(seconds * 1e9);
  uint64_t halts = 0;
  while (m.now() < end) {
    pc::halt();
    ++halts;
  }
  double wall = double(m.now() - t0) / 1e9;
  double cpu = cpu_seconds() - cpu0;
  std::printf("%-36s %.2f s real, %.4f s CPU = %.3f %% of one core (%d ticks, %llu halts)\n", label, wall, cpu,
              100.0 * cpu / wall, g_user_ticks, static_cast<unsigned long long>(halts));
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  host::prepare_process();
  host::RealClock clock;
  pc::Machine m(clock);
  pc::MachineScope scope(m);
  pc::setvect(0x1C, user_tick);
  measure("halt, bare machine:", m, seconds);

  bench::ScreenPty pty;
  if (!pty.open()) return 1;
  {
    host::Terminal term(bench::pty_terminal(pty.slave));
    term.attach(m);
    pc::textmode(pc::C80);
    pc::textcolor(14);
    pc::textbackground(1);
    pc::clrscr();
    pc::cprintf("%s", CP437("┌──────┐ a screen that does not change ██▀▀▄▄"));
    measure("halt, terminal mirroring to a pty:", m, seconds);
    term.restore();
    std::printf("(bytes written to the pty: %ld)\n", pty.bytes.load());
  }
  return 0;
}
