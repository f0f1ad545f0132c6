// A small program on the emulated PC for the terminal tests: draws a few
// known cells, then shows every BIOS keystroke it reads as "CC:SS" (character
// and scan code in hex). 'q' returns, 'x' calls exit(3), 'h' hides the
// cursor, 'b' rewrites most of the screen, 'r' scatters cells over it one
// picture after another (tests/tools/termdemo_scatter.h), 's' makes the end slow (an exit
// hook that writes PIDFILE.ending and then waits 20 s), 'z' writes through
// a page that may not be written. A handler for the crash signals is there before the
// program's own: it writes "termdemo: the previous handler ran" to stderr.
// Usage: tool_termdemo [PIDFILE]
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/session.h"
#include "pc/cp437.h"
#include "pc/platform.h"
#include "tests/tools/termdemo_scatter.h"

namespace {

using namespace pc;

std::string g_pidfile;

void previous_handler(int) {
  static const char msg[] = "termdemo: the previous handler ran\n";
  ssize_t r = write(2, msg, sizeof msg - 1);
  (void)r;
}

void slow_end() {
  if (FILE* f = std::fopen((g_pidfile + ".ending").c_str(), "w")) std::fclose(f);
  poll(nullptr, 0, 20000);
}

int demo(int, char**) {
  std::printf("termdemo: before the screen is taken\n");
  std::fflush(stdout);
  textmode(C80);
  clrscr();
  _setcursortype(_NORMALCURSOR);
  textcolor(14);
  textbackground(1);
  gotoxy(1, 1);
  cprintf("%s", CP437("TERMDEMO ┌──┐ █▀▄ ■ ↑↓ µ"));
  textcolor(12 + 128);
  textbackground(4);
  gotoxy(1, 2);
  cprintf("BLINK");
  textcolor(1);
  textbackground(8);
  gotoxy(10, 2);
  cprintf("%s", CP437("▄▄"));
  textcolor(15);
  textbackground(0);
  gotoxy(1, 3);
  cprintf("ready");
  gotoxy(1, 25);
  cprintf("%s", CP437("last row ─ the corner cell is never written"));

  int n = 0;
  for (;;) {
    REGPACK r;
    r.r_ax = 0x0000;
    intr(0x16, &r);
    unsigned ch = r.r_ax & 0xFF, scan = r.r_ax >> 8;
    textcolor(7);
    textbackground(0);
    // 13 keystrokes a row from row 5 on.
    gotoxy(1 + (n % 13) * 6, 5 + (n / 13) % 15);
    cprintf("%02X:%02X ", ch, scan);
    ++n;
    gotoxy(1, 4);
    cprintf("keys=%d ", n);
    if (ch == 'q') return 0;
    if (ch == 'x') pc::exit(3);
    if (ch == 'h') _setcursortype(_NOCURSOR);
    if (ch == 's') pc::atexit(slow_end);
    if (ch == 'z') {  // a page that may not be written: a real fault, whatever the build
      void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      *static_cast<volatile int*>(page) = 1;
    }
    if (ch == 'r') {
      // Each round is one picture: the wait after it draws it. The cursor
      // goes along, hidden every third round.
      pc::Video& v = pc::machine().video;
      const int shape = v.cursor_shape;
      int round = 0;
      termdemo_scatter::each([&](int r, int x, int y, const pc::Cell& c) {
        if (r != round) {
          v.cursor_shape = r % 3 == 0 ? 0 : shape;
          delay(10);
          round = r;
        }
        if (!(v.cells[y][x] == c)) {
          v.cells[y][x] = c;
          ++v.writes;
          v.changed_rows |= 1u << y;
        }
        v.cursor_x = x;
        v.cursor_y = y;
      });
      v.cursor_shape = shape;
      gotoxy(30, 3);
      cprintf("scattered");
      gotoxy(7, 5);
    }
    if (ch == 'b') {
      for (int y = 6; y <= 20; ++y) {
        gotoxy(1, y);
        textcolor(y % 16);
        textbackground(y % 8);
        for (int x = 0; x < 80; ++x) cprintf("%c", 'A' + (x + y) % 26);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  host::open_missing_standard_streams();
  for (int sig : {SIGSEGV, SIGABRT}) signal(sig, previous_handler);
  if (argc > 1) {
    g_pidfile = argv[1];
    if (FILE* f = std::fopen(argv[1], "w")) {
      std::fprintf(f, "%d\n", int(getpid()));
      std::fclose(f);
    }
  }
  host::Session session;
  session.use_terminal();
  return session.run(demo, argc, argv);
}
