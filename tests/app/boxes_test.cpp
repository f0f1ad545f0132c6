// Pop-up boxes over the load panel.
#include <gtest/gtest.h>

#include "tests/app/scenario.h"
#include "ui/BOXES.h"

namespace {

using namespace scen;
using tav::BLUE, tav::CYAN, tav::DARKGRAY, tav::YELLOW, tav::WHITE, tav::RED;

struct BoxTest : ::testing::Test, Rig {
  BoxTest() {
    tav::textmode(pc::C80);
    tav::clrscr();
    tav::printmain();
    tav::show_lbls();
    tav::textbackground(BLUE);
    for (int r = 5; r <= 19; ++r) {  // lamps and sizes as the status screen has them
      tav::gotoxy(42, r);
      tav::textcolor(r < 9 ? tav::LIGHTGREEN : DARKGRAY);
      tav::cprintf("%s", CP437("■"));
      tav::gotoxy(73, r);
      tav::textcolor(YELLOW);
      tav::cprintf("%4dW", 100 * r);
    }
  }
};

TEST_F(BoxTest, SaveThenRestoreGivesBackTheCharactersWithTheLampsBlank) {
  std::string before[17];
  for (int r = 0; r <= 16; ++r) before[r] = text(39, 3 + r, 39);
  tav::textcolor(YELLOW);
  tav::textbackground(BLUE);
  tav::swap_box(1);
  for (int r = 5; r <= 19; ++r) EXPECT_EQ(cell(42, r).ch, ' ') << r;
  // Scribble over the area, then restore in one pair of colours.
  tav::textcolor(WHITE);
  tav::ShadowBox(39, 4, 76, 19, CYAN, DARKGRAY);
  tav::textcolor(RED);
  tav::textbackground(tav::GREEN);
  tav::swap_box(0);
  for (int r = 0; r <= 16; ++r) {
    std::string want = before[r];
    if (r >= 2) want[3] = ' ';  // column 42 of the load rows
    EXPECT_EQ(text(39, 3 + r, 39), want) << "row " << 3 + r;
    EXPECT_TRUE(colours(39, 3 + r, 39, RED, tav::GREEN)) << "row " << 3 + r;
  }
  EXPECT_EQ(tav::BoxBuff[39], 0);
  EXPECT_EQ(tav::BoxBuff[40 * 16 + 39], 0);
  // The edges of the box and the cells right of it are no part of it.
  EXPECT_TRUE(colours(38, 10, 1, YELLOW, BLUE));
  EXPECT_TRUE(colours(78, 10, 1, YELLOW, BLUE));
}

TEST_F(BoxTest, ShadowBoxFaceAndShadow) {
  const pc::Cell corner_tr = cell(77, 4), corner_bl = cell(39, 19);
  tav::textcolor(BLUE);
  tav::ShadowBox(39, 4, 76, 19, CYAN, DARKGRAY);
  EXPECT_EQ(text(39, 4, 38), std::string(38, char(0xDF)));
  EXPECT_TRUE(colours(39, 4, 38, BLUE, CYAN));
  for (int r = 5; r <= 18; ++r) {
    EXPECT_EQ(text(39, r, 39), std::string(39, ' ')) << r;
    EXPECT_TRUE(colours(39, r, 38, BLUE, CYAN)) << r;
    EXPECT_TRUE(colours(77, r, 1, BLUE, DARKGRAY)) << r;
  }
  EXPECT_EQ(text(40, 19, 38), std::string(38, char(0xDC)));
  EXPECT_TRUE(colours(40, 19, 38, BLUE, DARKGRAY));
  EXPECT_EQ(cell(77, 4), corner_tr);
  EXPECT_EQ(cell(39, 19), corner_bl);
  EXPECT_EQ(machine.video.text_bg, CYAN);
}

TEST_F(BoxTest, FrameCornersAndEdges) {
  tav::textcolor(WHITE);
  tav::textbackground(CYAN);
  const pc::Cell inside = cell(41, 7);
  tav::Frame(40, 6, 75, 18);
  EXPECT_EQ(cell(40, 6).ch, 0xDA);
  EXPECT_EQ(cell(75, 6).ch, 0xBF);
  EXPECT_EQ(cell(40, 18).ch, 0xC0);
  EXPECT_EQ(cell(75, 18).ch, 0xD9);
  EXPECT_EQ(text(41, 6, 34), std::string(34, char(0xC4)));
  EXPECT_EQ(text(41, 18, 34), std::string(34, char(0xC4)));
  for (int r = 7; r <= 17; ++r) {
    EXPECT_EQ(cell(40, r).ch, 0xB3) << r;
    EXPECT_EQ(cell(75, r).ch, 0xB3) << r;
    EXPECT_TRUE(colours(75, r, 1, WHITE, CYAN));
  }
  EXPECT_EQ(cell(41, 7), inside);
  EXPECT_EQ(machine.video.text_bg, CYAN);
}

TEST_F(BoxTest, RestoreWritesEverySavedByteAsItsCharacter) {
  // Names from a damaged file can put any byte on the screen; written back,
  // each is one cell, never a line feed, a return or a backspace.
  for (int r = 3; r <= 19; ++r)
    for (int c = 39; c <= 77; ++c) machine.video.at(c, r).ch = uint8_t(1 + ((r - 3) * 39 + (c - 39)) % 255);
  pc::Video before = machine.video;
  tav::textcolor(YELLOW);
  tav::textbackground(BLUE);
  tav::swap_box(1);
  tav::ShadowBox(39, 4, 76, 19, CYAN, DARKGRAY);
  tav::textcolor(YELLOW);
  tav::textbackground(BLUE);
  tav::swap_box(0);
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c) {
      const bool area = r >= 3 && r <= 19 && c >= 39 && c <= 77;
      if (!area) {
        ASSERT_EQ(cell(c, r), before.at(c, r)) << "outside the box, (" << c << "," << r << ")";
        continue;
      }
      const uint8_t want = c == 42 && r >= 5 ? ' ' : before.at(c, r).ch;
      ASSERT_EQ(cell(c, r).ch, want) << "(" << c << "," << r << ")";
    }
  EXPECT_EQ(machine.video.cursor_x + 1, 78);
  EXPECT_EQ(machine.video.cursor_y + 1, 19);
}

}  // namespace
