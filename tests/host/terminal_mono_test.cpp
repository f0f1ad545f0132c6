// PC colours to a monochrome terminal's attributes, without a terminal.
#include <gtest/gtest.h>
#define NCURSES_WIDECHAR 1
#include <curses.h>

#include <string>

#include "host/terminal.h"

namespace {

// Every lamp of the status screen, lit and unlit, on its blue panel.
TEST(MonoAttributes, LitLampsNeverLookUnlit) {
  constexpr int kBlue = 1, kDarkGray = 8;
  for (bool dim : {false, true}) {
    const unsigned unlit = host::mono_attributes(kDarkGray, kBlue, dim);
    EXPECT_EQ(unlit, dim ? A_DIM : A_NORMAL);
    for (int lit : {10, 11, 12, 14}) {  // light green, light cyan, light red, yellow
      SCOPED_TRACE(std::to_string(lit) + (dim ? " with dim" : ""));
      EXPECT_EQ(host::mono_attributes(lit, kBlue, dim), A_BOLD);
      EXPECT_NE(host::mono_attributes(lit, kBlue, dim), unlit);
    }
  }
  // The edited row (light red on red) stands out from its neighbours (yellow on blue).
  EXPECT_EQ(host::mono_attributes(12, 4, false), A_BOLD | A_REVERSE);
  EXPECT_EQ(host::mono_attributes(14, kBlue, false), A_BOLD);
  EXPECT_EQ(host::mono_attributes(0, 7, false), A_REVERSE);  // black on light gray
  EXPECT_EQ(host::mono_attributes(7, 0, false), A_NORMAL);
}

}  // namespace
