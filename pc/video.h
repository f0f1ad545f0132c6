#pragma once
// Text-mode video memory: 80 x 25 cells of a CP437 character and colours.
#include <cstdint>

namespace pc {

inline constexpr int kCols = 80;
inline constexpr int kRows = 25;

struct Cell {
  uint8_t ch = ' ';
  uint8_t fg = 7;      // 0-15
  uint8_t bg = 0;      // 0-15; 8 (dark gray) is used for shadows
  bool blink = false;
  bool operator==(const Cell&) const = default;
  // The attribute byte as the BIOS reports it (background folded to 0-7).
  uint8_t attr() const { return uint8_t((fg & 15) | ((bg & 7) << 4) | (blink ? 0x80 : 0)); }
};

struct Video {
  Cell cells[kRows][kCols];
  int cursor_x = 0;        // 0-based column
  int cursor_y = 0;        // 0-based row
  int cursor_shape = 2;    // 0 hidden, 1 solid, 2 normal underline
  // The console's current colours (textcolor, textbackground): what
  // cprintf and clrscr write with.
  uint8_t text_fg = 7;
  uint8_t text_bg = 0;
  bool text_blink = false;
  // Counts changes to the cells (a cell written with what it already holds
  // is none), so the terminal need not compare the whole screen at every
  // wait when nothing changed: the program rewrites its screen at every poll.
  uint32_t writes = 0;
  // A bit per row (bit y for row y) with a cell changed since the terminal
  // last drew it, so that it compares those rows only; the terminal clears it.
  uint32_t changed_rows = 0;
  // Faults of the program that the console forgives: the screen moved up
  // one row after its last cell, a cursor move off the screen was ignored.
  uint32_t scrolls = 0;
  uint32_t off_screen_moves = 0;
  Cell blank() const { return Cell{' ', text_fg, text_bg, text_blink}; }
  Cell& at(int col1, int row1) { return cells[row1 - 1][col1 - 1]; }  // 1-based
  const Cell& at(int col1, int row1) const { return cells[row1 - 1][col1 - 1]; }
};

}  // namespace pc
