// The whole program in virtual time against a scripted or simulated
// controller: what the operator sees, what goes over the wire, and what
// is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "tests/app/scenario.h"

namespace {

using namespace scen;
using tav::BLACK, tav::BLUE, tav::GREEN, tav::RED, tav::WHITE, tav::YELLOW, tav::LIGHTGRAY, tav::LIGHTGREEN,
    tav::LIGHTCYAN, tav::LIGHTRED, tav::DARKGRAY;

// Screen cells hold code page 437 byte values, so glyphs are compared by number and not as UTF-8
// text. Text comparisons need the cast to char, as in std::string(2, char(kFull)).
constexpr uint8_t kFull = 0xDB;    // █
constexpr uint8_t kUpper = 0xDF;   // ▀
constexpr uint8_t kSquare = 0xFE;  // ■

// First and second rows of the activity line, by code.
const std::map<int, std::pair<std::string, std::string>> kActivity = {
    {1, {" Sending status report requests.  ", " Receiving & displaying data...   "}},
    {2, {" Sending requests for message and ", " status reports. Receiving both..."}},
    {4, {" Reprogramming load sizes in TAV. ", " Displaying actual TAV memory...  "}},
    {5, {" Reducing water. When this message", " disappears, output = user load..."}},
    {6, {" Requesting increased water force ", " if phase OK (uses \"ADJ KW\" mode)."}},
    {7, {" Edit the names of your managed   ", " loads. [ESC] to exit and save... "}},
    {8, {" Communications are down.         ", " Not receiving any data...        "}},
    {9, {" Requesting reduced water force.  ", " Will be ignored if no excess...  "}},
    {10, {" Requesting load setup. Watch lamp", " action after this message gone..."}},
};

::testing::AssertionResult shows_code(const Rig& s, int code) {
  // at() throws for a code that is not in the table, such as 3, so a new code needs its two rows
  // added there before it can be checked here.
  const auto& [first, second] = kActivity.at(code);
  // Both rows are compared over their full 34 columns, trailing blanks included, so leftovers of a
  // longer earlier message fail the check as well as wrong words do.
  if (s.text(1, 24, 34) != first || s.text(1, 25, 34) != second)
    return ::testing::AssertionFailure() << "activity line reads \"" << s.text(1, 24, 34) << "\" / \""
                                         << s.text(1, 25, 34) << "\", not code " << code;
  return ::testing::AssertionSuccess();
}

// Every place a lamp or value is drawn, as (column, row, width).
struct Field {
  // Column and row count from 1, as on the screen. A field is one row high and runs n cells to the
  // right from col.
  int col, row, n;
};
// Without the kW field the list covers 59 cells: 44 in the nine fixed fields and 15 load lamps,
// one for each row from 5 to 19. The kW field adds four more. It is optional because its text
// changes only with every 25th report, so a before-and-after comparison of lamps cannot count on
// it.
std::vector<Field> lamp_fields(bool with_kw = true) {
  std::vector<Field> f = {{23, 9, 6}, {13, 18, 18}, {15, 14, 2}, {29, 14, 2}, {6, 9, 10},
                          {14, 5, 2}, {30, 6, 1},   {30, 7, 1},  {29, 19, 2}};
  if (with_kw) f.push_back({5, 19, 4});
  for (int r = 5; r <= 19; ++r) f.push_back({42, r, 1});
  return f;
}

::testing::AssertionResult lamps_blank(const Rig& s) {
  // A blank lamp is a space on blue. The foreground colour is left out of the comparison because
  // it cannot be seen on a space. The first cell that differs ends the check and is named in the
  // failure.
  for (const Field& f : lamp_fields())
    for (int i = 0; i < f.n; ++i)
      if (s.cell(f.col + i, f.row).ch != ' ' || s.cell(f.col + i, f.row).bg != BLUE)
        return ::testing::AssertionFailure() << "lamp cell (" << f.col + i << "," << f.row << ") shows "
                                             << int(s.cell(f.col + i, f.row).ch);
  return ::testing::AssertionSuccess();
}

// Most significant bit first, in the order the screen shows it: 0x60 gives "01100000". The result
// is always eight characters, so it can be compared directly with raw_field.
std::string bits(uint8_t v) {
  std::string s;
  for (int b = 7; b >= 0; --b) s += (v >> b) & 1 ? '1' : '0';
  return s;
}
// Raw field of report byte k.
std::string raw_field(const Rig& s, int k) { return s.text(k < 4 ? 44 : 67, 22 + k % 4, 8); }

// Binary mode and stream iterators keep the NUL bytes that end the records of the names file. A
// file that cannot be opened yields an empty string, so a missing file shows up as a failed
// comparison.
std::string file_bytes(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------- no controller

TEST(Scenario, NoControllerShowsCode8FirstAndNoLampsAndSendsNoCommands) {
  Scenario s;
  FakeTav tav;
  tav.silent = true;
  s.wire(1, tav);
  // The hook gets the number of requests before this one, so n == 0 is the moment before any
  // report could have arrived and n == 1 comes just after the first request has timed out.
  tav.on_g = [&](int n) {
    if (n == 0) {
      EXPECT_EQ(s.text(1, 24, 34), std::string(34, ' ')) << "nothing drawn before the first poll";
    }
    if (n == 1) {
      EXPECT_TRUE(shows_code(s, 8));
      EXPECT_TRUE(s.colours(1, 24, 34, WHITE, RED, true));
      EXPECT_TRUE(s.colours(1, 25, 34, WHITE, RED, true));
    }
  };
  s.at_poll(3 * kSec, [&] {
    EXPECT_TRUE(shows_code(s, 8));
    EXPECT_TRUE(lamps_blank(s));
    // With not one report received there are no bits to keep, so the raw fields are blank here.
    // After a loss in mid-run they keep their last values instead.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(raw_field(s, k), std::string(8, ' ')) << k;
    for (int r = 5; r <= 19; ++r) EXPECT_EQ(s.text(73, r, 5), "     ") << r;
    EXPECT_EQ(s.text(5, 19, 4), "    ");
  });
  // B and u are pressed while communications are down. The wire check below accepts only c, X and
  // g, so a water command sent in this state, which would begin with T, fails the test.
  s.key(3 * kSec + 1, 'B');
  s.key(3 * kSec + 300 * kMs, 'u');
  s.key(5 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);

  const std::string wire = s.line[0]->sent_text();
  // Start-up asks for the load list first. Unanswered, it gives up after one c and one X and goes
  // on to status polling, where a live controller would be sent sixteen X.
  EXPECT_EQ(wire.substr(0, 3), "cXg");
  EXPECT_EQ(wire.find_first_not_of("cXg"), std::string::npos) << wire;
  // One receive timeout per request.
  std::vector<int64_t> g;
  for (const WireByte& w : s.line[0]->sent)
    if (w.b == 'g') g.push_back(w.t);
  // Even at the longest gap allowed below, roughly 175 ms, five seconds hold about 28 requests.
  // The floor of 20 makes sure the loop has enough gaps to judge.
  ASSERT_GT(g.size(), 20u);
  // Each stamp marks the end of a byte on the wire, so the distance between two g's is the receive
  // timeout plus the one character time that the next g takes to send.
  for (size_t i = 1; i < g.size(); ++i) {
    EXPECT_GT(g[i] - g[i - 1], 110 * kMs + kCharNs);
    EXPECT_LE(g[i] - g[i - 1], 165 * kMs + kCharNs);
  }
  EXPECT_TRUE(s.line[1]->sent.empty());
}

// ---------------------------------------------------------------- live controller

TEST(Scenario, LiveControllerDrawsEveryGroupTheSizesAndTheNames) {
  Scenario s;
  FakeTav tav;
  // The bytes stand in report order, which is also the order of the raw fields: the first four go
  // down the left column from row 22, the last four down the right one.
  tav.status = {0x60, 0x70, 0xA5, 0x08, 0x00, 0xCA, 100, 0x3C};
  tav.sizes = {50, 1, 0, 100, 255, 10, 20, 30, 40, 60, 70, 80, 90, 110, 120};
  s.wire(1, tav);
  s.at_poll(2 * kSec, [&] {
    EXPECT_TRUE(shows_code(s, 1));
    EXPECT_TRUE(s.colours(1, 24, 34, WHITE, GREEN));
    // Port A 0x60: UP.
    EXPECT_EQ(s.cell(23, 9).ch, kUpper);
    EXPECT_TRUE(s.colours(23, 9, 1, DARKGRAY, BLUE));
    EXPECT_TRUE(s.colours(28, 9, 1, LIGHTGREEN, BLUE));
    // Port B 0x70: ballast 7.
    EXPECT_TRUE(s.colours(13, 18, 7, LIGHTGREEN, BLUE));
    // The bar and its number share one field of 18 cells: 7 lit, 8 dark, then three columns for
    // the figure. Checking the dark part catches a bar drawn one step too long.
    EXPECT_TRUE(s.colours(20, 18, 8, DARKGRAY, BLUE));
    EXPECT_EQ(s.text(28, 18, 3), "  7");
    // ALARMS 0x08: overheat only.
    EXPECT_TRUE(s.colours(15, 14, 2, LIGHTRED, BLUE, true));
    EXPECT_TRUE(s.colours(29, 14, 2, DARKGRAY, BLUE));
    // SPI-HI 0x00: ADJ KW.
    EXPECT_TRUE(s.colours(30, 6, 1, DARKGRAY, BLUE));
    EXPECT_TRUE(s.colours(30, 7, 1, LIGHTGREEN, BLUE));
    // SPI-LO 0xCA: speed OK, phase not in, five loads on.
    EXPECT_TRUE(s.colours(6, 9, 2, DARKGRAY, BLUE));
    EXPECT_TRUE(s.colours(10, 9, 2, LIGHTGREEN, BLUE));
    EXPECT_TRUE(s.colours(14, 9, 2, DARKGRAY, BLUE));
    EXPECT_EQ(s.text(14, 5, 2), std::string(2, char(kFull)));
    EXPECT_TRUE(s.colours(14, 5, 2, LIGHTRED, BLUE));
    // Load n has its lamp on row n + 4, so rows 5 to 9 are loads 1 to 5. The square is drawn for
    // unlit loads too, and only its colour tells the two states apart.
    for (int r = 5; r <= 19; ++r) {
      EXPECT_EQ(s.cell(42, r).ch, kSquare);
      EXPECT_TRUE(s.colours(42, r, 1, r <= 9 ? LIGHTGREEN : DARKGRAY, BLUE)) << r;
    }
    // A/D #1 100: damping 20.
    EXPECT_EQ(s.text(29, 19, 2), "20");
    EXPECT_TRUE(s.colours(29, 19, 2, LIGHTCYAN, BLUE));
    // Every byte as bits, yellow on black.
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(raw_field(s, k), bits(tav.status[size_t(k)])) << k;
      EXPECT_TRUE(s.colours(k < 4 ? 44 : 67, 22 + k % 4, 8, YELLOW, BLACK)) << k;
    }
    // Sizes at step 20 and overhead 1.6755, yellow on blue.
    const char* sizes[15] = {" 600W", "  10W", "     ", "1190W", "3040W", " 120W", " 240W", " 360W",
                             " 480W", " 720W", " 840W", " 950W", "1070W", "1310W", "1430W"};
    // A size is the raw value times 20 / 1.6755, about 11.94, rounded to the nearest 10 W. So 50
    // gives 596.8 and shows 600W, 1 gives 11.9 and shows 10W, and 255 gives 3043.9 and shows
    // 3040W. A raw value of 0 leaves the field blank and does not print 0W.
    for (int i = 0; i < 15; ++i) {
      EXPECT_EQ(s.text(73, 5 + i, 5), sizes[i]) << i;
      EXPECT_TRUE(s.colours(73, 5 + i, 5, YELLOW, BLUE)) << i;
    }
    EXPECT_EQ(s.text(39, 3, 39), "Managed Loads: Names and Sizes in Watts");
    // Each name row is read in two pieces because the load's lamp sits in column 42, between the
    // number and the name.
    EXPECT_EQ(s.text(39, 14, 3), "10 ");
    EXPECT_EQ(s.text(43, 14, 29), " " + std::string(28, '_'));
    // The next report changes two groups only.
    tav.status[0] = 0x20;
    // The damping figure falls from two digits to one. Expecting " 0" below proves that the old
    // tens digit is overwritten and not left standing.
    tav.status[6] = 4;
  });
  s.at_poll(3 * kSec, [&] {
    EXPECT_TRUE(s.colours(23, 9, 1, LIGHTGREEN, BLUE));
    EXPECT_TRUE(s.colours(28, 9, 1, DARKGRAY, BLUE));
    EXPECT_EQ(s.text(29, 19, 2), " 0");
    EXPECT_EQ(raw_field(s, 0), "00100000");
    EXPECT_TRUE(shows_code(s, 1));
  });
  s.key(4 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);

  // The names file was made from the template's rows.
  std::string expect;
  // A record is 34 bytes: a two-digit number, three spaces, 28 underscores and a NUL. Fifteen of
  // them make 510 bytes.
  for (int i = 1; i <= 15; ++i) {
    char num[12];
    snprintf(num, sizeof num, "%2d", i);
    // The terminator is appended as a char. Written as the string literal "\0" it would count as
    // empty and add nothing, and the expected image would come out 15 bytes short.
    expect += std::string(num) + "   " + std::string(28, '_') + '\0';
  }
  EXPECT_EQ(file_bytes("MGMTLABL.DAT"), expect);
}

TEST(Scenario, NamesComeFromAnExistingFile) {
  Scenario s;
  FakeTav tav;
  s.wire(1, tav);
  // Fifteen records of 34 bytes, zeroed first so that the last byte of each record is already its
  // terminator. The loop replaces only the 33 bytes before it.
  std::string image(510, '\0');
  for (int i = 0; i < 15; ++i) {
    std::string rec = " " + std::string(1, char('a' + i)) + "   Pump house " + std::string(1, char('A' + i));
    rec.resize(33, ' ');
    image.replace(size_t(34 * i), 33, rec);
  }
  image[33] = 'Z';      // a missing terminator must not run into the next record
  image[34 * 3] = 0;    // a record with nothing in it leaves the template's row
  {
    std::ofstream f("MGMTLABL.DAT", std::ios::binary);
    f << image;
  }
  s.at_poll(1 * kSec, [&] {
    // Column 42 holds the load's lamp.
    EXPECT_EQ(s.text(39, 5, 3), image.substr(0, 3));
    // Offset 4 of a record lands in column 43, so these 29 characters are offsets 4 to 32 and end
    // in column 71. Offset 3 falls under the lamp and is skipped.
    EXPECT_EQ(s.text(43, 5, 29), image.substr(4, 29));
    // Column 72 is where the 'Z' put in place of the first terminator would land. It still shows
    // the template's underscore, so drawing stops after 33 characters whether or not a NUL
    // follows.
    EXPECT_EQ(s.text(72, 5, 1), "_");
    // Record 3 counted from 0 belongs to load 4 on row 8. Its first byte is NUL, so the number and
    // the underscores seen here are the template's.
    EXPECT_EQ(s.text(39, 8, 3), " 4 ");
    EXPECT_EQ(s.text(43, 8, 29), " " + std::string(28, '_'));
    EXPECT_EQ(s.text(43, 19, 20), image.substr(34 * 14 + 4, 20));
  });
  s.key(2 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(file_bytes("MGMTLABL.DAT"), image) << "start-up leaves an existing file alone";
}

TEST(Scenario, KwAverageIsWrittenEvery25Reports) {
  Scenario s;
  FakeTav tav;
  tav.config[3] = 255;
  s.wire(1, tav);
  tav.on_g = [&](int n) {
    // n reports are on the screen; this one's byte 1 is chosen here.
    tav.status[1] = n < 5 ? 0xFF : 0x07;  // 63.24 kW, or 0.0 (bits 2-0 do not count)
    if (n < 25) {
      EXPECT_EQ(s.text(5, 19, 4), "    ") << n;
    }
    if (n == 25) {
      EXPECT_EQ(s.text(5, 19, 4), "12.6") << "(5 * 63.24 + 20 * 0) / 25";
      EXPECT_TRUE(s.colours(5, 19, 4, LIGHTCYAN, BLUE));
    }
    // One report short of the second block the old figure must still stand, so the field is
    // neither cleared nor updated in between.
    if (n == 49) {
      EXPECT_EQ(s.text(5, 19, 4), "12.6");
    }
    if (n == 50) {
      // The second block holds only zeros. A sum carried over from the first block would give
      // 316.2 / 50, or 6.3, so 0.0 shows that each average starts afresh.
      EXPECT_EQ(s.text(5, 19, 4), " 0.0");
      // ESC is pushed from inside the hook because the end of this test depends on the number of
      // reports and not on a time. The program still sends the request in hand, the 51st, which is
      // what the count after the run expects.
      s.machine.keyboard.push({27, 1});
    }
  };
  EXPECT_EQ(s.run({}), 0);
  EXPECT_GE(tav.g_count, 51);
}

TEST(Scenario, SevenLoadControllerLeavesRows12To19Alone) {
  Scenario s;
  FakeTav tav;
  tav.loads = 7;
  s.wire(1, tav);
  s.at_poll(2 * kSec, [&] {
    for (int r = 5; r <= 11; ++r) EXPECT_EQ(s.text(73, r, 5), " 600W") << r;
    for (int r = 12; r <= 19; ++r) {
      EXPECT_EQ(s.text(73, r, 5), "     ") << r;
      EXPECT_TRUE(s.colours(73, r, 5, YELLOW, BLUE)) << r;
      // Column 78 is the frame line just right of the five-column size field. It must survive on
      // the rows that have no load, where a blank drawn one cell too wide would erase it.
      EXPECT_EQ(s.cell(78, r).ch, 0xB3) << r;
    }
  });
  s.key(3 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(tav::no_of_loads, 7);
}

// ---------------------------------------------------------------- loss and return

TEST(Scenario, LossBlanksTheLampsAndReturnRedrawsThemAndRereadsTheSizes) {
  Scenario s;
  FakeTav tav;
  tav.status = {0x60, 0x70, 0xA5, 0x18, 0x80, 0xCA, 100, 0x3C};
  s.wire(1, tav);
  // Characters and colours are both kept, so the comparison after the return also notices a lamp
  // redrawn with the right glyph in the wrong colour.
  std::vector<pc::Cell> live;
  size_t sent_at_return = 0;
  s.at_poll(2 * kSec, [&] {
    for (const Field& f : lamp_fields(false))
      for (int i = 0; i < f.n; ++i) live.push_back(s.cell(f.col + i, f.row));
    tav.silent = true;
  });
  s.at_poll(3 * kSec, [&] {
    EXPECT_TRUE(shows_code(s, 8));
    EXPECT_TRUE(lamps_blank(s));
    // A loss with no reply at all keeps the last raw bits on screen while the lamps go blank. A
    // reply cut part way treats the raw fields differently.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(raw_field(s, k), bits(tav.status[size_t(k)])) << "kept: " << k;
    EXPECT_EQ(s.text(73, 5, 5), " 600W");
    // The sizes change while the controller is silent and the status report does not. New figures
    // after the return can therefore come only from a second reading of the load list.
    tav.sizes.assign(15, 100);
    tav.silent = false;
    // The position in the sent bytes is noted before the next request goes out, so the text cut
    // from here on begins with the first g that gets an answer.
    sent_at_return = s.line[0]->sent.size();
  });
  s.at_poll(4 * kSec, [&] {
    EXPECT_TRUE(shows_code(s, 1));
    std::vector<pc::Cell> now;
    for (const Field& f : lamp_fields(false))
      for (int i = 0; i < f.n; ++i) now.push_back(s.cell(f.col + i, f.row));
    // The same report as before the loss: everything is drawn again anyway.
    EXPECT_TRUE(now == live);
    for (int r = 5; r <= 19; ++r) EXPECT_EQ(s.text(73, r, 5), "1190W") << r;
    const std::string after = s.line[0]->sent_text().substr(sent_at_return);
    // The first answered g is followed by c and sixteen X before anything else: the load list is
    // read again straight after communications return.
    EXPECT_EQ(after.substr(0, 18), "gc" + std::string(16, 'X'));
  });
  s.key(5 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);
  // Counts the cells from lamp_fields(false): 6 + 18 + 2 + 2 + 10 + 2 + 1 + 1 + 2 + 15. It also
  // proves that the first callback ran, since two empty vectors would compare equal.
  ASSERT_EQ(live.size(), 59u);
}

struct ResumeCase {
  int code;     // shown when communications go
  int resumed;  // shown when they come back
};

TEST(Scenario, TheCodeShownIsResumedAfterALossExceptTheWaterMessages) {
  for (const ResumeCase& c : {ResumeCase{1, 1}, ResumeCase{5, 1}, ResumeCase{6, 1}, ResumeCase{9, 1},
                              ResumeCase{10, 10}, ResumeCase{2, 2}, ResumeCase{4, 4}, ResumeCase{7, 7}}) {
    SCOPED_TRACE(c.code);
    Scenario s;
    FakeTav tav;
    s.wire(1, tav);
    // A code set as its key or dialog would set it.
    s.at_poll(2 * kSec, [&] {
      // comm_disp is the code to show and seconds the calendar second from which a timed message
      // is counted. They must be set together, or a timed code such as 10 would be measured from
      // an old start and could retire too early.
      tav::comm_disp = c.code;
      tav::seconds = tav::time(nullptr);
    });
    s.at_poll(2500 * kMs, [&] {
      EXPECT_TRUE(shows_code(s, c.code));
      tav.silent = true;
    });
    s.at_poll(3500 * kMs, [&] {
      EXPECT_TRUE(shows_code(s, 8));
      // While code 8 is showing, resume_disp holds what to go back to. The water codes 5, 6 and 9
      // are already replaced by 1 at this point, so the choice is made at the loss and not at the
      // return.
      EXPECT_EQ(tav::resume_disp, c.resumed);
      tav.silent = false;
    });
    s.at_poll(4500 * kMs, [&] {
      EXPECT_EQ(tav::comm_disp, c.resumed);
      EXPECT_TRUE(shows_code(s, c.resumed));
    });
    // Code 10 was set at 2 s and is still up at 4.5 s. At 7 s more than three seconds have passed,
    // so the loss in between has not kept it from retiring.
    if (c.code == 10)  // then retired like any timed message
      s.at_poll(7 * kSec, [&] { EXPECT_TRUE(shows_code(s, 1)); });
    s.key(8 * kSec, tav::ESC);
    EXPECT_EQ(s.run({}), 0);
  }
}

TEST(Scenario, AReplyCutAfterKBytesDrawsThoseThenGoesDown) {
  // The two reports differ in all eight bytes, so every raw field tells whether it shows the old
  // report, the new one or nothing.
  const std::array<uint8_t, 8> before{0x20, 0xF0, 0x0F, 0x18, 0x80, 0xCA, 100, 0x3C};
  const std::array<uint8_t, 8> after{0x60, 0x70, 0xA5, 0x08, 0x00, 0x4A, 200, 0xC3};
  for (int k : {1, 3, 5, 7}) {
    SCOPED_TRACE(k);
    Scenario s;
    FakeTav tav;
    tav.status = before;
    s.wire(1, tav);
    s.at_poll(2 * kSec, [&] {
      EXPECT_TRUE(shows_code(s, 1));
      tav.status = after;
      tav.cut = k;
    });
    s.at_poll(2500 * kMs, [&] {
      EXPECT_TRUE(shows_code(s, 8));
      EXPECT_TRUE(s.colours(1, 24, 34, WHITE, RED, true));
      EXPECT_TRUE(lamps_blank(s));
      for (int i = 0; i < 8; ++i) {
        // Bytes that arrived show their new bits, the first missing one keeps its old bits and the
        // ones after it are blank. With k = 3, fields 0 to 2 show 0x60, 0x70 and 0xA5, field 3
        // still shows the old 0x18, and fields 4 to 7 are empty.
        const std::string want = i < k ? bits(after[size_t(i)]) : i == k ? bits(before[size_t(i)]) : "        ";
        EXPECT_EQ(raw_field(s, i), want) << "byte " << i;
      }
    });
    s.key(3 * kSec, tav::ESC);
    EXPECT_EQ(s.run({}), 0);
  }
}

// ---------------------------------------------------------------- stray bytes

struct StrayCase {
  int at;              // where in the reply the extra byte goes (8: after the last)
  int64_t turnaround;  // from the end of 'g' to the start of the reply
};

// One reply with a ninth byte: whatever is left of it arrives while the
// next request goes out. Only the report it came in may be wrong; every
// later one is the controller's, byte for byte, and the screen shows it.
// The controller answering as early as it can must never lose a byte to
// the flush that drops the stray.
TEST(Scenario, AStrayByteInAReplyShiftsNoLaterReport) {
  const std::array<uint8_t, 8> status{0x20, 0x70, 0xA5, 0x08, 0x80, 0xEA, 100, 0x3C};
  for (const StrayCase& c : {StrayCase{8, 0}, StrayCase{3, 0}, StrayCase{8, 3 * kMs}, StrayCase{0, 3 * kMs}}) {
    SCOPED_TRACE(::testing::Message() << "extra byte at " << c.at << ", turnaround " << c.turnaround);
    Scenario s;
    FakeTav tav;
    tav.status = status;
    constexpr int kNoisy = 6;  // the request whose reply has nine bytes
    s.line[0]->turnaround = c.turnaround;
    // Wraps the fake controller so that one reply can be altered. The controller must be called
    // first, because that call brings g_count up to the present request.
    s.line[0]->respond = [&](uint8_t b, int64_t t) {
      std::vector<uint8_t> r = tav(b, t);
      // With at = 8 the insert position is end(), which appends the byte. The value 0x99 occurs
      // nowhere in the status, so a shifted report cannot pass for a right one. With at = 3 the
      // program takes 20 70 A5 99 08 80 EA 64, and 3C is left over.
      if (b == 'g' && tav.g_count == kNoisy) r.insert(r.begin() + c.at, 0x99);
      return r;
    };
    int polls = 0, wrong = 0, down = 0;
    int64_t last = 0, longest = 0;
    s.every_poll = [&] {
      // The report of the request before this one is decoded by now.
      ++polls;
      if (polls > 1) longest = std::max(longest, s.machine.now() - last);
      last = s.machine.now();
      if (polls < 2) return;
      down += tav::comm_disp == 8;
      const bool ok = std::equal(status.begin(), status.end(), tav::StatBuff);
      // The callback runs before its own request goes out, so poll 7 sees the report of request 6.
      // With the extra byte at the end, the first eight bytes are right and the noisy report is
      // held to the same standard as the others.
      if (polls - 1 == kNoisy && c.at < 8) {
        EXPECT_FALSE(ok) << "the noisy reply itself is taken as it came";
        return;
      }
      wrong += !ok;
    };
    s.at_poll(2 * kSec, [&] {
      EXPECT_TRUE(shows_code(s, 1));
      for (int k = 0; k < 8; ++k) EXPECT_EQ(raw_field(s, k), bits(status[size_t(k)])) << k;
      for (int r = 5; r <= 19; ++r)
        EXPECT_EQ(s.cell(42, r).fg, r - 4 <= 5 ? LIGHTGREEN : DARKGRAY) << "load lamp " << r - 4;
      EXPECT_EQ(s.cell(23, 9).fg, LIGHTGREEN) << "DOWN";
      EXPECT_EQ(s.cell(14, 5).fg, DARKGRAY) << "PHASE in phase";
    });
    s.key(2500 * kMs, tav::ESC);
    EXPECT_EQ(s.run({}), 0);
    EXPECT_EQ(wrong, 0) << "reports shifted after the stray byte";
    EXPECT_EQ(down, 0) << "a complete reply was cut";
    // Back to back: 'g', the turnaround, 8 bytes, and no wait besides.
    EXPECT_LE(longest, 9 * kCharNs + c.turnaround + kMs / 1000);
    EXPECT_GT(polls, 20);
  }
}

// Against the simulator's noise, one extra byte in some replies (and in
// its answers to the load list's requests): every report is the first 8
// bytes that arrived after its request had completely left.
TEST(Scenario, SimulatorNoiseNeverShiftsTheReports) {
  Scenario s;
  sim::Options o;
  o.faults.noise_per_mille = 50;
  s.wire_sim(1, o);
  TestLine& line = *s.line[0];
  int polls = 0, wrong = 0, strays = 0, down = 0;
  s.every_poll = [&] {
    // The request before this one and what came after it.
    auto g = std::find_if(line.sent.rbegin(), line.sent.rend(), [](const WireByte& w) { return w.b == 'g'; });
    // The search runs backwards to find the latest g, since load list requests may follow it. At
    // the first poll no g has been sent yet and there is nothing to judge.
    if (g != line.sent.rend()) {
      std::vector<uint8_t> fresh;
      for (const WireByte& w : line.received) {
        // A byte counts as part of the reply only if it arrived after the g had fully left.
        // Earlier ones are strays, counted from the third callback on, because polls still holds
        // the number of callbacks before this one.
        if (w.t > g->t) fresh.push_back(w.b);
        else strays += polls > 1;
      }
      down += tav::comm_disp == 8;
      // The size is tested first, since begin() + 8 is valid only when at least eight bytes came.
      // A short reply counts as a wrong report.
      wrong += fresh.size() < 8 || !std::equal(fresh.begin(), fresh.begin() + 8, tav::StatBuff);
    }
    ++polls;
    // Clearing both records limits the next callback to one polling interval, so a byte is never
    // judged against a later request.
    line.sent.clear();
    line.received.clear();
  };
  s.key(60 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);
  // Guards the two zero counts below: they mean something only if noise did arrive ahead of
  // requests during the run.
  EXPECT_GT(strays, 5) << "the noise came, in " << polls << " polls";
  EXPECT_EQ(wrong, 0) << "of " << polls << " reports";
  EXPECT_EQ(down, 0);
}

// A loaded host wakes late, the request's end and the reply's first bytes
// noticed together: every report is still whole and the activity line
// never shows communications down.
TEST(Scenario, AHostWakingLateShowsNoCommunicationsDown) {
  const std::array<uint8_t, 8> status{0x20, 0x70, 0xA5, 0x08, 0x80, 0xEA, 100, 0x3C};
  // One character takes about 9.2 ms, so the delays are shorter than one character, longer than
  // one, and longer than three. In the last case several reply bytes may be waiting by the time
  // the program looks.
  for (int64_t late : {5 * kMs, 13 * kMs, 30 * kMs}) {
    SCOPED_TRACE(late);
    Scenario s;
    s.clock.oversleep = late;
    FakeTav tav;
    tav.status = status;
    s.wire(1, tav);
    int polls = 0, wrong = 0, down = 0;
    s.every_poll = [&] {
      // The first two polls belong to start-up and are not judged. After them each report must be
      // whole and code 8 must not be set.
      if (++polls < 3) return;
      down += tav::comm_disp == 8;
      wrong += !std::equal(status.begin(), status.end(), tav::StatBuff);
    };
    s.at_poll(4 * kSec, [&] { EXPECT_TRUE(shows_code(s, 1)); });
    s.key(4500 * kMs, tav::ESC);
    EXPECT_EQ(s.run({}), 0);
    EXPECT_GT(polls, 20);
    EXPECT_EQ(down, 0) << "of " << polls << " polls";
    EXPECT_EQ(wrong, 0);
  }
}

// ---------------------------------------------------------------- B and U

// The activity code seen at each status request, with the calendar second.
struct Seen {
  long wall;
  int code;
};

TEST(Scenario, WaterRequestsSendTwoBytesAndRetireAfterMoreThanThreeSeconds) {
  struct Case {
    uint8_t key;
    char second;
    int code;
  };
  // Either case of a letter sends the capital, and the two requests differ only in the second byte
  // and in the code they show.
  for (const Case& c : {Case{'B', 'B', 9}, Case{'b', 'B', 9}, Case{'U', 'U', 6}, Case{'u', 'U', 6}}) {
    SCOPED_TRACE(c.key);
    Scenario s;
    FakeTav tav;  // throttle idle (0x40): a less-water request stays at 9
    s.wire(1, tav);
    std::vector<Seen> seen;
    long pressed = 0;
    s.key(2 * kSec, c.key);
    s.every_poll = [&] {
      if (s.machine.now() < 2 * kSec) return;
      // At the first poll after the key the program has already set the new code and its start
      // second, but the screen still shows the old text. Zero serves as "not pressed yet", which
      // works because a calendar second is never 0 here.
      if (!pressed) {
        pressed = tav::seconds;
        EXPECT_TRUE(shows_code(s, 1)) << "the new code shows from the next poll on";
        EXPECT_EQ(tav::comm_disp, c.code);
      }
      seen.push_back({tav::time(nullptr), tav::comm_disp});
    };
    s.at_poll(2200 * kMs, [&] {
      EXPECT_TRUE(shows_code(s, c.code));
      EXPECT_TRUE(s.colours(1, 24, 34, WHITE, LIGHTGRAY));
    });
    s.key(8 * kSec, tav::ESC);
    EXPECT_EQ(s.run({}), 0);

    const std::string wire = s.line[0]->sent_text();
    EXPECT_EQ(s.line[0]->count_sent('T'), 1);
    const size_t t = wire.find('T');
    ASSERT_NE(t, std::string::npos);
    // The command stands between two status requests: "gTBg" for B. A read after the command would
    // not alter this text, so the time stamps are checked as well.
    EXPECT_EQ(wire.substr(t - 1, 4), std::string("gT") + c.second + "g") << "no reply is read";
    // Positions in the text and in the sent list are the same. End stamps exactly one character
    // apart mean that the g began the moment the command's second byte had left, with no wait for
    // a reply.
    EXPECT_EQ(s.line[0]->sent[t + 2].t - s.line[0]->sent[t + 1].t, kCharNs);

    ASSERT_GT(pressed, 0);
    bool retired = false;
    // Time is counted in whole seconds. With a press in second 100, the code must hold through 103
    // and be gone from 105 on. Second 104 is left open, because a poll in it may see either code.
    for (const Seen& v : seen) {
      if (v.wall <= pressed + 3) {
        EXPECT_EQ(v.code, c.code) << "at " << v.wall - pressed << " s";
      }
      if (v.wall >= pressed + 5) {
        EXPECT_EQ(v.code, 1) << "at " << v.wall - pressed << " s";
      }
      retired |= v.code == 1;
    }
    EXPECT_TRUE(retired);
  }
}

TEST(Scenario, LessWaterBecomesReducingWhileTheControllerReduces) {
  Scenario s;
  FakeTav tav;
  s.wire(1, tav);
  s.key(2 * kSec, 'B');
  s.at_poll(2200 * kMs, [&] {
    EXPECT_TRUE(shows_code(s, 9));
    // Takes effect with the next report. The controller now signals that it is reducing, which
    // turns the request message into the reducing one.
    tav.status[0] = 0x20;  // DOWN
  });
  s.at_poll(2600 * kMs, [&] {
    EXPECT_TRUE(shows_code(s, 5));
    EXPECT_TRUE(s.colours(1, 24, 34, WHITE, BLUE));
    tav.status[0] = 0x00;
  });
  // Only one second has passed since the key, well inside the three seconds, so the return to code
  // 1 comes from the status bit clearing and not from the timer.
  s.at_poll(3 * kSec, [&] { EXPECT_TRUE(shows_code(s, 1)); });
  s.key(4 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);
}

TEST(Scenario, ASecondPressRestartsTheThreeSeconds) {
  Scenario s;
  FakeTav tav;
  s.wire(1, tav);
  s.key(2 * kSec, 'B');
  s.key(4 * kSec, 'B');
  long second_press = 0;
  // The program's own start second is read back after the second press, so the later check is tied
  // to the clock the program itself uses.
  s.at_poll(4200 * kMs, [&] { second_press = tav::seconds; });
  s.at_poll(7500 * kMs, [&] {
    // Confirms the premise of the next check: 3.5 s after the second press must still fall within
    // three calendar seconds of it. The first press is 5.5 s old by then, so without a restart the
    // message would be gone.
    EXPECT_LE(tav::time(nullptr), second_press + 3);
    EXPECT_TRUE(shows_code(s, 9));
  });
  s.at_poll(9500 * kMs, [&] { EXPECT_TRUE(shows_code(s, 1)); });
  s.key(10 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(s.line[0]->count_sent('T'), 2);
}

TEST(Scenario, KeysWithoutACommandDoNothing) {
  Scenario s;
  FakeTav tav;
  s.wire(1, tav);
  // Extended keys whose scan codes are the letters' and ESC's: 'B' 0x30->0x42, ESC 0x1B.
  int64_t t = 2 * kSec;
  // A character of 0 marks an extended key, whose meaning is in the scan code. A program that
  // looked at the scan code alone would take 0x42 for 'B' and 0x1B for ESC. The presses run on
  // through t, 100 ms apart from 2.1 s, and the plain keys below continue the series.
  for (uint8_t scan : {0x42, 0x62, 0x55, 0x1B, 0x30, 0x16, 0x01})
    s.key(t += 100 * kMs, 0, scan);
  for (uint8_t ch : {'x', ' ', '\r'})
    s.key(t += 100 * kMs, ch);
  s.at_poll(t + 300 * kMs, [&] { EXPECT_TRUE(shows_code(s, 1)); });
  s.key(t + 500 * kMs, tav::ESC);
  EXPECT_EQ(s.run({}), 0);
  EXPECT_GT(s.machine.now(), t) << "no key before the last ended the program";
  const std::string wire = s.line[0]->sent_text();
  // A water command would put a T on the wire, so finding only c, X and g shows that none of the
  // ten presses was taken for one.
  EXPECT_EQ(wire.find_first_not_of("cXg"), std::string::npos) << wire;
}

// ---------------------------------------------------------------- ESC

TEST(Scenario, EscapeLeavesMachineAndScreenAsFound) {
  Scenario s;
  FakeTav tav;
  s.wire(1, tav);
  // Divisor 12 is 9600 bit/s and 0x03 is eight data bits with one stop bit, unlike the 1200 8N2
  // used while running. With the same settings before and during the run, a port left unrestored
  // would go unnoticed.
  s.setups[0].power_on.divisor = 12;
  s.setups[0].power_on.lcr = 0x03;
  s.setups[0].power_on.mcr = 0x01;
  // Must be taken before run(), after the port has its power-on values, so that it describes the
  // machine as the program finds it.
  const MachineSnapshot before = s.snapshot();
  s.at_poll(1 * kSec, [&] {
    EXPECT_EQ(s.machine.video.cursor_shape, 0);
    EXPECT_TRUE(s.uart(1)->format().is_1200_8n2());
  });
  s.key(2 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(s.signal, 0);
  EXPECT_EQ(s.machine.video.cursor_shape, 2);
  for (int r = 1; r <= 25; ++r) EXPECT_EQ(s.text(1, r, 80), std::string(80, ' ')) << r;
  EXPECT_EQ(s.snapshot(), before);
  EXPECT_FALSE(tav::a2d_open);
  // Covers every byte sent, the first and last included: none may leave before the format is set
  // or after it has been put back.
  for (const WireByte& w : s.line[0]->sent) ASSERT_TRUE(w.fmt.is_1200_8n2());
}

// ---------------------------------------------------------------- command line

TEST(Scenario, TheFirstArgumentPicksThePort) {
  struct Case {
    std::vector<std::string> args;
    int com;
  };
  // Only the first argument counts. So "PORT 2" stays on port 1, and the question mark in {"1",
  // "2?"} does not bring up the usage text. A 2 anywhere in the word is enough, as in 65498254,
  // while 95677 has none.
  const Case cases[] = {
      {{}, 1},          {{"PORT", "2"}, 1},   {{"PORT2"}, 2}, {{"COM2"}, 2}, {{"65498254"}, 2}, {{"95677"}, 1},
      {{"HAPPYBIRTHDAY2", "YOU"}, 2}, {{"1", "2?"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.args.empty() ? "(none)" : c.args[0]) << " -> COM" << c.com);
    Scenario s;
    FakeTav one, two;
    s.wire(1, one);
    s.wire(2, two);
    s.key(1 * kSec, tav::ESC);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(s.run(c.args), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    TestLine* used = s.line[c.com - 1];
    // Picks the line that is not in use: for COM1 the index is 1, for COM2 it is 0.
    TestLine* other = s.line[2 - c.com];
    EXPECT_GT(used->count_sent('g'), 3);
    EXPECT_TRUE(other->sent.empty());
    EXPECT_EQ(other->opens, 0) << "the other port is never touched";
    EXPECT_EQ(tav::comms, c.com);
  }
}

const char kUsage[] =
    "\nTAVMON - Personal Computer Interface to the TAV small Hydro Controller\n\n"
    "Usage: TAVMON [2|?]\n\n"
    "This program is designed to send information to, and receive and display\n"
    "information from, any Halvane TAV small hydroelectric system\n"
    "controller. It communicates with the TAV through either serial port 1 or\n"
    "serial port 2 on the PC.\n\n"
    "  -To communicate via serial port 1, start the program by typing TAVMON\n"
    "  -To communicate via serial port 2, start the program by typing TAVMON 2\n"
    "   or TAVMON COM2 or anything else with a 2 somewhere in the second word.\n\n"
    "Examples:\n"
    "   TAVMON PORT2 will set to port 2.\n"
    "   TAVMON PORT 2 will set to port 1 because there's no 2 in the SECOND word.\n"
    "   TAVMON 95677 will set to port 1.\n"
    "   TAVMON 65498254 will set to port 2.\n"
    "   TAVMON HAPPYBIRTHDAY2 YOU will set to port 2.\n"
    "   TAVMON ? displays this message and exits.\n"
    "   TAVMON WHAT??? displays this message and exits.\n";

TEST(Scenario, AQuestionMarkPrintsTheUsageWithoutTouchingThePort) {
  // Three of these words hold a 2 as well as a question mark. The question mark wins wherever it
  // stands, so no port is chosen.
  for (const char* arg : {"?", "WHAT???", "2?", "?2", "COM2?"}) {
    SCOPED_TRACE(arg);
    Scenario s;
    FakeTav one, two;
    s.wire(1, one);
    s.wire(2, two);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(s.run({arg}), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), kUsage);
    EXPECT_EQ(s.line[0]->opens + s.line[1]->opens, 0);
    // These are the timer tick hook and the interrupts of COM2 (0x0B) and COM1 (0x0C). They still
    // point at the BIOS handlers, so the usage path ends before anything is installed.
    EXPECT_EQ(s.machine.getvect(0x1C), pc::bios_user_tick_isr);
    EXPECT_EQ(s.machine.getvect(0x0B), pc::bios_irq_isr);
    EXPECT_EQ(s.machine.getvect(0x0C), pc::bios_irq_isr);
    EXPECT_EQ(s.machine.video.cursor_shape, 2);
    EXPECT_EQ(s.machine.now(), 0) << "ends without waiting";
    EXPECT_FALSE(std::filesystem::exists("MGMTLABL.DAT"));
  }
}

// ---------------------------------------------------------------- the line

// As through a serial server: each reply reaches the PC in one piece.
TEST(Scenario, AReplyHandedOverInOnePieceIsAnsweredByTheNextRequestAtOnce) {
  Scenario s;
  FakeTav tav;
  s.wire(1, tav);
  s.line[0]->bursts = true;
  s.key(12 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);

  const TestLine& l = *s.line[0];
  int polls = 0;
  int64_t worst = 0;
  size_t r = 0;
  // Walks the sent and received bytes together. Both lists are in time order, so r only moves
  // forward and ends on the last byte that had arrived when the request began.
  for (const WireByte& w : l.sent) {
    const int64_t start = w.t - kCharNs;
    // Stamps mark the end of a byte, so one character time is taken off to get the start. Requests
    // in the first two seconds are left out, which leaves a window of exactly ten seconds for the
    // rate below.
    if (w.b != 'g' || start < 2 * kSec || start >= 12 * kSec) continue;
    ++polls;
    while (r + 1 < l.received.size() && l.received[r + 1].t <= start) ++r;
    worst = std::max(worst, start - l.received[r].t);
  }
  EXPECT_LT(worst, kMs) << "from the reply's arrival to the next request";
  // The ideal cycle is one request byte, eight reply bytes and the turnaround. Nine characters
  // take about 82.5 ms, so ten seconds hold at most some 121 polls, fewer with a turnaround, and
  // 99 percent of the ideal must be reached.
  EXPECT_GE(polls, int(0.99 * 10 * kSec / (9 * kCharNs + l.turnaround)));
}

// A far end that pours out bytes unasked for ten seconds, handed over in
// big pieces: once it stops, the next report is the controller's own.
// The controller answers nothing meanwhile: answers queued behind the
// flood would come while later requests go out, and what comes before a
// request has left is no answer to it.
TEST(Scenario, AFloodIsGoneWithTheMainLoopsFlushOnceItStops) {
  Scenario s;
  FakeTav tav;
  tav.status = {0x60, 0x70, 0xA5, 0x18, 0x80, 0xCA, 100, 0x3C};
  s.wire(1, tav);
  // Two hundred bursts of 2048 bytes, 409,600 in all, where the line at 1200 bit/s would carry
  // only about 109 bytes a second. The last burst comes 50 ms before the controller answers again.
  for (int64_t t = 2 * kSec; t < 12 * kSec; t += 50 * kMs) s.line[0]->burst_at(t, std::vector<uint8_t>(2048, 0xFF));
  s.at(2 * kSec, [&] { tav.silent = true; });
  s.at(12 * kSec, [&] { tav.silent = false; });
  s.at_poll(12 * kSec + 200 * kMs, [&] {
    EXPECT_TRUE(shows_code(s, 1));
    for (int k = 0; k < 8; ++k) {
      EXPECT_EQ(tav::StatBuff[k], tav.status[size_t(k)]) << k;
      EXPECT_EQ(raw_field(s, k), bits(tav.status[size_t(k)])) << k;
    }
    // An empty receive queue shows that the flood was dropped as a whole and is not being worked
    // off report by report.
    EXPECT_EQ(s.uart(1)->rx_queued(), 0u);
  });
  s.key(13 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);
}

// ---------------------------------------------------------------- the simulator

TEST(Scenario, AgainstTheSimulatedController) {
  for (int loads : {15, 7}) {
    SCOPED_TRACE(loads);
    Scenario s;
    sim::Options o;
    o.loads = loads;
    sim::Controller& c = s.wire_sim(1, o);
    int polls = 0, down = 0;
    s.every_poll = [&] {
      ++polls;
      down += polls > 1 && tav::comm_disp == 8;
    };
    s.at_poll(10 * kSec, [&] {
      EXPECT_TRUE(shows_code(s, 1));
      EXPECT_EQ(s.cell(42, 5).ch, kSquare);
      EXPECT_EQ(s.cell(23, 9).ch, kUpper);
      for (int k = 0; k < 8; ++k) EXPECT_EQ(raw_field(s, k), bits(tav::StatBuff[k])) << k;
      for (int i = 0; i < 15; ++i) {
        char want[8] = "     ";
        // Loads beyond the controller's count and loads of zero watts keep the five blanks. The
        // rest are right-aligned in four digits with a W, so 600 becomes " 600W".
        if (i < loads && tav::WattBuff[i] > 0) snprintf(want, sizeof want, "%4dW", tav::WattBuff[i]);
        EXPECT_EQ(s.text(73, 5 + i, 5), std::string(want).substr(0, 5)) << i;
      }
    });
    s.key(20 * kSec, tav::ESC);
    EXPECT_EQ(s.run({}), 0);
    EXPECT_EQ(down, 0) << "the simulator answered every poll";
    // At about 82.5 ms a cycle twenty seconds allow at most some 242 polls, so the floor of 200
    // leaves room for start-up and the simulator's turnaround.
    EXPECT_GT(polls, 200);
    EXPECT_EQ(tav::no_of_loads, loads);
    const double unit = c.unit_w();
    // Shown sizes are rounded to 10 W and may differ from the true product by up to 5 W. The extra
    // 0.01 in the tolerance absorbs floating-point error at the exact halfway point.
    for (int i = 0; i < loads; ++i)
      EXPECT_NEAR(tav::WattBuff[i], c.sizes()[size_t(i)] * unit, 5.01) << i;
  }
}

}  // namespace
