// The load size dialog of key S: the menu and the refusal, the automatic
// set-up request, the in-place editor and the size message, each with what
// the operator sees and what goes over the wire.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/app/activity_line.h"
#include "tests/app/scenario.h"

namespace {

using namespace scen;
using tav::BLUE, tav::CYAN, tav::DARKGRAY, tav::WHITE, tav::YELLOW, tav::RED, tav::LIGHTRED, tav::LIGHTGREEN,
    tav::MAGENTA, tav::LIGHTGRAY;

constexpr uint8_t kSquare = 0xFE;  // ■
// Extended keys arrive as a zero byte followed by a scan code. Here they are 0x100 plus that code,
// which keeps them apart from plain characters; 0x100 is taken off again when a key is queued.
constexpr int kUp = 0x148, kDown = 0x150, kLeft = 0x14B, kRight = 0x14D, kHome = 0x147, kEnd = 0x14F;
constexpr int kEnter = 13, kBackspace = 8;

// A scripted controller that keeps the sizes written to loads 1 to its
// count, as a controller does, and can leave 'X' unanswered.
struct Tav : FakeTav {
  bool x_mute = false;
  struct Write {
    int load, value;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> writes;
  // Goes from -1 to 0 at a 'V', to 1 after the load number, and back to -1 after the value.
  int v_have = -1;  // data bytes of a 'V' seen so far, -1 outside one

  // The data bytes are tested before the command, so a load number or size that happens to equal
  // 'V' is taken as data and does not start a new message. FakeTav still receives each byte and
  // forms the reply.
  std::vector<uint8_t> operator()(uint8_t b, int64_t t) {
    if (v_have == 0) {
      // The value stays at -1 until the next byte arrives, so a message broken off after its load
      // number shows up in the list as incomplete.
      writes.push_back({b, -1});
      v_have = 1;
    } else if (v_have == 1) {
      writes.back().value = b;
      // Load numbers count from 1 and the sizes from 0. A number outside 1 to the count is
      // recorded in writes but changes no size.
      if (writes.back().load >= 1 && writes.back().load <= loads) sizes[size_t(writes.back().load - 1)] = b;
      v_have = -1;
    } else if (b == 'V') {
      v_have = 0;
    }
    std::vector<uint8_t> r = FakeTav::operator()(b, t);
    if (b == 'X' && x_mute) r.clear();
    return r;
  }
};

// Pieces of text from (col, row) on, each in its colour on `bg`.
::testing::AssertionResult written(const Rig& s, int col, int row, int bg,
                                   const std::vector<std::pair<int, std::string>>& parts) {
  // Each piece is compared for text first and colour second, and the column then moves on by its
  // length. The first mismatch ends the check, so the message names the piece that is wrong.
  for (const auto& [fg, str] : parts) {
    if (s.text(col, row, int(str.size())) != str)
      return ::testing::AssertionFailure() << "(" << col << "," << row << ") reads \""
                                           << s.text(col, row, int(str.size())) << "\", not \"" << str << "\"";
    auto c = s.colours(col, row, int(str.size()), fg, bg);
    if (!c) return c;
    col += int(str.size());
  }
  return ::testing::AssertionSuccess();
}

// The box and frame every form of the menu stands in.
void expect_box(const Rig& s) {
  // The upper half block is drawn in blue on cyan, so the top half of row 4 looks like the panel
  // behind and the box seems to begin half a row down. Row 19 does the same for the shadow, with a
  // lower half block on dark grey.
  for (int x = 39; x <= 76; ++x) {
    EXPECT_EQ(s.cell(x, 4).ch, 0xDF) << x;
    EXPECT_TRUE(s.colours(x, 4, 1, BLUE, CYAN));
  }
  for (int y = 5; y <= 18; ++y) {
    EXPECT_EQ(s.cell(39, y).ch, ' ');
    EXPECT_TRUE(s.colours(39, y, 1, BLUE, CYAN)) << y;
    EXPECT_EQ(s.cell(77, y).ch, ' ');
    EXPECT_EQ(s.cell(77, y).bg, DARKGRAY) << y;
  }
  for (int x = 40; x <= 77; ++x) {
    EXPECT_EQ(s.cell(x, 19).ch, 0xDC) << x;
    EXPECT_TRUE(s.colours(x, 19, 1, BLUE, DARKGRAY));
  }
  // The frame is a corner, 34 line characters and a corner: 36 cells from column 40 to column 75.
  // The split strings keep the corner codes apart from the repeated line character.
  EXPECT_TRUE(written(s, 40, 6, CYAN, {{WHITE, "\xDA" + std::string(34, '\xC4') + "\xBF"}}));
  EXPECT_TRUE(written(s, 40, 18, CYAN, {{WHITE, "\xC0" + std::string(34, '\xC4') + "\xD9"}}));
  for (int y = 7; y <= 17; ++y) {
    EXPECT_TRUE(written(s, 40, y, CYAN, {{WHITE, "\xB3"}})) << y;
    EXPECT_TRUE(written(s, 75, y, CYAN, {{WHITE, "\xB3"}})) << y;
  }
  EXPECT_TRUE(written(s, 42, 17, CYAN, {{WHITE, "Press "}, {YELLOW, "[ESC]"}, {WHITE, " to cancel this menu."}}));
  // The untouched corners, and the title above the box.
  EXPECT_EQ(s.cell(77, 4).bg, BLUE);
  EXPECT_EQ(s.cell(39, 19).bg, BLUE);
  EXPECT_EQ(s.text(39, 3, 39), "Managed Loads: Names and Sizes in Watts");
}

::testing::AssertionResult shows_menu(const Rig& s) {
  const std::vector<std::vector<std::pair<int, std::string>>> lines = {
      {{WHITE, "Press [M], [A] or [ESC] as follows:"}},
      {{YELLOW, "M"}, {WHITE, " to edit \"watts\" list "}, {YELLOW, "Manually"}, {WHITE, ","}},
      {{YELLOW, "A"}, {WHITE, " for "}, {YELLOW, "Automatic"}, {WHITE, " watts list setup."}},
      {{WHITE, "(Be sure loads in list can be put"}},
      {{WHITE, "ON by TAV, I.E. run lots of hot"}},
      {{WHITE, "water so water heater will go on."}},
      {{WHITE, "TAV will try to measure wattages."}},
      {{WHITE, "Load lamps will show test action."}},
      {{WHITE, "TAV ignores this request unless"}},
      {{WHITE, "it has plant firmly locked-on.)"}},
  };
  // The first line stands on row 5, above the frame, and starts at column 41. The others are
  // inside the frame, start one column further right and leave row 6 to the frame's top edge.
  const int rows[] = {5, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < lines.size(); ++i) {
    auto r = written(s, i == 0 ? 41 : 42, rows[i], CYAN, lines[i]);
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult shows_refusal(const Rig& s) {
  // The five lines fill rows 7 to 11. The blank rows checked afterwards are ones the menu would
  // have written on, so a refusal drawn over a menu would fail.
  const char* lines[] = {"Cannot edit load size list,", "because the list is stored in the",
                         "TAV unit, and there is no", "communication with the TAV unit", "at present."};
  for (int i = 0; i < 5; ++i) {
    auto r = written(s, 42, 7 + i, CYAN, {{WHITE, lines[i]}});
    if (!r) return r;
  }
  // Nothing of the menu: row 5 and rows 12-15 inside the frame are blank.
  for (int y : {5, 12, 13, 14, 15})
    if (s.text(41, y, 34) != std::string(34, ' ')) return ::testing::AssertionFailure() << "row " << y;
  return ::testing::AssertionSuccess();
}

// The panel as the status screen has it, sizes and lamps drawn again.
void expect_panel(const Rig& s, const Tav& tav, const std::string& size) {
  EXPECT_TRUE(written(s, 39, 3, BLUE, {{YELLOW, "Managed Loads: Names and Sizes in Watts"}}));
  EXPECT_EQ(s.text(39, 5, 3), " 1 ");
  EXPECT_TRUE(s.colours(39, 4, 39, YELLOW, BLUE));
  for (int y = 5; y <= 19; ++y) {
    EXPECT_EQ(s.cell(42, y).ch, kSquare) << y;
    EXPECT_EQ(s.text(73, y, 5), size) << y;
    EXPECT_TRUE(s.colours(73, y, 5, YELLOW, BLUE)) << y;
  }
  // Bits 1 to 4 of report byte 5 are the number of loads on, for example 0xC6 gives 3. Load 1 is
  // on row 5, so y - 4 is the load number compared with it in the next loop.
  const int on = (tav.status[5] >> 1) & 15;
  for (int y = 5; y <= 19; ++y) EXPECT_EQ(s.cell(42, y).fg, y - 4 <= on ? LIGHTGREEN : DARKGRAY) << y;
}

// ---------------------------------------------------------------- the menu

TEST(SizeMenu, DrawnOnceOverThePanelAndKeysFollowTheCodeAsTheyAreRead) {
  Scenario s;
  Tav tav;
  // Steps are queued by simulated time and take effect only inside run at the end. The lambdas run
  // there, so a change they make to the controller affects the polls that follow.
  tav.status[5] = 0xC6;  // three loads on
  s.wire(1, tav);
  s.key(2 * kSec, 'S');
  s.at_poll(2500 * kMs, [&] {
    EXPECT_EQ(tav::mgmt_disp, 0);
    expect_box(s);
    EXPECT_TRUE(shows_menu(s));
    EXPECT_TRUE(shows_code(s, 1));
    tav.status[5] = 0xCE;  // seven on: no load lamp may be drawn into the box
  });
  s.at_poll(3 * kSec, [&] {
    EXPECT_TRUE(shows_menu(s));
    // Row 7, column 42 is the lamp cell of load 3 as well as the first letter of the menu. The
    // report now has seven loads on, so a lamp drawn in spite of the box would replace this M.
    EXPECT_EQ(s.cell(42, 7).ch, 'M');
    tav.silent = true;
  });
  s.key(3500 * kMs, 'm');
  s.key(3700 * kMs, 'A');
  s.at_poll(4 * kSec, [&] {
    EXPECT_TRUE(shows_code(s, 8));
    EXPECT_TRUE(shows_menu(s)) << "the menu stays as drawn";
    expect_box(s);
    EXPECT_EQ(tav::comm_disp, 8) << "M and A do nothing while code 8 stands";
    tav.silent = false;
  });
  s.at_poll(4500 * kMs, [&] { EXPECT_TRUE(shows_code(s, 1)); });
  s.key(5 * kSec, tav::ESC);
  s.at_poll(5500 * kMs, [&] {
    EXPECT_EQ(tav::mgmt_disp, 1);
    expect_panel(s, tav, " 600W");
    EXPECT_TRUE(shows_code(s, 1));
  });
  s.key(6 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);
  // The A typed under code 8 was read and dropped. Had it been kept until the link was back, an
  // 'L' would have gone out then.
  EXPECT_EQ(s.line[0]->count_sent('L'), 0);
  EXPECT_EQ(s.line[0]->count_sent('c'), 2) << "start-up and the close; none at the return, the panel being covered";
}

// Which keys work depends on the link at the moment the key is read, not on the text in the box. M
// and A do nothing while code 8 stands; once code 1 is back, M opens the editor although the
// refusal is still displayed.
TEST(SizeMenu, RefusalWhileDownAndMWorksWhenTheLinkIsBackThoughNotOnScreen) {
  Scenario s;
  Tav tav;
  tav.silent = true;
  s.wire(1, tav);
  s.key(2 * kSec, 's');
  s.key(2500 * kMs, 'M');
  s.key(2700 * kMs, 'a');
  s.at_poll(3 * kSec, [&] {
    expect_box(s);
    EXPECT_TRUE(shows_refusal(s));
    EXPECT_TRUE(shows_code(s, 8));
    tav.silent = false;
  });
  s.at_poll(3500 * kMs, [&] {
    EXPECT_TRUE(shows_code(s, 1));
    EXPECT_TRUE(shows_refusal(s)) << "drawn once";
    for (int y = 5; y <= 19; ++y) EXPECT_NE(s.cell(42, y).ch, kSquare) << "no load lamp in the box, row " << y;
  });
  s.key(4 * kSec, 'M');
  s.at_poll(5 * kSec, [&] {
    EXPECT_TRUE(shows_code(s, 4));
    EXPECT_TRUE(s.colours(1, 24, 34, WHITE, LIGHTGRAY));
    EXPECT_EQ(s.text(39, 3, 39), "Edit watts (TAV may adjust your typing)");
  });
  s.key(5500 * kMs, tav::ESC);
  s.key(6500 * kMs, tav::ESC);
  EXPECT_EQ(s.run({}), 0);
  // The 'a' typed while the link was down must leave no request behind that goes out after the
  // link returns.
  EXPECT_EQ(s.line[0]->count_sent('L'), 0);
}

TEST(SizeMenu, EscWhileDownClosesWithNoEditor) {
  Scenario s;
  Tav tav;
  tav.silent = true;
  s.wire(1, tav);
  s.key(2 * kSec, 'S');
  s.key(2500 * kMs, tav::ESC);
  s.at_poll(3 * kSec, [&] {
    EXPECT_TRUE(shows_code(s, 8));
    EXPECT_EQ(s.text(39, 3, 39), "Managed Loads: Names and Sizes in Watts");
    EXPECT_EQ(s.text(39, 7, 3), " 3 ");
    for (int y = 5; y <= 18; ++y) EXPECT_TRUE(s.colours(39, y, 39, YELLOW, BLUE)) << y;
    // The horizontal line is back where the top edge of the box was, which shows that the panel
    // itself is drawn again and not just filled with its background.
    EXPECT_EQ(s.cell(40, 4).ch, 0xC4);
    EXPECT_EQ(s.machine.video.cursor_shape, 0);
  });
  s.key(3500 * kMs, tav::ESC);
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(s.line[0]->count_sent('V'), 0);
}

// ---------------------------------------------------------------- automatic set-up

TEST(SizeMenu, AutomaticSetupSendsLSClosesAtOnceAndShowsCode10ForMoreThanThreeSeconds) {
  Scenario s;
  Tav tav;
  s.wire(1, tav);
  std::vector<std::pair<long, int>> seen;  // calendar second, code, at each poll after the request
  s.key(2 * kSec, 'S');
  s.at_poll(2300 * kMs, [&] {
    EXPECT_TRUE(shows_menu(s));
    // Changing the sizes after the start-up reading shows when the list is read again. With one
    // unit at about 11.94 W, 100 units are 1194 W, shown to the nearest ten as 1190W; the old list
    // would still read 600W.
    tav.sizes.assign(15, 100);  // read when the box closes
  });
  s.key(2500 * kMs, 'a');
  s.every_poll = [&] {
    // Recording begins with the first poll after the 'L' went out, so codes from before the
    // request are not in the list.
    if (s.line[0]->count_sent('L')) seen.push_back({tav::time(nullptr), tav::comm_disp});
  };
  size_t ls = 0;
  s.at_poll(3200 * kMs, [&] {
    EXPECT_TRUE(shows_code(s, 10));
    EXPECT_TRUE(s.colours(1, 24, 34, WHITE, MAGENTA));
    EXPECT_EQ(tav::mgmt_disp, 1);
    expect_panel(s, tav, "1190W");
    ls = s.line[0]->sent_text().find("LS");
  });
  s.key(10 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);

  const auto& w = s.line[0]->sent;
  ASSERT_NE(ls, std::string::npos);
  EXPECT_EQ(s.line[0]->count_sent('L'), 1);
  // Starting one byte before the 'L' shows the 'g' in front of it, then the request, a 'c' and
  // sixteen 'X'. The 20 characters are 4 plus 16, so any byte slipped in between would fail the
  // comparison.
  EXPECT_EQ(s.line[0]->sent_text().substr(ls - 1, 20), "gLSc" + std::string(16, 'X'));
  EXPECT_EQ(w[ls + 1].t - w[ls].t, kCharNs) << "no reply is read";
  EXPECT_EQ(w[ls + 2].t - w[ls + 1].t, kCharNs) << "the list is read at once";

  ASSERT_FALSE(seen.empty());
  const long sent_at = tav::seconds;
  bool retired = false;
  for (const auto& [wall, code] : seen) {
    // The calendar runs in whole seconds, so the change cannot be tied to one instant. Code 10
    // must hold up to 3 seconds after the request and code 1 from 5 on; the fourth second may show
    // either.
    if (wall <= sent_at + 3) {
      EXPECT_EQ(code, 10) << wall - sent_at;
    }
    if (wall >= sent_at + 5) {
      EXPECT_EQ(code, 1) << wall - sent_at;
    }
    retired |= code == 1;
  }
  // Without this the test would also pass if the polls ended before code 1 ever came back.
  EXPECT_TRUE(retired);
}

TEST(SizeMenu, TheSimulatedControllerMeasuresItsLoadsOneAfterAnother) {
  Scenario s;
  sim::Controller& c = s.wire_sim(1);
  std::vector<int> lit;  // load lamps lit, at each change after the request
  bool running = false;
  s.key(5 * kSec, 'S');
  s.key(5500 * kMs, 'A');
  s.every_poll = [&] {
    // While the box covers the panel, column 42 holds menu text and not lamps, so counting waits
    // until mgmt_disp is set again.
    if (!s.line[0]->count_sent('L') || tav::mgmt_disp == 0) return;
    running |= c.plant().setup_running;
    int n = 0;
    for (int y = 5; y <= 19; ++y) n += s.cell(42, y).fg == LIGHTGREEN;
    if (lit.empty() || lit.back() != n) lit.push_back(n);
  };
  // After the measurement the list is read again with the sizes it stored.
  s.key(25 * kSec, 'S');
  s.key(25500 * kMs, tav::ESC);
  s.at_poll(27 * kSec, [&] {
    for (int i = 0; i < 15; ++i) {
      char want[8];
      snprintf(want, sizeof want, "%4dW", tav::WattBuff[i]);
      EXPECT_EQ(s.text(73, 5 + i, 5), want) << i;
    }
  });
  s.key(28 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);

  EXPECT_TRUE(running);
  ASSERT_GE(lit.size(), 5u);
  EXPECT_EQ(lit[0], 0);
  // k runs along the list as long as each count is one more than the last. For 0, 1, 2, 3, 4, 0 it
  // stops at 5, so measured is 4 and loads 1 to 3 are compared below.
  size_t k = 1;
  while (k < lit.size() && lit[k] == lit[k - 1] + 1) ++k;
  const int measured = lit[k - 1];
  EXPECT_GE(measured, 4) << "one load more at each step";
  // Every load but the last one switched on was measured and stored.
  const double unit = c.unit_w();
  for (int i = 0; i + 1 < measured; ++i)
    EXPECT_NEAR(tav::WattBuff[i], c.true_load_w()[size_t(i)], 80 + 2 * unit) << "load " << i + 1;
}

// ---------------------------------------------------------------- the editor

// The field as read back for the size message: blanks, digits up to the
// first blank after one.
TEST(FourFromScreen, ReadsTheFourCellsAtTheCursorAndLeavesItThere) {
  // Exactly four cells are read, so the W in the fifth is ignored and 99999 gives 9999. Leading
  // blanks are skipped and a blank after a digit ends the number: "8 5 W" is 8. An underscore is
  // not skipped like a blank, so "___4" gives 0.
  Rig r;
  const std::pair<const char*, int> cases[] = {
      {"1200W", 1200}, {"    W", 0}, {"8 5 W", 8}, {"  12W", 12}, {"0080W", 80}, {"12 3", 12},
      {" 9 9", 9},     {"99999", 9999}, {"8000W", 8000}, {"___4", 0},
  };
  for (const auto& [shown, value] : cases) {
    tav::gotoxy(73, 9);
    tav::cprintf("%s", shown);
    // Printing has moved the cursor past the field, and the function reads from where the cursor
    // stands, so it has to be put back first.
    tav::gotoxy(73, 9);
    EXPECT_EQ(tav::four_from_scrn(), value) << shown;
    EXPECT_EQ(tav::wherex(), 73);
    EXPECT_EQ(tav::wherey(), 9);
  }
}

struct EditCase {
  const char* name;
  int loads;
  uint8_t step, trip;             // configuration bytes 3 and 7
  std::vector<uint8_t> raw;       // size bytes of loads 1, 2, ... (the rest 50)
  std::vector<int> keys;          // typed after S M
  int col, row;                   // the cursor after them
  std::vector<std::pair<int, std::string>> before;  // rows' size fields after the keys
  // Leaving a row sends its size whether it was changed or not, so moving through rows adds
  // entries too. A case with no unit expects an empty list.
  std::vector<Tav::Write> writes;                    // every size message, the ESC's last
  std::vector<std::pair<int, std::string>> after;   // rows' size fields at the end
};

// Step 44 with the overhead 0.88 makes one unit 50 W.
const EditCase kEdits[] = {
    {"80 typed over 1200", 15, 44, 131, {24}, {'8', '0'}, 75, 5, {{5, "8000W"}}, {{1, 160}}, {{5, "8000W"}}},
    {"four blanks", 15, 44, 131, {24}, {' ', ' ', ' ', ' '}, 77, 5, {{5, "    W"}}, {{1, 0}}, {{5, "     "}}},
    {"8 5 reads as 8", 15, 44, 131, {24}, {'8', ' ', '5', ' '}, 77, 5, {{5, "8 5 W"}}, {{1, 0}}, {{5, "     "}}},
    {"column 77 takes nothing, Backspace blanks 76", 15, 44, 131, {24}, {kEnd, '9', '8', kBackspace},
     76, 5, {{5, "120 W"}}, {{1, 2}}, {{5, " 100W"}}},
    {"Backspace at 73, Left at 73, Right stops at 76", 15, 44, 131, {24},
     {kBackspace, kLeft, kRight, kRight, kRight, kRight, kRight, '7', kHome, '3'}, 74, 5, {{5, "3207W"}},
     {{1, 64}}, {{5, "3200W"}}},
    {"ESC with no change sends the row", 15, 44, 131, {24}, {}, 73, 5, {{5, "1200W"}}, {{1, 24}},
     {{5, "1200W"}}},
    {"Down keeps the column", 15, 44, 131, {24, 30}, {kEnd, kDown}, 76, 6, {{5, "1200W"}, {6, "1500W"}},
     {{1, 24}, {2, 30}}, {{5, "1200W"}, {6, "1500W"}}},
    {"Up on load 1 goes to load 7, keeping the column", 7, 44, 131, {24}, {kRight, kRight, kUp}, 75, 11, {},
     {{1, 24}, {7, 50}}, {{11, "2500W"}}},
    {"Up on load 1 goes to load 15", 15, 44, 131, {24}, {kRight, kUp}, 74, 19, {}, {{1, 24}, {15, 50}}, {}},
    {"Enter on load 7 goes to load 1 at column 73", 7, 44, 131, {24}, {kUp, kEnd, kEnter, kEnter}, 73, 6, {},
     {{1, 24}, {7, 50}, {1, 24}, {2, 50}}, {}},
    {"Enter on load 15 goes to load 1", 15, 44, 131, {24}, {kUp, kEnter}, 73, 5, {}, {{1, 24}, {15, 50}, {1, 24}},
     {}},
    {"a unit below 10 W: an unchanged size is stored as 0", 15, 5, 0, {1}, {}, 73, 5, {{5, "     "}}, {{1, 0}},
     {}},
    // A unit count above the byte sends its largest value.
    {"4000 W at step 20 is 335 units", 15, 20, 0, {50}, {'4', '0', '0', '0'}, 77, 5, {{5, "4000W"}}, {{1, 255}},
     {{5, "3040W"}}},
    {"3050 W is 256 units", 15, 20, 0, {50}, {'3', '0', '5', '0'}, 77, 5, {}, {{1, 255}}, {{5, "3040W"}}},
    {"3044 W is 255 units", 15, 20, 0, {50}, {'3', '0', '4', '4'}, 77, 5, {}, {{1, 255}}, {{5, "3040W"}}},
    {"3037 W is 254 units", 15, 20, 0, {50}, {'3', '0', '3', '7'}, 77, 5, {}, {{1, 254}}, {{5, "3030W"}}},
    // Five digits fill the field: a row left untouched keeps its size, one
    // typed on is what was typed.
    {"an untouched five-digit size", 15, 100, 131, {100}, {kDown}, 73, 6, {{5, "11360"}}, {{1, 100}, {2, 50}},
     {{5, "11360"}}},
    {"typed over a five-digit size", 15, 100, 131, {100}, {'5', '0', '0', '0'}, 77, 5, {{5, "50000"}}, {{1, 44}},
     {{5, "5000W"}}},
    // Without the configuration there is no unit: nothing is sent.
    {"step 0", 15, 0, 0, {24}, {'1', '5', '0', '0', kDown}, 77, 6, {{5, "     "}}, {}, {{5, "     "}}},
};

// Typing overwrites cell by cell and never clears the field first: 8 and 0 over 1200 leave 8000,
// which at 50 W a unit is 160. End, 9, 8, Backspace shows the limits: the 9 goes into column 76,
// the 8 is ignored at 77, and Backspace blanks 76. The field then reads 120, or 2.9 after adding a
// half, cut to 2 units and shown as 100W.
TEST(SizeEditor, KeysFieldsAndSizeMessages) {
  for (const EditCase& c : kEdits) {
    SCOPED_TRACE(c.name);
    // Machine and controller are made anew for each case, so sizes written by one case do not
    // reach the next.
    Scenario s;
    Tav tav;
    tav.loads = c.loads;
    tav.config[3] = c.step;
    tav.config[7] = c.trip;
    for (size_t i = 0; i < c.raw.size(); ++i) tav.sizes[i] = c.raw[i];
    s.wire(1, tav);
    s.key(2 * kSec, 'S');
    s.key(2500 * kMs, 'M');
    int64_t t = 3 * kSec;
    int leaves = 1;  // the ESC
    for (int k : c.keys) {
      // An extended key is queued as zero and its scan code, a plain one as the character and
      // zero. The 600 ms between keys leave time for the size message and the reading of the list
      // that follow Enter, Up or Down.
      s.key(t += 600 * kMs, uint8_t(k < 0x100 ? k : 0), uint8_t(k < 0x100 ? 0 : k - 0x100));
      // Enter, Up and Down each leave a row, and so does the final ESC counted beforehand. The
      // total gives the number of times the list must be read.
      leaves += k == kEnter || k == kUp || k == kDown;
    }
    s.at_poll(t + 600 * kMs, [&] {
      EXPECT_TRUE(shows_code(s, 4));
      // The video state counts the cursor from 0, while the expected columns and rows count from
      // 1.
      EXPECT_EQ(s.machine.video.cursor_x + 1, c.col);
      EXPECT_EQ(s.machine.video.cursor_y + 1, c.row);
      EXPECT_EQ(s.machine.video.cursor_shape, 2);
      EXPECT_TRUE(s.colours(73, c.row, 5, LIGHTRED, RED)) << "the edited row";
      for (int y = 5; y <= 19; ++y) {
        if (y != c.row) {
          EXPECT_TRUE(s.colours(73, y, 5, YELLOW, BLUE)) << y;
        }
      }
      for (const auto& [row, shown] : c.before) EXPECT_EQ(s.text(73, row, 5), shown) << row;
      EXPECT_EQ(s.text(39, 3, 39), "Edit watts (TAV may adjust your typing)");
    });
    s.key(t + 1200 * kMs, tav::ESC);
    s.at_poll(t + 2000 * kMs, [&] {
      EXPECT_TRUE(shows_code(s, 1));
      EXPECT_EQ(s.machine.video.cursor_shape, 0);
      EXPECT_TRUE(written(s, 39, 3, BLUE, {{YELLOW, "Managed Loads: Names and Sizes in Watts "}}));
      EXPECT_TRUE(s.colours(73, 5, 5, YELLOW, BLUE));
      for (const auto& [row, shown] : c.after) EXPECT_EQ(s.text(73, row, 5), shown) << row;
    });
    s.key(t + 2500 * kMs, tav::ESC);
    EXPECT_EQ(s.run({}), 0);
    EXPECT_EQ(tav.writes, c.writes);
    // The fixed 2 are the readings at start-up and at the close of the menu. The rest come from
    // rows left, and they are due even in the case with step 0, where no size is sent.
    EXPECT_EQ(s.line[0]->count_sent('c'), 2 + leaves) << "the list is read again after every row left";
  }
}

TEST(SizeEditor, ASizeMessageIsThreeBytesThenTheWholeListIsReadAndRedrawn) {
  Scenario s;
  Tav tav;
  tav.status[5] = 0xCA;  // five loads on
  s.wire(1, tav);
  s.key(2 * kSec, 'S');
  s.key(2500 * kMs, 'M');
  // Down leaves load 1 first, so its unchanged size of 50 units is sent before load 2 is edited.
  // That is why the list of writes below has three entries.
  s.key(3 * kSec, 0, kDown - 0x100);
  int64_t t = 3600 * kMs;
  for (uint8_t ch : {'9', '9', ' ', ' '}) s.key(t += 100 * kMs, ch);
  size_t sent_before = 0;
  s.at_poll(4200 * kMs, [&] {
    EXPECT_EQ(s.text(73, 6, 5), "99  W");
    // Marks where the traffic stood before Enter. The search for 'V' starts here and so finds the
    // message of load 2, not the earlier one of load 1.
    sent_before = s.line[0]->sent.size();
  });
  s.key(4300 * kMs, kEnter);
  s.at_poll(5 * kSec, [&] {
    // Load 2 as the controller stores it, the row left in the panel's
    // colours, load 3 highlighted.
    EXPECT_EQ(s.text(73, 6, 5), " 100W");  // 8 units: 95.5 W
    for (int y = 5; y <= 19; ++y)
      EXPECT_TRUE(y == 7 ? s.colours(73, y, 5, LIGHTRED, RED) : s.colours(73, y, 5, YELLOW, BLUE)) << y;
  });
  s.key(6 * kSec, tav::ESC);
  s.key(7 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);

  // 99 W is 99 / 20 * 1.6755 + 0.5 = 8.79 units.
  EXPECT_EQ(tav.writes, (std::vector<Tav::Write>{{1, 50}, {2, 8}, {3, 50}}));
  const auto& w = s.line[0]->sent;
  const std::string text = s.line[0]->sent_text();
  const size_t v = text.find('V', sent_before);
  ASSERT_NE(v, std::string::npos);
  // The message is a 'V', the load number and the size in units, here 2 and 8. The reading of the
  // list follows as 'c' and sixteen 'X', making 3 + 17 characters.
  EXPECT_EQ(text.substr(v, 3 + 17), std::string("V\x02\x08") + "c" + std::string(16, 'X'));
  EXPECT_EQ(text[v - 1], 'g');
  // The loop also covers the gap between the size byte and the 'c'. One character time each means
  // the program waits for no answer before going on.
  for (size_t i = v + 1; i <= v + 3; ++i) EXPECT_EQ(w[i].t - w[i - 1].t, kCharNs) << "back to back, no reply";
}

TEST(SizeEditor, LossOfTheLinkEndsItWithoutSendingAndTheLampsComeBack) {
  // The first form: down for a while. The second: one cut report, the
  // next one good, so the line never goes back through code 8's return.
  for (bool glitch : {false, true}) {
    SCOPED_TRACE(glitch ? "one cut report" : "down a while");
    Scenario s;
    Tav tav;
    // The bytes are chosen so that lamps are lit in several groups: throttle, ballast bar,
    // overheat, speed and five loads. With everything dark, a group left undrawn or drawn from a
    // zero byte would be harder to notice.
    tav.status = {0x60, 0x70, 0xA5, 0x08, 0x00, 0xCA, 100, 0x3C};
    s.wire(1, tav);
    s.key(2 * kSec, 'S');
    s.key(2500 * kMs, 'M');
    // The two digits go over the first two cells of " 600", which leaves 7700 on screen. The row
    // is never left by a key, so this size exists only in the screen cells.
    s.key(3 * kSec, '7');
    s.key(3100 * kMs, '7');
    std::vector<pc::Cell> lamps;
    auto lamp_cells = [&] {
      std::vector<pc::Cell> v;
      for (auto [x, y, n] : {std::array{23, 9, 6}, {13, 18, 18}, {15, 14, 2}, {29, 14, 2}, {6, 9, 10}, {14, 5, 2},
                             {30, 6, 1}, {30, 7, 1}, {42, 5, 15}})
        for (int i = 0; i < n; ++i) v.push_back(x == 42 ? s.cell(42, y + i) : s.cell(x + i, y));
      return v;
    };
    s.at_poll(3500 * kMs, [&] {
      EXPECT_EQ(s.text(73, 5, 5), "7700W");
      lamps = lamp_cells();
      if (glitch)
        tav.cut = 5;
      else
        tav.silent = true;
    });
    s.at_poll(3600 * kMs, [&] {
      EXPECT_TRUE(shows_code(s, 8));
      EXPECT_EQ(s.machine.video.cursor_shape, 0);
      EXPECT_TRUE(written(s, 39, 3, BLUE, {{YELLOW, "Managed Loads: Names and Sizes in Watts "}}));
      // The typed 7700 is dropped and the field is drawn from the stored size, so the screen does
      // not show a value the controller never received.
      EXPECT_TRUE(written(s, 73, 5, BLUE, {{YELLOW, " 600W"}})) << "the stored size again";
      // Ends the cut after a single report. In the other form the value has no effect, as the
      // controller stays silent until later.
      tav.cut = -1;
    });
    s.at_poll(4500 * kMs, [&] {
      if (!glitch) {
        EXPECT_TRUE(shows_code(s, 8));
        tav.silent = false;
      }
    });
    s.at_poll(5500 * kMs, [&] {
      EXPECT_TRUE(shows_code(s, 1));
      EXPECT_TRUE(lamp_cells() == lamps) << "every lamp drawn again";
    });
    s.key(6 * kSec, tav::ESC);
    EXPECT_EQ(s.run({}), 0);
    // With the link lost, the half-typed row must not be sent, neither at the moment of the loss
    // nor after the link is back.
    EXPECT_TRUE(tav.writes.empty());
    EXPECT_EQ(tav::WattBuff[0], 600);
  }
}

// A reading that failed when the menu closed leaves no count of 7 or 15;
// the editor then keeps to loads 1-7.
TEST(SizeEditor, WithoutAGoodCountOnlyLoads1To7AreOffered) {
  struct Case {
    const char* name;
    std::function<void(Tav&)> spoil;
    int count;
  };
  const Case cases[] = {
      {"no answer", [](Tav& t) { t.x_mute = true; }, -1},
      {"unsuitable answers", [](Tav& t) { t.loads = 3; t.sizes.assign(15, 3); }, 3},
      {"a count above 15", [](Tav& t) { t.loads = 200; t.sizes.assign(200, 200); }, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    Tav tav;
    s.wire(1, tav);
    s.key(2 * kSec, 'S');
    // The answers are spoiled after the start-up reading and before M closes the menu. The reading
    // at that close is therefore the one that fails, while the program has already started with
    // good values.
    s.at_poll(2300 * kMs, [&] { c.spoil(tav); });
    s.key(2500 * kMs, 'M');
    // The unsuitable count is stored just as it was read, -1 when there was no answer. The limit
    // to seven loads therefore has to come from the editor, not from this variable.
    s.at_poll(2900 * kMs, [&] { EXPECT_EQ(tav::no_of_loads, c.count); });
    s.key(3 * kSec, 0, kUp - 0x100);
    s.at_poll(3700 * kMs, [&] {
      EXPECT_EQ(s.machine.video.cursor_y + 1, 11);
      EXPECT_TRUE(s.colours(73, 11, 5, LIGHTRED, RED));
    });
    int64_t t = 4 * kSec;
    // After Up the editor is on load 7. Eight times Down goes to load 1, on through 2 to 7 and
    // round to 1 again, so the wrap from 7 is passed twice and the cursor ends on row 5.
    for (int i = 0; i < 8; ++i) s.key(t += 700 * kMs, 0, kDown - 0x100);
    s.at_poll(t + 700 * kMs, [&] {
      EXPECT_EQ(s.machine.video.cursor_y + 1, 5);
      EXPECT_TRUE(s.colours(73, 5, 5, LIGHTRED, RED));
      for (int y = 12; y <= 19; ++y) EXPECT_TRUE(s.colours(73, y, 5, YELLOW, BLUE)) << y;
    });
    s.key(t + 1400 * kMs, tav::ESC);
    s.key(t + 2000 * kMs, tav::ESC);
    EXPECT_EQ(s.run({}), 0);
    std::vector<int> loads;
    for (const Tav::Write& w : tav.writes) loads.push_back(w.load);
    // One entry for each row left: load 1 by Up, then 7 and 1 to 7 by the eight Downs, and load 1
    // by ESC, ten in all. A number above 7 would mean the bad count was used.
    EXPECT_EQ(loads, (std::vector<int>{1, 7, 1, 2, 3, 4, 5, 6, 7, 1}));
  }
}

}  // namespace
