#pragma once
// What tool_termdemo's 'r' writes straight into video memory: kRounds
// pictures of kCells cells each anywhere on rows 6-25 (the corner cell
// too), any character and colours, from a fixed seed, so that a test
// knows what the terminal must end up showing.
#include <cstdint>

#include "pc/video.h"

namespace termdemo_scatter {

constexpr int kRounds = 40, kCells = 60;

// f(round, x, y, cell), 0-based.
template <class F>
void each(F f) {
  uint32_t s = 20261223;
  auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  };
  for (int r = 0; r < kRounds; ++r)
    for (int i = 0; i < kCells; ++i) {
      const int y = 5 + int(next() % 20), x = int(next() % 80);
      pc::Cell c;
      c.ch = uint8_t(next() % 256);
      c.fg = uint8_t(next() % 16);
      c.bg = uint8_t(next() % 16);
      c.blink = next() % 4 == 0;
      f(r, x, y, c);
    }
}

}  // namespace termdemo_scatter
