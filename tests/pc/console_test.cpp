#include <gtest/gtest.h>

#include <string>

#include "pc/cp437.h"
#include "pc/machine.h"
#include "pc/platform.h"

namespace {

using pc::kCols;
using pc::kRows;

struct ConsoleTest : ::testing::Test {
  pc::VirtualClock clock;
  pc::Machine m{clock};
  pc::MachineScope scope{m};
  void SetUp() override {
    pc::textmode(pc::C80);
    pc::clrscr();
  }
  const pc::Cell& at(int x, int y) { return m.video.at(x, y); }
  std::string row(int y) {
    std::string s;
    for (int x = 1; x <= kCols; ++x) s += char(at(x, y).ch);
    return s;
  }
  // Each row starts with its own marker, so a scroll shows.
  void mark_rows() {
    for (int y = 1; y <= kRows; ++y) {
      pc::gotoxy(1, y);
      pc::cprintf("R%02d", y);
    }
  }
};

TEST(Cp437, ScreenCharactersConvertAtCompileTime) {
  struct Case {
    const char* converted;
    unsigned char code;
  } cases[] = {
      {CP437("┌"), 218}, {CP437("┐"), 191}, {CP437("└"), 192}, {CP437("┘"), 217},
      {CP437("│"), 179}, {CP437("─"), 196}, {CP437("█"), 219}, {CP437("▀"), 223},
      {CP437("▄"), 220}, {CP437("■"), 254}, {CP437("↑"), 24},  {CP437("↓"), 25},
      {CP437("µ"), 230}, {CP437("μ"), 230},  // micro sign and Greek mu alike
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<unsigned char>(c.converted[0]), c.code) << int(c.code);
    EXPECT_EQ(c.converted[1], '\0') << int(c.code);
  }
  EXPECT_STREQ(CP437("Freq. finetune, µsec/cycle"), "Freq. finetune, \xE6sec/cycle");
  EXPECT_STREQ(CP437(" │   PHASE    │ ██\n\r"), " \xB3   PHASE    \xB3 \xDB\xDB\n\r");
  EXPECT_STREQ(CP437(u8"é"), "\x82");
}

TEST(Cp437, CharactersOutsideTheCodePageAreRejected) {
  // CP437() static_asserts on exactly this test.
  using pc::cp437::representable;
  static_assert(representable("plain ASCII, controls \n\r\t too"));
  static_assert(representable("┌─┐ █▀▄ ■ ↑↓ µ ☺ ⌂ ÿ"));
  static_assert(!representable("€"));
  static_assert(!representable("a✓b"));
  static_assert(!representable("\xC3"));      // truncated UTF-8
  static_assert(!representable("\x80xyz"));   // stray continuation byte
}

TEST(Cp437, TableCoversEveryCodeOnce) {
  for (int i = 1; i < 256; ++i) {
    char32_t u = pc::cp437::to_unicode(uint8_t(i));
    EXPECT_EQ(pc::cp437::from_unicode(u), i) << "code " << i;
  }
  EXPECT_EQ(pc::cp437::to_unicode(24), U'↑');
  EXPECT_EQ(pc::cp437::to_unicode(25), U'↓');
  EXPECT_EQ(pc::cp437::to_unicode(0), U' ');
  EXPECT_EQ(pc::cp437::from_unicode(U'€'), -1);
}

TEST_F(ConsoleTest, WrapsAfterColumn80) {
  pc::gotoxy(79, 1);
  pc::cprintf("abc");
  EXPECT_EQ(at(79, 1).ch, 'a');
  EXPECT_EQ(at(80, 1).ch, 'b');
  EXPECT_EQ(at(1, 2).ch, 'c');
  EXPECT_EQ(pc::wherex(), 2);
  EXPECT_EQ(pc::wherey(), 2);
}

TEST_F(ConsoleTest, ScrollsExactlyWhenTheLastCellIsWritten) {
  mark_rows();
  // Everything but the last cell: 1999 characters from home.
  pc::gotoxy(1, 1);
  for (int i = 0; i < kCols * kRows - 1; ++i) pc::cprintf("%c", i < 3 ? "TOP"[i] : '.');
  EXPECT_EQ(row(1).substr(0, 3), "TOP");
  EXPECT_EQ(pc::wherex(), 80);
  EXPECT_EQ(pc::wherey(), 25);

  pc::textbackground(2);
  pc::cprintf("Z");  // cell (80, 25): the whole screen moves up at once
  EXPECT_EQ(row(1).substr(0, 3), "...");
  EXPECT_EQ(at(80, 24).ch, 'Z');
  EXPECT_EQ(pc::wherex(), 1);
  EXPECT_EQ(pc::wherey(), 25);
  EXPECT_EQ(row(25), std::string(kCols, ' '));
  EXPECT_EQ(at(1, 25).bg, 2);  // the new row is blank in the current colours
}

TEST_F(ConsoleTest, NothingElseScrolls) {
  mark_rows();
  pc::gotoxy(1, 24);
  pc::cprintf("%s", std::string(kCols, 'x').c_str());  // row 24 in full: wraps to row 25
  pc::gotoxy(1, 25);
  pc::cprintf("%s", std::string(kCols - 1, 'y').c_str());
  pc::gotoxy(81, 25);  // out of range: ignored
  pc::gotoxy(1, 26);
  pc::gotoxy(0, 1);
  pc::gotoxy(5, 0);
  EXPECT_EQ(pc::wherex(), 80);
  EXPECT_EQ(pc::wherey(), 25);
  pc::gotoxy(80, 24);
  pc::cprintf("\r\n");  // from row 24: down only
  EXPECT_EQ(row(1).substr(0, 3), "R01");
  EXPECT_EQ(at(80, 25).ch, ' ');
}

TEST_F(ConsoleTest, LineFeedAndCarriageReturn) {
  mark_rows();
  pc::gotoxy(10, 3);
  pc::cprintf("ab\ncd");  // \n: one row down, same column
  EXPECT_EQ(at(10, 3).ch, 'a');
  EXPECT_EQ(at(12, 4).ch, 'c');
  pc::cprintf("\rZ");  // \r: column 1, same row
  EXPECT_EQ(at(1, 4).ch, 'Z');
  EXPECT_EQ(pc::wherex(), 2);
  EXPECT_EQ(pc::wherey(), 4);

  pc::gotoxy(7, 25);
  pc::cprintf("\n");  // on the last row: the screen scrolls, the column stays
  EXPECT_EQ(row(1).substr(0, 3), "R02");
  EXPECT_EQ(pc::wherex(), 7);
  EXPECT_EQ(pc::wherey(), 25);

  pc::gotoxy(5, 2);
  pc::cprintf("ab\bX");  // backspace moves left as conio's writer does
  EXPECT_EQ(at(6, 2).ch, 'X');
}

TEST_F(ConsoleTest, ColoursAndBlinkInTheCell) {
  struct Case {
    int fg, bg;
    uint8_t cell_fg, cell_bg;
    bool blink;
    uint8_t attr;
  } cases[] = {
      {14, 1, 14, 1, false, 0x1E},        // yellow on blue
      {15 + 128, 4, 15, 4, true, 0xCF},   // white blinking on red
      {12 + 128, 1, 12, 1, true, 0x9C},
      {1, 8, 1, 8, false, 0x01},          // the shadow: dark gray, not black, not blink
      {8, 3, 8, 3, false, 0x38},          // dark gray text
  };
  int x = 1;
  for (const Case& c : cases) {
    pc::textcolor(c.fg);
    pc::textbackground(c.bg);
    pc::gotoxy(x, 5);
    pc::cprintf("%s", CP437("▄"));
    const pc::Cell& cell = at(x, 5);
    EXPECT_EQ(cell.ch, 220);
    EXPECT_EQ(cell.fg, c.cell_fg) << x;
    EXPECT_EQ(cell.bg, c.cell_bg) << x;
    EXPECT_EQ(cell.blink, c.blink) << x;
    EXPECT_EQ(cell.attr(), c.attr) << x;
    ++x;
  }
}

TEST_F(ConsoleTest, ClrscrFillsWithTheBackgroundAndHomes) {
  pc::textcolor(14);
  pc::textbackground(1);
  pc::gotoxy(30, 12);
  pc::clrscr();
  EXPECT_EQ(pc::wherex(), 1);
  EXPECT_EQ(pc::wherey(), 1);
  for (int y : {1, 13, 25})
    for (int x : {1, 40, 80}) {
      EXPECT_EQ(at(x, y).ch, ' ');
      EXPECT_EQ(at(x, y).bg, 1);
    }
  pc::textmode(pc::C80);  // the mode set puts the colours back too
  EXPECT_EQ(at(40, 13).bg, 0);
  EXPECT_EQ(at(40, 13).fg, 7);
}

TEST_F(ConsoleTest, FormatsAndPassesCp437BytesUntouched) {
  pc::gotoxy(1, 1);
  EXPECT_EQ(pc::cprintf("%3d|%-3s|%c", 7, "ab", 0xDF), 9);
  EXPECT_EQ(row(1).substr(0, 8), "  7|ab |");
  EXPECT_EQ(at(9, 1).ch, 0xDF);
  pc::gotoxy(1, 2);
  pc::cprintf("%s", "\x01\x18\x19\xFE\xFF");  // controller bytes: shown as they are
  const unsigned char want[] = {0x01, 0x18, 0x19, 0xFE, 0xFF};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(at(1 + i, 2).ch, want[i]);
  std::string longer(700, 'w');  // longer than the formatter's first buffer
  pc::gotoxy(1, 3);
  EXPECT_EQ(pc::cprintf("%s!", longer.c_str()), 701);
  EXPECT_EQ(at(61, 11).ch, '!');  // 700 cells on from (1, 3)
}

// The terminal redraws only rows marked changed, and nothing at all when
// the count of changes stands still: a rewrite of what is there is no change.
TEST_F(ConsoleTest, MarksTheRowsThatChanged) {
  pc::Video& v = m.video;
  auto changes = [&](auto write) {
    v.changed_rows = 0;
    const uint32_t before = v.writes;
    write();
    return std::pair<uint32_t, bool>{v.changed_rows, v.writes != before};
  };
  pc::gotoxy(1, 3);
  pc::cprintf("same");
  pc::gotoxy(1, 7);
  pc::cprintf("x");
  EXPECT_EQ(changes([] { pc::gotoxy(1, 3); pc::cprintf("same"); }), std::make_pair(0u, false));
  EXPECT_EQ(changes([] { pc::gotoxy(1, 3); pc::cprintf("sane"); }), std::make_pair(1u << 2, true));
  EXPECT_EQ(changes([] { pc::textcolor(12); pc::gotoxy(2, 3); pc::cprintf("a"); pc::textcolor(7); }),
            std::make_pair(1u << 2, true));
  // Clearing marks the rows that held something, and only those.
  EXPECT_EQ(changes([] { pc::clrscr(); }), std::make_pair((1u << 2) | (1u << 6), true));
  EXPECT_EQ(changes([] { pc::clrscr(); }), std::make_pair(0u, false));
  // A scroll moves every row.
  const auto scrolled = changes([] { pc::gotoxy(kCols, kRows); pc::cprintf("z"); });
  EXPECT_EQ(scrolled.first & ((1u << kRows) - 1), (1u << kRows) - 1);
}

TEST_F(ConsoleTest, CursorShapes) {
  for (int s : {pc::_NOCURSOR, pc::_NORMALCURSOR, pc::_SOLIDCURSOR}) {
    pc::_setcursortype(s);
    EXPECT_EQ(m.video.cursor_shape, s);
  }
  pc::_setcursortype(7);  // unknown: ignored
  EXPECT_EQ(m.video.cursor_shape, pc::_SOLIDCURSOR);
}

int g_irq3 = 0;
void irq3() {
  ++g_irq3;
  pc::outportb(0x20, 0x20);
}

TEST_F(ConsoleTest, EveryCallDeliversPendingInterrupts) {
  pc::setvect(0x0B, irq3);
  pc::outportb(0x21, 0);
  g_irq3 = 0;
  int n = 0;
  for (auto call : {+[] { pc::gotoxy(1, 1); }, +[] { pc::cprintf("x"); }, +[] { pc::clrscr(); },
                    +[] { pc::textcolor(1); }, +[] { (void)pc::wherex(); }}) {
    m.set_irq_line(3, false);
    m.set_irq_line(3, true);
    call();
    EXPECT_EQ(g_irq3, ++n);
  }
}

}  // namespace
