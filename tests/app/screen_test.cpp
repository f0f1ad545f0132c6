// The status screen template and the lamps drawn into it.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/app/scenario.h"

namespace {

using namespace scen;
using tav::BLUE, tav::BROWN, tav::BLACK, tav::YELLOW, tav::LIGHTCYAN, tav::LIGHTRED, tav::LIGHTGREEN,
    tav::DARKGRAY, tav::WHITE;

constexpr uint8_t kFull = 0xDB;    // █
constexpr uint8_t kUpper = 0xDF;   // ▀
constexpr uint8_t kLower = 0xDC;   // ▄
constexpr uint8_t kSquare = 0xFE;  // ■

// GoogleTest builds a new fixture for each test, so each one starts from an 80-column colour text
// screen, cleared and with the cursor hidden. Rig supplies the machine and the cell, text and
// colours helpers, whose columns and rows count from 1.
struct ScreenTest : ::testing::Test, Rig {
  ScreenTest() {
    tav::textmode(pc::C80);
    tav::clrscr();
    tav::_setcursortype(pc::_NOCURSOR);
  }
  std::string row_text(int row) { return text(1, row, 80); }
};

TEST_F(ScreenTest, TemplateRowsAndColours) {
  EXPECT_EQ(tav::printmain(), 1);
  EXPECT_EQ(row_text(1), "TAVMON Version 2.1      REAL TIME SYSTEM STATUS       TAV SMALL HYDRO CONTROLLER");
  EXPECT_TRUE(colours(1, 1, 80, YELLOW, BLACK));
  // Not scrolled, and the last cell never written.
  EXPECT_EQ(cell(80, 25), (pc::Cell{' ', 7, 0, false}));

  // The pieces add up to the full width: 2 + 31 + 3 + 43 + 1 = 80 columns. A piece one character
  // too long would push the rest of the row out of line, which comparing the whole row catches at
  // once.
  EXPECT_EQ(row_text(2), std::string(2, char(kFull)) + std::string(31, char(kUpper)) + std::string(3, char(kFull)) +
                             std::string(43, char(kUpper)) + char(kFull));
  EXPECT_TRUE(colours(1, 2, 80, YELLOW, BLUE));
  for (int r = 2; r <= 21; ++r) EXPECT_EQ(cell(1, r).ch, kFull) << r;
  for (int r = 3; r <= 20; ++r) {
    EXPECT_EQ(cell(80, r).ch, kFull) << r;
    EXPECT_TRUE(colours(37, r, 44, YELLOW, BLUE)) << r;
  }
  // The brown edge and the dividers.
  for (int r : {3, 11, 14, 20}) {
    EXPECT_EQ(cell(2, r).ch, ' ');
    EXPECT_TRUE(colours(2, r, 1, YELLOW, BROWN));
    EXPECT_TRUE(colours(36, r, 1, YELLOW, BROWN));
    EXPECT_TRUE(colours(3, r, 33, YELLOW, BLUE));
  }
  for (int r : {13, 17}) EXPECT_EQ(cell(2, r).ch, kUpper);
  for (int r : {12, 16}) {
    // These 35 cells run from column 2 to column 36: 31 half blocks, 3 full blocks and a blank.
    // The left edge in column 1 and the right-hand panel from column 37 on are checked apart from
    // them.
    EXPECT_EQ(text(2, r, 35), std::string(31, char(kLower)) + std::string(3, char(kFull)) + " ");
    EXPECT_TRUE(colours(2, r, 35, YELLOW, BROWN));
  }
  EXPECT_EQ(row_text(21), char(kFull) + std::string(31, char(kLower)) + std::string(3, char(kFull)) +
                              std::string(43, char(kLower)) + std::string(2, char(kFull)));
  EXPECT_TRUE(colours(1, 21, 80, YELLOW, BROWN));

  // Labels where the lamps are looked for.
  EXPECT_EQ(text(8, 5, 5), "PHASE");
  EXPECT_EQ(text(8, 8, 5), "SPEED");
  EXPECT_EQ(text(6, 10, 10), "LO  OK  HI");
  EXPECT_EQ(text(22, 5, 9), "THROTTLE:");
  EXPECT_EQ(text(22, 6, 7), "ADJ SPD");
  EXPECT_EQ(text(22, 7, 6), "ADJ KW");
  EXPECT_EQ(text(22, 10, 8), "DOWN  UP");
  EXPECT_EQ(text(6, 14, 22), "OVERHEAT     OVERSPEED");
  EXPECT_EQ(text(5, 18, 7), "BALLAST");
  EXPECT_EQ(text(10, 19, 18), "KW UNUSED  DAMPING");

  // The load rows.
  for (int k = 1; k <= 15; ++k) {
    // Load k stands on row k + 4, so load 1 is on row 5 and load 15 on row 19. The lamp tests
    // below rely on the same offset.
    const int r = k + 4;
    char num[12];
    snprintf(num, sizeof num, "%2d", k);
    EXPECT_EQ(cell(38, r).ch, 0xB3) << r;  // │
    // The number takes columns 39 and 40 and three blanks follow. The load lamp is later drawn
    // into the middle blank, column 42, so the template has to leave it empty.
    EXPECT_EQ(text(39, r, 5), std::string(num) + "   ") << r;
    EXPECT_EQ(text(44, r, 29), std::string(29, '_')) << r;
    EXPECT_EQ(text(73, r, 5), "     ") << r;
    EXPECT_EQ(cell(78, r).ch, 0xB3) << r;
  }

  // The legend and the raw-data labels.
  EXPECT_EQ(row_text(22), " ESC=exit  S=load Sizes  L=Labels  Port A:                SPI-HI:               ");
  // Characters 25 and 24 are the down and up arrows of the PC character set. As control codes they
  // can't be typed into the literal, hence the joined pieces.
  EXPECT_EQ(row_text(23), std::string(" M=Message      THROTTLE: B=") + char(25) + " U=" + char(24) +
                              "  Port B:                SPI-LO:               ");
  EXPECT_EQ(row_text(24), std::string(34, ' ') + " TSTOUT:                A/D #1:               ");
  EXPECT_EQ(row_text(25), std::string(34, ' ') + " ALARMS:                A/D #3:               ");
  // Only the key letters are light cyan: ESC in columns 2 to 4, S in 12 and L in 26. The text
  // between them stays yellow, as the check of columns 5 to 11 further down shows.
  for (int c : {2, 3, 4, 12, 26}) EXPECT_TRUE(colours(c, 22, 1, LIGHTCYAN, BLACK)) << c;
  for (int c : {2, 27, 31}) EXPECT_TRUE(colours(c, 23, 1, LIGHTCYAN, BLACK)) << c;
  EXPECT_TRUE(colours(5, 22, 7, YELLOW, BLACK));
  EXPECT_TRUE(colours(28, 23, 3, YELLOW, BLACK));
  EXPECT_TRUE(colours(1, 24, 34, LIGHTRED, BLACK));
  // 45 cells from column 35 end at column 79. The check stops one short of the edge because the
  // cell at column 80 of the last row keeps the colours of the cleared screen.
  EXPECT_TRUE(colours(35, 25, 45, YELLOW, BLACK));

  const pc::Video& v = machine.video;
  EXPECT_EQ(v.text_fg, YELLOW);
  EXPECT_EQ(v.text_bg, BLACK);
}

// ---------------------------------------------------------------- lamps

struct Lit {
  int col, row;
  uint8_t ch;
  int fg;
  bool blink = false;
};
// One call of ScrnLamps and the cells it must leave behind. Only the listed cells are compared, so
// a case names the lamps that tell its bit pattern from its neighbours, not the whole group.
struct LampCase {
  int count;  // report byte + 1
  uint8_t value;
  std::vector<Lit> cells;
};

// The cases pin down which bits drive which lamp. In byte 0, bits 5 and 6 give 1 for the left
// throttle lamp, 3 for the right one, and 0 or 2 for neither. In byte 1 the high nibble is a
// count: 0x7F gives 7, so columns 13 to 19 are lit, 20 is dark and the number reads 7. In byte 5
// the top two bits choose the speed lamp, and 0x00 lights both LO and HI.
TEST_F(ScreenTest, EachReportByteLightsItsLamps) {
  std::vector<Lit> loads5;  // five managed loads on
  // With i up to 5 lit, this matches report byte 0x0A: bits 1 to 4 hold the number of loads on,
  // and 0x0A shifted right by one is 5.
  for (int i = 1; i <= 15; ++i) loads5.push_back({42, i + 4, kSquare, i <= 5 ? LIGHTGREEN : DARKGRAY});
  const LampCase cases[] = {
      {1, 0x20, {{23, 9, kUpper, LIGHTGREEN}, {28, 9, kUpper, DARKGRAY}}},
      {1, 0x60, {{23, 9, kUpper, DARKGRAY}, {28, 9, kUpper, LIGHTGREEN}}},
      {1, 0x40, {{23, 9, kUpper, DARKGRAY}, {28, 9, kUpper, DARKGRAY}}},
      {1, 0x9F, {{23, 9, kUpper, DARKGRAY}, {28, 9, kUpper, DARKGRAY}}},
      {2, 0x00, {{13, 18, kSquare, DARKGRAY}, {27, 18, kSquare, DARKGRAY}, {30, 18, '0', LIGHTCYAN}}},
      {2, 0xF0, {{13, 18, kSquare, LIGHTGREEN}, {27, 18, kSquare, LIGHTGREEN}, {29, 18, '1', LIGHTCYAN}, {30, 18, '5', LIGHTCYAN}}},
      {2, 0x7F, {{19, 18, kSquare, LIGHTGREEN}, {20, 18, kSquare, DARKGRAY}, {29, 18, ' ', LIGHTCYAN}, {30, 18, '7', LIGHTCYAN}}},
      {4, 0x18, {{15, 14, kFull, LIGHTRED, true}, {16, 14, kFull, LIGHTRED, true}, {29, 14, kFull, LIGHTRED, true}, {30, 14, kFull, LIGHTRED, true}}},
      {4, 0x08, {{15, 14, kFull, LIGHTRED, true}, {29, 14, kFull, DARKGRAY}}},
      {4, 0xE7, {{15, 14, kFull, DARKGRAY}, {29, 14, kFull, DARKGRAY}}},
      {5, 0x80, {{30, 6, kSquare, LIGHTGREEN}, {30, 7, kSquare, DARKGRAY}}},
      {5, 0x7F, {{30, 6, kSquare, DARKGRAY}, {30, 7, kSquare, LIGHTGREEN}}},
      {6, 0xE0, {{6, 9, kFull, DARKGRAY}, {10, 9, kFull, LIGHTGREEN}, {11, 9, kFull, LIGHTGREEN}, {14, 9, kFull, DARKGRAY}, {14, 5, kFull, DARKGRAY}, {15, 5, kFull, DARKGRAY}}},
      {6, 0xA0, {{6, 9, kFull, YELLOW}, {7, 9, kFull, YELLOW}, {10, 9, kFull, DARKGRAY}, {14, 9, kFull, DARKGRAY}}},
      {6, 0x40, {{6, 9, kFull, DARKGRAY}, {10, 9, kFull, DARKGRAY}, {14, 9, kFull, LIGHTRED}, {15, 9, kFull, LIGHTRED}, {14, 5, kFull, LIGHTRED}}},
      {6, 0x00, {{6, 9, kFull, YELLOW}, {10, 9, kFull, DARKGRAY}, {14, 9, kFull, LIGHTRED}}},
      {6, 0x0A, loads5},
      {7, 255, {{29, 19, '5', LIGHTCYAN}, {30, 19, '1', LIGHTCYAN}}},
      {7, 4, {{29, 19, ' ', LIGHTCYAN}, {30, 19, '0', LIGHTCYAN}}},
      {7, 100, {{29, 19, '2', LIGHTCYAN}, {30, 19, '0', LIGHTCYAN}}},
  };
  tav::printmain();
  // Each case passes the same value as new and old byte, which by itself draws nothing. The full
  // update flag forces the drawing, so the result depends on the value alone.
  tav::fullupdate = 1;
  for (const LampCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "byte " << c.count - 1 << " = 0x" << std::hex << int(c.value));
    // The third argument is what is left of the reply counting this byte: 8 for byte 0 down to 1
    // for byte 7. Zero or less means the byte did not arrive.
    tav::ScrnLamps(c.value, c.value, 8 - (c.count - 1), c.count);
    for (const Lit& l : c.cells) {
      SCOPED_TRACE(::testing::Message() << "(" << l.col << "," << l.row << ")");
      EXPECT_EQ(cell(l.col, l.row).ch, l.ch);
      EXPECT_TRUE(colours(l.col, l.row, 1, l.fg, BLUE, l.blink));
    }
    // Lamps are drawn in many colours, but the current text colours must come back to yellow on
    // black, or whatever is printed next would take on the colour of the last lamp.
    EXPECT_EQ(machine.video.text_fg, YELLOW);
    EXPECT_EQ(machine.video.text_bg, BLACK);
  }
}

// A snapshot of the character cells alone. Cursor position and current colours are left out, so a
// call may move or change those and still count as having drawn nothing.
struct ScreenCopy {
  pc::Cell cells[pc::kRows][pc::kCols];
  explicit ScreenCopy(const pc::Video& v) { memcpy(cells, v.cells, sizeof cells); }
  bool operator==(const pc::Video& v) const { return memcmp(cells, v.cells, sizeof cells) == 0; }
};

TEST_F(ScreenTest, BytesWithoutLampsAndUnchangedBytesDrawNothing) {
  tav::printmain();
  const ScreenCopy before(machine.video);
  // With the full update on and all eight bits different, each of the next four calls has every
  // reason to draw. What stops them is the byte having no lamps, or a remaining count of 0 or
  // below.
  tav::fullupdate = 1;
  tav::ScrnLamps(0xFF, 0x00, 8, 3);  // TSTOUT
  tav::ScrnLamps(0xFF, 0x00, 1, 8);  // A/D #3
  tav::ScrnLamps(0xFF, 0x00, 0, 2);  // not received
  tav::ScrnLamps(0xFF, 0x00, -3, 6);
  EXPECT_TRUE(before == machine.video);
  tav::fullupdate = 0;
  for (int count = 1; count <= 8; ++count) tav::ScrnLamps(0x5A, 0x5A, 8, count);
  EXPECT_TRUE(before == machine.video);
}

TEST_F(ScreenTest, GroupsRedrawOnlyWhenTheirOwnBitsChange) {
  tav::printmain();
  tav::fullupdate = 0;
  // Overwrites a lamp with an x. If the x is still there after the call, that lamp was not
  // redrawn; comparing colours could not tell this, since a redraw may give the same picture.
  auto mark = [](int col, int row) {
    tav::gotoxy(col, row);
    tav::cprintf("%s", "x");
  };
  // Byte 5: only the load bits change, so only the load lamps are drawn.
  mark(6, 9);
  mark(14, 5);
  mark(42, 5);
  // 0xC2 and 0xC0 differ in bit 1 only, so the count goes from 0 to 1 and the lamp of load 1 turns
  // green. The speed and phase bits are equal, so their marks must survive.
  tav::ScrnLamps(0xC2, 0xC0, 8, 6);
  EXPECT_EQ(cell(6, 9).ch, 'x');
  EXPECT_EQ(cell(14, 5).ch, 'x');
  EXPECT_EQ(cell(42, 5).ch, kSquare);
  EXPECT_TRUE(colours(42, 5, 1, LIGHTGREEN, BLUE));
  // Byte 0 outside the throttle bits: nothing.
  mark(23, 9);
  tav::ScrnLamps(0x01, 0x00, 8, 1);
  EXPECT_EQ(cell(23, 9).ch, 'x');
  // Byte 4 outside bit 7: nothing.
  mark(30, 6);
  tav::ScrnLamps(0x01, 0x00, 8, 5);
  EXPECT_EQ(cell(30, 6).ch, 'x');
  // The bar, the alarms and the damping redraw on any change of their byte.
  mark(13, 18);
  // The high nibble is 7 in both bytes and only bit 0 differs, yet the bar is redrawn. The damping
  // check below is alike: 6 and 5 both show as 1.
  tav::ScrnLamps(0x71, 0x70, 8, 2);
  EXPECT_EQ(cell(13, 18).ch, kSquare);
  mark(15, 14);
  tav::ScrnLamps(0x01, 0x00, 8, 4);
  EXPECT_EQ(cell(15, 14).ch, kFull);
  mark(30, 19);
  tav::ScrnLamps(6, 5, 8, 7);
  EXPECT_EQ(cell(30, 19).ch, '1');
}

TEST_F(ScreenTest, LoadLampsStayOffWhileThePanelIsCovered) {
  tav::printmain();
  tav::mgmt_disp = 0;
  tav::fullupdate = 1;
  // 0x1E asks for all 15 loads, so blank cells in column 42 can only come from mgmt_disp being 0.
  // The same flag keeps hide_lamps from wiping that column, where a dialog may stand.
  tav::ScrnLamps(0x1E, 0x00, 8, 6);
  for (int r = 5; r <= 19; ++r) EXPECT_EQ(cell(42, r).ch, ' ') << r;
  EXPECT_EQ(cell(10, 9).ch, kFull);  // the speed lamps still are drawn
  tav::mgmt_disp = 1;
  tav::ScrnLamps(0x1E, 0x00, 8, 6);
  tav::mgmt_disp = 0;
  tav::hide_lamps(BLUE);
  for (int r = 5; r <= 19; ++r) EXPECT_EQ(cell(42, r).ch, kSquare) << r;
}

TEST_F(ScreenTest, HideLampsBlanksEveryLampButNotTheRawFields) {
  tav::printmain();
  tav::fullupdate = 1;
  for (int k = 0; k < 8; ++k) {
    tav::ScrnLamps(0xFF, 0xFF, 8 - k, k + 1);
    // Bytes 0 to 3 go to column 44 and bytes 4 to 7 to column 67, both on rows 22 to 25. These raw
    // fields must still read all ones after the lamps are hidden.
    tav::Display_As_Binary(0xFF, 0xFF, 8 - k, k < 4 ? 44 : 67, 22 + k % 4);
  }
  tav::gotoxy(5, 19);
  tav::cprintf("%s", "12.3");
  // hide_lamps takes only the background as argument and blanks with the current text colour.
  // White differs from the colour the lamps leave behind, so the check shows which one was used.
  tav::textcolor(WHITE);
  tav::hide_lamps(BLUE);
  struct Field {
    int col, row, n;
  };
  for (const Field& f : {Field{23, 9, 6}, Field{13, 18, 19}, Field{15, 14, 2}, Field{29, 14, 2}, Field{6, 9, 10},
                         Field{14, 5, 2}, Field{30, 6, 1}, Field{30, 7, 1}, Field{5, 19, 4}, Field{29, 19, 2}}) {
    EXPECT_EQ(text(f.col, f.row, f.n), std::string(size_t(f.n), ' ')) << f.col << "," << f.row;
    EXPECT_TRUE(colours(f.col, f.row, f.n, WHITE, BLUE));
  }
  for (int r = 5; r <= 19; ++r) EXPECT_EQ(cell(42, r).ch, ' ') << r;
  for (int r = 22; r <= 25; ++r) {
    EXPECT_EQ(text(44, r, 8), "11111111");
    EXPECT_EQ(text(67, r, 8), "11111111");
  }
  EXPECT_EQ(machine.video.text_fg, WHITE);
}

TEST_F(ScreenTest, RawFieldShowsTheByteBlanksPastAShortReplyAndKeepsTheOneJustPast) {
  tav::textcolor(YELLOW);
  tav::textbackground(BLACK);
  tav::fullupdate = 0;
  // 0xA5 is 10100101 with the highest bit first. The calls that follow use remaining counts of 0
  // and -1: at 0 an unchanged byte keeps the old digits unless a full update is on, while at -1
  // the field is blanked.
  tav::Display_As_Binary(0xA5, 0x00, 3, 44, 22);
  EXPECT_EQ(text(44, 22, 8), "10100101");
  EXPECT_TRUE(colours(44, 22, 8, YELLOW, BLACK));
  tav::Display_As_Binary(0x0F, 0x0F, 0, 44, 22);  // the byte just past a short reply
  EXPECT_EQ(text(44, 22, 8), "10100101");
  tav::fullupdate = 1;
  tav::Display_As_Binary(0x0F, 0x0F, 0, 44, 22);
  EXPECT_EQ(text(44, 22, 8), "00001111");
  tav::Display_As_Binary(0x0F, 0x0F, -1, 44, 22);
  EXPECT_EQ(text(44, 22, 8), "        ");
}

struct LoadStep {
  uint8_t byte5;  // the next report's byte 5
  int lit;        // load lamps lit after it
  int phase;      // colour of the PHASE lamp after it
};

// In phase (bit 5 set) is how the plant normally runs: the phase bit must
// never count as a load, nor hide a change in the load count.
TEST_F(ScreenTest, LoadLampsFollowTheCountWhileInPhase) {
  const LoadStep steps[] = {
      {0xE0, 0, DARKGRAY},  {0xEA, 5, DARKGRAY},  {0xFE, 15, DARKGRAY}, {0xFF, 15, DARKGRAY},
      {0x3F, 15, DARKGRAY}, {0x22, 1, DARKGRAY},  {0x02, 1, LIGHTRED},  {0x2C, 6, DARKGRAY},
      {0x20, 0, DARKGRAY},  {0xDE, 15, LIGHTRED}, {0xF2, 9, DARKGRAY},
  };
  tav::printmain();
  tav::fullupdate = 1;
  uint8_t old = 0;
  for (const LoadStep& st : steps) {
    SCOPED_TRACE(::testing::Message() << "0x" << std::hex << int(old) << " -> 0x" << int(st.byte5));
    tav::ScrnLamps(st.byte5, old, 8, 6);
    // Only the first step is forced. From here on the lamps change solely because new and old byte
    // differ, so a change the comparison missed would leave the previous count on screen.
    tav::fullupdate = 0;
    old = st.byte5;
    for (int i = 1; i <= 15; ++i) {
      EXPECT_EQ(cell(42, i + 4).ch, kSquare) << "load " << i;
      EXPECT_TRUE(colours(42, i + 4, 1, i <= st.lit ? LIGHTGREEN : DARKGRAY, BLUE)) << "load " << i;
    }
    EXPECT_TRUE(colours(14, 5, 2, st.phase, BLUE));
  }
}

// ---------------------------------------------------------------- activity line

struct ActivityColour {
  int code;
  int bg;
  bool blink;
};

TEST_F(ScreenTest, ActivityLineColoursForEveryCode) {
  const ActivityColour cases[] = {
      {1, tav::GREEN, false},    {2, tav::CYAN, false},    {4, tav::LIGHTGRAY, false},
      {5, BLUE, false},          {6, tav::LIGHTGRAY, false}, {7, BROWN, false},
      {8, tav::RED, true},       {9, tav::LIGHTGRAY, false}, {10, tav::MAGENTA, false},
  };
  for (const ActivityColour& c : cases) {
    SCOPED_TRACE(c.code);
    tav::clrscr();
    const ScreenCopy before(machine.video);
    // Colours unlike the expected ones are set first. This shows that the call ends on yellow on
    // black by setting them, not by restoring what it found.
    tav::textcolor(tav::LIGHTRED);
    tav::textbackground(BROWN);
    tav::Display_Comm_Stat(c.code);
    for (int row : {24, 25}) {
      EXPECT_TRUE(colours(1, row, 34, WHITE, c.bg, c.blink)) << "row " << row;
      EXPECT_EQ(cell(35, row), before.cells[row - 1][34]) << "row " << row << " stops at column 34";
    }
    EXPECT_EQ(machine.video.text_fg, YELLOW);
    EXPECT_EQ(machine.video.text_bg, BLACK);
  }
  // Code 3 is not used; no code outside the table draws anything.
  for (int code : {3, 0, 11, -1}) {
    tav::clrscr();
    const ScreenCopy before(machine.video);
    tav::Display_Comm_Stat(code);
    EXPECT_TRUE(before == machine.video) << code;
  }
}

struct ThrottleCase {
  int before;
  uint8_t byte0;
  int after;
};

TEST_F(ScreenTest, ThrottleLampsMoveTheWaterMessages) {
  // Code 9 becomes 5 when the left throttle lamp lights (0x20), and 5 becomes 1 when neither lamp
  // is lit (0x00 or 0x40). Codes 1, 6 and 10 stay as they are. A 9 with no lamp lit also stays, so
  // it has to pass through 5 first.
  const ThrottleCase cases[] = {
      {9, 0x20, 5}, {9, 0x60, 9}, {9, 0x00, 9}, {5, 0x00, 1}, {5, 0x40, 1},
      {5, 0x60, 5}, {5, 0x20, 5}, {1, 0x20, 1}, {6, 0x00, 6}, {10, 0x40, 10},
  };
  tav::fullupdate = 1;
  for (const ThrottleCase& c : cases) {
    tav::comm_disp = c.before;
    tav::ScrnLamps(c.byte0, c.byte0, 8, 1);
    EXPECT_EQ(tav::comm_disp, c.after) << c.before << " with 0x" << std::hex << int(c.byte0);
  }
  // Only while the group is drawn.
  tav::fullupdate = 0;
  tav::comm_disp = 9;
  // The two bytes differ in bit 0 only, outside the throttle bits, so the group is not drawn. 0x21
  // would otherwise light the left lamp and turn the 9 into 5.
  tav::ScrnLamps(0x21, 0x20, 8, 1);
  EXPECT_EQ(tav::comm_disp, 9);
}

}  // namespace
