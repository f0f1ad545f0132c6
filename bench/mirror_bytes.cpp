// Bytes the terminal writes for a wait: the terminal runs on a pty opened
// here and every byte read from the master is counted. Goal: 0 for a
// screen that did not change.
//   bench_mirror_bytes [TERM]     (default xterm-256color)
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// Waits until the master has been quiet for a while, then returns the count.
long settled() {
  long last = -1;
  for (;;) {
    std::this_thread::sleep_for(30ms);
    long now = g_pty.bytes.load();
    if (now == last) return now;
    last = now;
  }
}

// A screen in the manner of the status screen: block frames, box-drawn
// panels, labels and lamps in several colours.
void draw_status_like_screen() {
  using namespace pc;
  textmode(C80);
  clrscr();
  _setcursortype(_NOCURSOR);
  textcolor(14);
  textbackground(0);
  cprintf("TAVMON Version 2.1      REAL TIME SYSTEM STATUS       TAV SMALL HYDRO CONTROLLER");
  textbackground(1);
  cprintf("%s", CP437("██▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀███▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀▀█"));
  for (int y = 3; y <= 20; ++y) {
    textbackground(1);
    cprintf("%s", CP437("█"));
    textbackground(6);
    cprintf(" ");
    textbackground(1);
    cprintf("%s", CP437(" │ PHASE  LO  OK  HI        │ ██"));
    textbackground(6);
    cprintf(" ");
    textbackground(1);
    cprintf(CP437(" │%2d   _____________________________     │ █"), y);
  }
  textbackground(6);
  cprintf("%s", CP437("█▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄███▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄▄██"));
  textbackground(0);
  for (int y = 22; y <= 25; ++y) {
    gotoxy(1, y);
    textcolor(11);
    cprintf(" ESC");
    textcolor(14);
    cprintf("=exit   S=load Sizes  L=Labels  Port A:  01101001          SPI-HI: 11110000");
  }
  gotoxy(1, 24);
  textcolor(15 + 128);
  textbackground(4);
  cprintf(" Communications are down.         ");
  // Lamps: a few in colour, one shadowed box edge on dark gray.
  for (int k = 0; k < 15; ++k) {
    gotoxy(42, 5 + k);
    textcolor(k % 2 ? 10 : 8);
    textbackground(1);
    cprintf("%s", CP437("■"));
  }
  gotoxy(60, 6);
  textcolor(1);
  textbackground(8);
  cprintf("%s", CP437("▄▄▄▄▄▄▄▄"));
}

void report(const char* what, host::Terminal& term, const std::function<void()>& change) {
  long before = settled();
  change();
  term.mirror();
  long after = settled();
  std::printf("%-48s %7ld bytes\n", what, after - before);
}

}  // namespace

int main(int argc, char** argv) {
  const char* type = argc > 1 ? argv[1] : "xterm-256color";
  host::prepare_process();
  if (!g_pty.open()) return 1;

  host::RealClock clock;
  pc::Machine m(clock);
  pc::MachineScope scope(m);
  {
    host::Terminal term(bench::pty_terminal(g_pty.slave, type));
    term.attach(m);
    std::printf("terminal type %s, 80 x 25 pty\n", type);
    report("take-over and first picture (status-like):", term, draw_status_like_screen);
    std::printf("  (%d colours)\n", term.colors());
    report("screen did not change:", term, [] {});
    report("screen did not change (again):", term, [] {});
    report("one lamp changed (1 cell):", term, [] {
      pc::gotoxy(42, 9);
      pc::textcolor(12);
      pc::textbackground(1);
      pc::cprintf("%s", CP437("■"));
    });
    report("eight bit patterns rewritten, same bits:", term, [] {
      for (int y = 22; y <= 25; ++y) {
        pc::gotoxy(46, y);  // where the template has them
        pc::textcolor(14);
        pc::textbackground(0);
        pc::cprintf("01101001");
      }
    });
    report("activity line changed (2 x 34 cells):", term, [] {
      pc::gotoxy(1, 24);
      pc::textcolor(15);
      pc::textbackground(2);
      pc::cprintf(" Sending status report requests.  \n\r");
      pc::cprintf(" Receiving & displaying data...   ");
    });
    report("full redraw of the same screen:", term, [&] { term.redraw(); });
    report("every cell changed:", term, [] {
      for (int y = 1; y <= 25; ++y) {
        pc::gotoxy(1, y);
        pc::textcolor(y % 16);
        pc::textbackground(y % 8);
        for (int x = 1; x <= (y == 25 ? 79 : 80); ++x) pc::cprintf("%c", 'A' + (x + y) % 26);
      }
    });
    report("restore (leave the alternate screen):", term, [&] { term.restore(); });
  }
  return 0;
}
