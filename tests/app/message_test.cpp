// Key M in virtual time: the controller's information message read into its
// box one character per exchange, the identification fields and the
// configuration under it, and the panel given back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/activity_line.h"
#include "tests/app/scenario.h"

namespace {

using namespace scen;
using tav::BLUE, tav::CYAN, tav::DARKGRAY, tav::GREEN, tav::LIGHTGREEN, tav::RED, tav::WHITE, tav::YELLOW;

constexpr uint8_t kSquare = 0xFE;  // ■
constexpr char kIndent = char(0x80);

// A scripted controller that also holds an information message.
struct MsgTav {
  FakeTav tav;
  std::string text;      // what 'm' answers before the end byte
  bool end = true;       // false: the text comes round again, never ending
  bool answer_z = true;  // 'z' gets its byte
  size_t pos = 0;
  int m_count = 0;
  std::function<void(int n)> on_m;  // n: 'm' requests before this one
  std::function<void()> on_z;

  std::vector<uint8_t> operator()(uint8_t b, int64_t t) {
    if (tav.data_left > 0 || (b != 'm' && b != 'z')) return tav(b, t);
    if (b == 'z') {
      if (on_z) on_z();
      if (tav.silent) return {};
      pos = 0;
      return answer_z ? std::vector<uint8_t>{0} : std::vector<uint8_t>{};
    }
    if (on_m) on_m(m_count);
    ++m_count;
    if (tav.silent) return {};
    if (pos == text.size()) {
      pos = 0;
      if (end) return {0};
    }
    return {uint8_t(text[pos++])};
  }
};

// The program with M pressed once it is live. Hooks see each status request
// go out: `on_wait` (n) at the n-th one while "Press any key..." shows,
// `on_closed` at the first one after the box has gone, `on_after` at the
// one after that; by default a key is pressed at the wait's first, then ESC.
struct MsgRun : Scenario {
  MsgTav mt;
  std::function<void(int n)> on_wait;
  std::function<void()> on_closed, on_after;
  bool waiting = false, closed = false, after = false;
  int wait_polls = 0;
  std::vector<std::string> panel;  // box area before M, one string a row

  MsgRun(uint8_t key = 'M') {
    mt.tav.status[5] = 0xCA;  // loads 1-5 on
    line[0]->respond = [this](uint8_t b, int64_t t) { return mt(b, t); };
    at(1 * kSec, [this, key] {
      for (int r = 3; r <= 19; ++r) panel.push_back(text(39, r, 39));
      machine.keyboard.push(pc::Keystroke{key, 0x32});
    });
    every_poll = [this] {
      if (!closed && text(40, 19, 16) == "Press any key...") {
        waiting = true;
        const int n = wait_polls++;
        if (on_wait) on_wait(n);
        else if (n == 0) machine.keyboard.push(pc::Keystroke{' ', 0x39});
      } else if (waiting && !closed) {
        closed = true;
        if (on_closed) on_closed();
      } else if (closed && !after) {
        after = true;
        if (on_after) on_after();
        else machine.keyboard.push(pc::Keystroke{tav::ESC, 1});
      }
    };
  }
  // The sent bytes from the first 'm' on.
  std::vector<WireByte> from_m() const {
    const auto& w = line[0]->sent;
    size_t i = 0;
    while (i < w.size() && w[i].b != 'm') ++i;
    return {w.begin() + long(i), w.end()};
  }
  std::string text_of(const std::vector<WireByte>& w) const {
    std::string s;
    for (const WireByte& b : w) s += char(b.b);
    return s;
  }
};

// The box area shows the panel as it was before M, in yellow on blue; the
// load lamps' column is left to `lamps` (blank or lamps).
void expect_panel_back(const MsgRun& s, bool lamps) {
  ASSERT_EQ(s.panel.size(), 17u);
  for (int r = 3; r <= 19; ++r) {
    std::string want = s.panel[size_t(r - 3)];
    std::string got = s.text(39, r, 39);
    if (r >= 5) {
      EXPECT_EQ(uint8_t(got[3]), lamps ? kSquare : ' ') << "lamp of row " << r;
      want[3] = got[3] = '*';
    }
    EXPECT_EQ(got, want) << "row " << r;
    if (!lamps) {
      EXPECT_TRUE(s.colours(39, r, 39, YELLOW, BLUE)) << "row " << r;
    }
  }
  if (lamps) {
    for (int r = 5; r <= 19; ++r) EXPECT_TRUE(s.colours(42, r, 1, r <= 9 ? LIGHTGREEN : DARKGRAY, BLUE)) << r;
  }
}

// ---------------------------------------------------------------- reading and showing

TEST(Message, ShownWithItsBreaksIndentsAndCutThenTheFieldsAndTheConfiguration) {
  MsgRun s;
  const std::string cut(38, 'x');
  // Row 4 cut at column 77 with the digits beyond, its line feed past the
  // margin; row 5; row 6 indented.
  s.mt.text = cut + "2138031507 lost\nnext" + kIndent + "indented";
  int code2_seen = 0;
  s.mt.on_m = [&](int n) {
    if (n == 3) code2_seen += shows_code_first_row(s, 2) && s.colours(1, 24, 34, WHITE, CYAN);
  };
  s.on_wait = [&](int n) {
    if (n == 1) {
      // Code 1 from the wait's first poll on.
      EXPECT_TRUE(shows_code_first_row(s, 1));
      EXPECT_TRUE(s.colours(1, 24, 34, WHITE, GREEN));
      s.machine.keyboard.push(pc::Keystroke{'x', 0x2D});
    }
    if (n != 0) return;
    EXPECT_TRUE(shows_code_first_row(s, 2));
    EXPECT_EQ(s.text(39, 3, 40), "Information message from the controller ");
    EXPECT_EQ(s.text(39, 4, 40), "\xC4" + cut + "\xBF");  // on the panel's edge, which stays at 39 and 78
    EXPECT_EQ(s.text(39, 5, 39), " next" + std::string(34, ' '));
    EXPECT_EQ(s.text(39, 6, 39), std::string(10, ' ') + "indented" + std::string(21, ' '));
    EXPECT_EQ(s.text(39, 7, 39), std::string(39, ' '));
    EXPECT_EQ(s.text(42, 8, 32), "Firmware version number     2.13");
    EXPECT_EQ(s.text(42, 9, 32), "Firmware date         03/15/1998");
    EXPECT_EQ(s.text(42, 10, 32), "Circuit board marking          7");
    EXPECT_EQ(s.text(74, 10, 4), "    ");
    // FakeTav's record {53, 10, 30, 20, 30, 0, 0, 0}.
    const char* cfg[7] = {"Freq. finetune, \xE6sec/cycle     0", "Water increases if watts <   200",
                          "Water decreases if watts >   600", "Total ballast load, watts   5120",
                          "Water control pulse, sec.  0.500", "Res.time const.hh/mm/ss not used",
                          "Dumps managed load if 0 pwr left"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(s.text(42, 11 + i, 32), cfg[i]) << "row " << 11 + i;
    EXPECT_EQ(s.text(39, 18, 39), std::string(39, ' '));
    EXPECT_EQ(s.text(40, 19, 16), "Press any key...");
    for (int r = 3; r <= 19; ++r) EXPECT_TRUE(s.colours(39, r, 39, YELLOW, BLUE)) << "row " << r;
  };
  EXPECT_EQ(s.run({}), 0);
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(code2_seen, 1) << "code 2 while reading";

  // One 'm' exchange and one status exchange per character, the end byte's
  // 'm' alone, then the configuration and the wait's polls.
  const auto w = s.from_m();
  const size_t n = s.mt.text.size();
  std::string expect;
  for (size_t i = 0; i < n; ++i) expect += "mg";
  expect += "mc";
  const std::string got = s.text_of(w);
  ASSERT_GE(got.size(), expect.size() + 1);
  EXPECT_EQ(got.substr(0, expect.size()), expect);
  EXPECT_EQ(got.find_first_not_of('g', expect.size()), std::string::npos) << got;
  // Each request goes as soon as the answer before it is in.
  for (size_t i = 1; i < 2 * n + 2; ++i) {
    const int64_t answer = w[i - 1].b == 'm' ? 1 : 8;
    const int64_t gap = w[i].t - w[i - 1].t;
    EXPECT_GE(gap, 3 * kMs + (answer + 1) * kCharNs) << i;
    EXPECT_LE(gap, 3 * kMs + (answer + 1) * kCharNs + 1 * kMs) << i;
  }
}

struct DigitsCase {
  const char* digits;
  const char* version;
  const char* date;
  const char* marking;  // columns 72-73
};

TEST(Message, FieldsFromTheDigits) {
  for (const DigitsCase& c : {DigitsCase{"2138031507", "2.13", "03/15/1998", " 7"},
                              DigitsCase{"2137031512", "2.13", "03/15/2007", "12"},
                              DigitsCase{"3000010190", "3.00", "01/01/2000", "90"},
                              DigitsCase{"9999123100", "9.99", "12/31/1999", " 0"},
                              DigitsCase{"21", "2.1-", "--/--/200-", "--"}}) {
    SCOPED_TRACE(c.digits);
    MsgRun s;
    // The digits spread among text, with an indent between.
    const std::string d = c.digits;
    s.mt.text = "v" + d.substr(0, 3) + " d" + kIndent + (d.size() > 3 ? d.substr(3) : "") + ".";
    s.on_wait = [&](int n) {
      if (n) return;
      EXPECT_EQ(s.text(70, 7, 4), c.version);
      EXPECT_EQ(s.text(64, 8, 10), c.date);
      EXPECT_EQ(s.text(72, 9, 2), c.marking);
      s.machine.keyboard.push(pc::Keystroke{13, 0x1C});
    };
    EXPECT_EQ(s.run({}), 0);
    EXPECT_TRUE(s.closed);
  }
}

TEST(Message, DigitsMissingFromASecondReadingAreNotTheFirstOnes) {
  MsgRun s;
  s.mt.text = "id 2138031507";
  int readings = 0;
  s.on_wait = [&](int n) {
    if (n) return;
    if (++readings == 1) {
      EXPECT_EQ(s.text(70, 6, 4), "2.13");
      s.mt.text = "id 4";
    } else {
      EXPECT_EQ(s.text(42, 6, 32), "Firmware version number     4.--");
      EXPECT_EQ(s.text(64, 7, 10), "--/--/200-");
      EXPECT_EQ(s.text(72, 8, 2), "--");
    }
    s.machine.keyboard.push(pc::Keystroke{' ', 0x39});
  };
  s.on_after = [&] {
    if (readings == 1) {
      // M again, watched as the first time.
      s.machine.keyboard.push(pc::Keystroke{'m', 0x32});
      s.waiting = s.closed = s.after = false;
      s.wait_polls = 0;
    } else {
      s.machine.keyboard.push(pc::Keystroke{tav::ESC, 1});
    }
  };
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(readings, 2);
}

struct RowsCase {
  int breaks;       // line breaks in the message: it ends on row 4 + breaks
  int fields;       // row of the version field
  bool config;
};

TEST(Message, WhereTheFieldsGoAndWhetherTheConfigurationFits) {
  for (const RowsCase& c : {RowsCase{2, 8, true}, RowsCase{4, 10, false}, RowsCase{10, 16, false}}) {
    SCOPED_TRACE(c.breaks);
    MsgRun s;
    s.mt.text = "2138031507";
    for (int i = 0; i < c.breaks; ++i) s.mt.text += i % 2 ? std::string(1, kIndent) : "\nline";
    s.on_wait = [&](int n) {
      if (n) return;
      EXPECT_EQ(s.text(42, c.fields, 28), "Firmware version number     ");
      EXPECT_EQ(s.text(42, c.fields + 1, 22), "Firmware date         ");
      EXPECT_EQ(s.text(42, c.fields + 2, 31), "Circuit board marking          ");
      EXPECT_EQ(s.text(42, 11, 26) == "Freq. finetune, \xE6sec/cycle", c.config);
      for (int r = c.config ? 18 : c.fields + 3; r <= 18; ++r) EXPECT_EQ(s.text(39, r, 39), std::string(39, ' ')) << r;
      s.machine.keyboard.push(pc::Keystroke{' ', 0x39});
    };
    EXPECT_EQ(s.run({}), 0);
    EXPECT_EQ(s.text_of(s.from_m()).find('c') != std::string::npos, c.config)
        << "the record is read only when it can be shown";
  }
}

// Carriage returns and backspaces from the line keep the text in the box;
// the left panel beside it is never written.
TEST(Message, ControlBytesStayInsideTheBox) {
  struct Case {
    const char* text;
    const char* row4;  // columns 40-47
    const char* row5;
  };
  // Row 4 is the panel's top edge, under the first line.
  for (const Case& c : {Case{"abcdef\rXY", "XYcdef\xC4\xC4", "        "}, Case{"\b\b\bA\bB", "B\xC4\xC4\xC4\xC4\xC4\xC4\xC4", "        "},
                        Case{"abc\r\nnext", "abc\xC4\xC4\xC4\xC4\xC4", "next    "},
                        Case{"ab\rc\bd", "db\xC4\xC4\xC4\xC4\xC4\xC4", "        "}}) {
    SCOPED_TRACE(c.text);
    MsgRun s;
    s.mt.text = c.text;
    std::vector<std::string> left;
    s.at(900 * kMs, [&] {
      for (int r = 3; r <= 20; ++r) left.push_back(s.text(1, r, 38));
    });
    s.on_wait = [&](int n) {
      if (n) return;
      EXPECT_EQ(s.text(40, 4, 8), c.row4);
      EXPECT_EQ(s.text(40, 5, 8), c.row5);
      for (int r = 3; r <= 20; ++r) EXPECT_EQ(s.text(1, r, 38), left[size_t(r - 3)]) << "row " << r;
      s.machine.keyboard.push(pc::Keystroke{' ', 0x39});
    };
    EXPECT_EQ(s.run({}), 0);
    EXPECT_TRUE(s.closed);
  }
}

TEST(Message, AnUnreadableConfigurationShowsTheNotice) {
  MsgRun s;
  s.mt.text = "2138031507\nline two";
  s.mt.tav.config_cut = 7;
  s.on_wait = [&](int n) {
    if (n) return;
    EXPECT_EQ(s.text(42, 7, 32), "Firmware version number     2.13");
    for (int r = 11; r <= 15; ++r) EXPECT_EQ(s.text(39, r, 39), std::string(39, ' ')) << r;
    EXPECT_EQ(s.text(41, 16, 34), " Configuration not available. Bad ");
    EXPECT_EQ(s.text(41, 17, 34), " line or firmware needs upgrading.");
    EXPECT_TRUE(s.colours(41, 16, 34, YELLOW, BLUE));
    EXPECT_TRUE(s.colours(41, 17, 34, YELLOW, BLUE));
    s.machine.keyboard.push(pc::Keystroke{' ', 0x39});
  };
  EXPECT_EQ(s.run({}), 0);
  EXPECT_TRUE(s.closed);
}

TEST(Message, WithoutAnEndByteReadingStopsAfter16LineBreaks) {
  MsgRun s;
  s.mt.text = std::string("id 2138031507\nsecond") + kIndent + "third\n";  // three breaks a round
  s.mt.end = false;
  std::vector<std::string> below;  // rows 20-25 before M
  s.at(1 * kSec, [&] {
    for (int r = 20; r <= 25; ++r) below.push_back(s.text(35, r, 46));
  });
  s.on_wait = [&](int n) {
    if (n) return;
    // Rows 4-15 hold four rounds; the fields take the box's last rows.
    EXPECT_EQ(s.text(40, 13, 13), "id 2138031507");
    EXPECT_EQ(s.text(40, 14, 6), "second");
    EXPECT_EQ(s.text(49, 15, 5), "third");
    EXPECT_EQ(s.text(42, 16, 32), "Firmware version number     2.13");
    EXPECT_EQ(s.text(42, 17, 32), "Firmware date         03/15/1998");
    EXPECT_EQ(s.text(42, 18, 32), "Circuit board marking          7");
    EXPECT_EQ(s.text(39, 19, 39), " Press any key..." + std::string(22, ' '));
    // Nothing below the box was touched.
    for (int r = 20; r <= 25; ++r) EXPECT_EQ(s.text(35, r, 46), below[size_t(r - 20)]) << r;
    s.machine.keyboard.push(pc::Keystroke{' ', 0x39});
  };
  EXPECT_EQ(s.run({}), 0);
  EXPECT_TRUE(s.closed);
  // Five rounds of three breaks, then the first break of the sixth.
  EXPECT_EQ(s.mt.m_count, int(5 * s.mt.text.size()) + 14);
}

// ---------------------------------------------------------------- leaving

TEST(Message, EscWhileReadingClosesTheBoxAndRewinds) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "'z' answered" : "'z' not answered");
    MsgRun s;
    s.mt.text = "id 2138031507\nmore text to come";
    s.mt.answer_z = answer;
    s.mt.on_m = [&](int n) {
      if (n == 5) s.machine.keyboard.push(pc::Keystroke{tav::ESC, 1});
    };
    bool closed_at_z = false;
    s.mt.on_z = [&] {
      closed_at_z = s.text(39, 3, 39) == s.panel[0];
      expect_panel_back(s, false);
    };
    int polls_after = 0;
    s.every_poll = [&] {
      if (s.mt.pos != 0 || s.mt.m_count == 0) return;  // not rewound yet
      if (++polls_after == 2) {
        expect_panel_back(s, true);
        EXPECT_TRUE(shows_code_first_row(s, 1));
        s.machine.keyboard.push(pc::Keystroke{tav::ESC, 1});
      }
    };
    EXPECT_EQ(s.run({}), 0);
    EXPECT_TRUE(closed_at_z) << "the box goes before 'z' is sent";
    const auto w = s.from_m();
    const std::string got = s.text_of(w);
    ASSERT_GE(got.size(), 14u);
    EXPECT_EQ(got.substr(0, 13), "mgmgmgmgmgmgz") << "ESC is seen before the next 'm'";
    EXPECT_EQ(got.find_first_not_of('g', 13), std::string::npos) << got;
    // The answer to 'z' is waited for, one receive timeout at most.
    const int64_t gap = w[13].t - w[12].t;
    if (answer) {
      EXPECT_LE(gap, 3 * kMs + 2 * kCharNs + 1 * kMs);
    } else {
      EXPECT_GT(gap, 110 * kMs + kCharNs);
      EXPECT_LE(gap, 165 * kMs + kCharNs + 1 * kMs);
    }
  }
}

TEST(Message, ClosingGivesThePanelBackThenTheNextPollItsLamps) {
  MsgRun s('m');
  s.mt.text = "id 2138031507";
  s.on_closed = [&] { expect_panel_back(s, false); };
  s.on_after = [&] {
    expect_panel_back(s, true);
    for (int r = 5; r <= 19; ++r) EXPECT_EQ(s.text(73, r, 5), " 600W") << r;
    EXPECT_TRUE(shows_code_first_row(s, 1));
    s.machine.keyboard.push(pc::Keystroke{tav::ESC, 1});
  };
  EXPECT_EQ(s.run({}), 0);
  EXPECT_TRUE(s.after);
}

TEST(Message, CtrlHeldAloneEndsTheWaitCapsLockDoesNot) {
  MsgRun s;
  s.mt.text = "id 2138031507";
  s.on_wait = [&](int n) {
    if (n == 0) s.machine.keyboard.shift_flags = 0x40;  // Caps Lock on
    if (n == 4) s.machine.keyboard.shift_flags = 0x44;  // and Ctrl held
  };
  s.on_closed = [&] {
    EXPECT_EQ(s.wait_polls, 5) << "not ended by Caps Lock";
    s.machine.keyboard.shift_flags = 0;
  };
  EXPECT_EQ(s.run({}), 0);
  EXPECT_TRUE(s.closed);
}

// ---------------------------------------------------------------- a dead line

TEST(Message, SilentWhileReadingShowsCode8ThenReadingGoesOn) {
  MsgRun s;
  s.mt.text = "id 2138031507\nlast line";
  int down_polls = 0;
  size_t sent_before = 0;
  s.mt.on_m = [&](int n) {
    if (n == 4) {
      s.mt.tav.silent = true;
      sent_before = s.line[0]->sent.size();
    }
  };
  s.every_poll = [&, inner = s.every_poll] {
    if (!s.mt.tav.silent) return inner();
    if (tav::comm_disp == 8 && ++down_polls == 1) {
      EXPECT_TRUE(shows_code_first_row(s, 8));
      EXPECT_TRUE(s.colours(1, 24, 34, WHITE, RED, true));
      EXPECT_EQ(s.text(40, 4, 13), "id 2" + std::string(9, '\xC4')) << "nothing more written";
    }
    if (down_polls == 6) s.mt.tav.silent = false;
    inner();
  };
  int code2_again = 0;
  s.mt.on_m = [&, first = s.mt.on_m](int n) {
    first(n);
    if (down_polls >= 6 && !s.mt.tav.silent && code2_again == 0 && tav::comm_disp == 2)
      code2_again = shows_code_first_row(s, 2) ? 1 : -1;
  };
  s.on_wait = [&](int n) {
    if (n) return;
    EXPECT_EQ(s.text(40, 4, 13), "id 2138031507") << "no character lost or doubled";
    EXPECT_EQ(s.text(40, 5, 10), "last line ");
    EXPECT_EQ(s.text(42, 7, 32), "Firmware version number     2.13");
    s.machine.keyboard.push(pc::Keystroke{' ', 0x39});
  };
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(down_polls, 6);
  EXPECT_EQ(code2_again, 1) << "code 2 again when the controller answers";
  // While silent each turn was an unanswered 'm' and 'g'; the load list is
  // not read again behind the box.
  const std::string silent = s.line[0]->sent_text().substr(sent_before);
  EXPECT_EQ(silent.substr(0, 12), "gmgmgmgmgmgm");
  const size_t end = silent.find('c');
  EXPECT_EQ(silent.substr(0, end).find('X'), std::string::npos);
}

TEST(Message, IgnoredWhileCommunicationsAreDown) {
  MsgRun s;
  s.mt.tav.silent = true;
  s.at_poll(2 * kSec, [&] {
    EXPECT_TRUE(shows_code_first_row(s, 8));
    EXPECT_EQ(s.text(39, 3, 39), s.panel[0]);
    s.machine.keyboard.push(pc::Keystroke{tav::ESC, 1});
  });
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(s.mt.m_count, 0);
  EXPECT_FALSE(s.waiting);
}

}  // namespace
