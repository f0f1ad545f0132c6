// CPU time the terminal spends on one screen update of the kinds a poll
// brings, with the screen on a pty whose master is read as a terminal
// emulator would. Each case flips the screen between two states, a
// mirror() per flip, and prints the thread's CPU time per update (the
// system calls included) and the bytes written per update.
//   bench_mirror_cpu [UPDATES [PAUSE_MS [TERM]]]   (default 3000, 0, xterm-256color)
// A pause between updates lets the caches go cold, as between two polls.
// Under valgrind --tool=callgrind --toggle-collect='host::Terminal::mirror()'
// it gives the instructions per update.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "bench/screen_pty.h"
#include "host/clock.h"
#include "host/session.h"
#include "host/terminal.h"
#include "pc/cp437.h"
#include "pc/platform.h"

namespace {

using namespace std::chrono_literals;

bench::ScreenPty g_pty;

int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void settle() {
  long last = -1;
  for (;;) {
    std::this_thread::sleep_for(20ms);
    long now = g_pty.bytes.load();
    if (now == last) return;
    last = now;
  }
}

void status_like_screen() {
  using namespace pc;
  textmode(C80);
  textbackground(1);
  clrscr();
  _setcursortype(_NOCURSOR);
  textcolor(14);
  textbackground(0);
  cprintf("TAVMON Version 2.1      REAL TIME SYSTEM STATUS       TAV SMALL HYDRO CONTROLLER");
  for (int y = 3; y <= 20; ++y) {
    gotoxy(1, y);
    textbackground(1);
    textcolor(15);
    cprintf("%s", CP437("█ │ PHASE  LO  OK  HI        │ ██ │"));
    cprintf(CP437("%2d   _____________________________     │ █"), y);
  }
  for (int y = 22; y <= 25; ++y) {
    gotoxy(1, y);
    textbackground(0);
    textcolor(11);
    cprintf(" ESC");
    textcolor(14);
    cprintf("=exit   S=load Sizes  L=Labels  Port A:  01101001          SPI-HI: 11110000");
  }
}

void lamps(int colour) {
  for (int k = 0; k < 15; ++k) {
    pc::gotoxy(42, 5 + k);
    pc::textcolor(k % 2 ? colour : 8);
    pc::textbackground(1);
    pc::cprintf("%s", CP437("■"));
  }
}

void activity(bool sending) {
  pc::gotoxy(1, 24);
  pc::textcolor(15);
  pc::textbackground(sending ? 2 : 4);
  pc::cprintf(sending ? " Sending status report requests.  " : " Receiving & displaying data...   ");
}

int g_pause_ms = 0;

void run(host::Terminal& term, const char* what, int updates, const std::function<void(int)>& change) {
  settle();
  const long bytes0 = g_pty.bytes.load();
  const long waits0 = term.output_waits();
  int64_t cpu = 0;
  for (int i = 0; i < updates; ++i) {
    change(i);
    const int64_t t0 = thread_cpu_ns();
    term.mirror();
    cpu += thread_cpu_ns() - t0;
    // Let the reader take it, as a terminal would between two polls.
    while (term.output_pending()) {
      std::this_thread::sleep_for(100us);
      term.mirror();
    }
    if (g_pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms));
  }
  settle();
  std::printf("%-40s %8.1f us CPU %8.1f bytes per update%s\n", what, double(cpu) / updates / 1000.0,
              double(g_pty.bytes.load() - bytes0) / updates,
              term.output_waits() != waits0 ? "  (the terminal made it wait)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int updates = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int pause_ms = argc > 2 ? std::atoi(argv[2]) : 0;
  const char* type = argc > 3 ? argv[3] : "xterm-256color";
  g_pause_ms = pause_ms;
  host::prepare_process();
  if (updates <= 0 || !g_pty.open()) return 1;

  host::RealClock clock;
  pc::Machine m(clock);
  pc::MachineScope scope(m);
  host::Terminal term(bench::pty_terminal(g_pty.slave, type));
  term.attach(m);
  status_like_screen();
  term.mirror();
  std::printf("terminal type %s (%d colours), 80 x 25 pty, %d updates per case, %d ms apart\n", type, term.colors(),
              updates, pause_ms);
  run(term, "nothing changed:", updates, [](int) {});
  run(term, "one cell:", updates, [](int i) {
    pc::gotoxy(42, 9);
    pc::textcolor(i % 2 ? 12 : 10);
    pc::textbackground(1);
    pc::cprintf("%s", CP437("■"));
  });
  run(term, "activity line (34 cells):", updates, [](int i) { activity(i % 2); });
  run(term, "a column of lamps (7 cells):", updates, [](int i) { lamps(i % 2 ? 12 : 10); });
  run(term, "lamps, activity line and a digit:", updates, [](int i) {
    lamps(i % 2 ? 12 : 10);
    activity(i % 2);
    pc::gotoxy(48, 22);
    pc::textcolor(14);
    pc::textbackground(0);
    pc::cprintf("%c", i % 2 ? '1' : '0');
  });
  term.restore();
  return 0;
}
