// The text console over video memory, as the program's conio calls expect:
// 1-based positions, wrap after column 80, scroll only after the last cell.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "pc/machine.h"
#include "pc/platform.h"

namespace pc {

namespace {

Video& enter() {
  Machine& m = machine();
  m.poll();
  return m.video;
}

void scroll_up(Video& v) {
  ++v.writes;
  v.changed_rows = ~0u;
  ++v.scrolls;
  std::memmove(&v.cells[0][0], &v.cells[1][0], sizeof(Cell) * kCols * (kRows - 1));
  for (Cell& c : v.cells[kRows - 1]) c = v.blank();
}

void line_feed(Video& v) {
  if (v.cursor_y == kRows - 1)
    scroll_up(v);
  else
    ++v.cursor_y;
}

void put_char(Video& v, unsigned char ch) {
  Cell& c = v.cells[v.cursor_y][v.cursor_x];
  Cell n = v.blank();
  n.ch = ch;
  if (!(c == n)) {
    c = n;
    ++v.writes;
    v.changed_rows |= 1u << v.cursor_y;
  }
  if (++v.cursor_x == kCols) {
    // Past the last column: wrap, and past the last cell the whole screen
    // moves up one row at once.
    v.cursor_x = 0;
    line_feed(v);
  }
}

// One byte at the cursor. The control bytes are those conio's own writer
// treats as controls; every other byte is a CP437 character.
void put(Video& v, unsigned char ch) {
  switch (ch) {
    case '\n':
      line_feed(v);
      return;
    case '\r':
      v.cursor_x = 0;
      return;
    case '\b':
      if (v.cursor_x > 0) --v.cursor_x;
      return;
    case '\a':
      return;  // the bell: nothing on the screen
    default:
      break;
  }
  put_char(v, ch);
}

void fill(Video& v) {
  const Cell b = v.blank();
  for (int y = 0; y < kRows; ++y)
    for (Cell& c : v.cells[y])
      if (!(c == b)) {
        c = b;
        ++v.writes;
        v.changed_rows |= 1u << y;
      }
  v.cursor_x = v.cursor_y = 0;
}

}  // namespace

void putcell(unsigned char ch) { put_char(enter(), ch); }

void textmode(int /*mode*/) {
  // Only 80 x 25 colour exists here. Setting the mode resets the colours,
  // clears the screen and homes the cursor, as the video BIOS does.
  Video& v = enter();
  v.text_fg = 7;
  v.text_bg = 0;
  v.text_blink = false;
  v.cursor_shape = _NORMALCURSOR;
  fill(v);
}

void clrscr() { fill(enter()); }

void _setcursortype(int shape) {
  Video& v = enter();
  if (shape >= _NOCURSOR && shape <= _NORMALCURSOR) v.cursor_shape = shape;
}

void gotoxy(int x, int y) {
  Video& v = enter();
  if (x < 1 || x > kCols || y < 1 || y > kRows) {
    ++v.off_screen_moves;
    return;
  }
  v.cursor_x = x - 1;
  v.cursor_y = y - 1;
}

int wherex() { return enter().cursor_x + 1; }
int wherey() { return enter().cursor_y + 1; }

void textcolor(int color) {
  Video& v = enter();
  v.text_fg = uint8_t(color & 15);
  v.text_blink = (color & 128) != 0;
}

void textbackground(int color) { enter().text_bg = uint8_t(color & 15); }

int cprintf(const char* fmt, ...) {
  Video& v = enter();
  char small[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return n;
  const char* text = small;
  std::string big;
  if (size_t(n) >= sizeof small) {
    big.resize(size_t(n) + 1);
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    text = big.data();
  }
  for (int i = 0; i < n; ++i) put(v, static_cast<unsigned char>(text[i]));
  return n;
}

}  // namespace pc
