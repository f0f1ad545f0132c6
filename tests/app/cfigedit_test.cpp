// The technical configuration editor in the whole program, in virtual
// time: the box and its colours, every step and its write on the wire, the
// refusal box, the record that cannot be read, and losing the controller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/scenario.h"

namespace {

using namespace scen;
using tav::BLUE, tav::CYAN, tav::DARKGRAY, tav::GREEN, tav::LIGHTRED, tav::RED, tav::WHITE, tav::YELLOW;

constexpr uint8_t kUp = 0x48, kDown = 0x50, kLeft = 0x4B, kRight = 0x4D;
constexpr uint8_t kSquare = 0xFE;  // a load lamp

const char* const kLabels[7] = {"Finetune freq, \xE6sec/cycle", "Increase water if watts <",
                                "Decrease water if watts >", "Total ballast load, watts",
                                "Water control pulse, sec.", "Res.time const.hh:mm:ss", "Dump managed loads if"};

// Where each setting's value stands: it ends in column 73.
int value_col(int n) { return n == 5 ? 66 : n == 6 ? 64 : 68; }
int value_len(int n) { return 74 - value_col(n); }
std::string value(const Rig& s, int n) { return s.text(value_col(n), 9 + n, value_len(n)); }

::testing::AssertionResult shows(const Rig& s, int code, const char* first) {
  if (s.text(1, 24, 34).rfind(first, 0) != 0)
    return ::testing::AssertionFailure() << "activity line reads \"" << s.text(1, 24, 34) << "\", not code " << code;
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult shows_up(const Rig& s) { return shows(s, 1, " Sending status report requests."); }
::testing::AssertionResult shows_down(const Rig& s) { return shows(s, 8, " Communications are down."); }

// The load panel as the program draws it: title, rows, lamps.
::testing::AssertionResult panel_back(const Rig& s, bool lamps) {
  if (s.text(39, 3, 39) != "Managed Loads: Names and Sizes in Watts")
    return ::testing::AssertionFailure() << "title row: " << s.text(39, 3, 39);
  for (int r = 5; r <= 19; ++r) {
    char num[12];
    snprintf(num, sizeof num, "%2d", r - 4);
    if (s.text(39, r, 2) != num || s.text(43, r, 29) != " " + std::string(28, '_'))
      return ::testing::AssertionFailure() << "row " << r << ": " << s.text(39, r, 39);
    if (lamps != (s.cell(42, r).ch == kSquare)) return ::testing::AssertionFailure() << "lamp of row " << r;
  }
  return s.colours(43, 5, 29, YELLOW, BLUE);
}

// The 'V' writes among what the PC sent, with when each byte started out.
struct Write {
  uint8_t addr, value;
  int64_t v_start, addr_start;
};
std::vector<Write> writes(const TestLine& l) {
  std::vector<Write> w;
  for (size_t i = 0; i < l.sent.size(); ++i)
    if (l.sent[i].b == 'V' && i + 2 < l.sent.size()) {
      w.push_back({l.sent[i + 1].b, l.sent[i + 2].b, l.sent[i].t - kCharNs, l.sent[i + 1].t - kCharNs});
      i += 2;
    }
  return w;
}

// TAVMON with C pressed at 2 s; `keys` follow from 3 s, 150 ms apart;
// `check` runs at the status request after the last one; then ESC closes
// the editor and ESC ends the program.
struct EditorRun {
  Scenario s;
  FakeTav tav;
  int64_t last = 3 * kSec;
  explicit EditorRun(const std::array<uint8_t, 8>& config = {53, 10, 30, 20, 30, 0, 0, 0}) {
    tav.config = config;
    s.wire(1, tav);
    s.key(2 * kSec, 'C');
  }
  void keys(const std::vector<uint8_t>& scans) {
    for (uint8_t k : scans) s.key(last += 150 * kMs, 0, k);
  }
  void finish(std::function<void()> check = {}) {
    if (check) s.at_poll(last + 300 * kMs, std::move(check));
    s.key(last + 500 * kMs, tav::ESC, 0x01);
    s.key(last + 1500 * kMs, tav::ESC, 0x01);
    EXPECT_EQ(s.run({}), 0);
  }
};

TEST(CfigEdit, TheBoxItsTextsAndTheSevenValuesWhileTheStatusStaysLive) {
  EditorRun r;
  r.s.at_poll(2500 * kMs, [&] {
    Rig& s = r.s;
    // Shadowed box, frame, texts.
    EXPECT_EQ(s.text(39, 4, 38), std::string(38, char(0xDF)));
    EXPECT_TRUE(s.colours(39, 4, 38, BLUE, CYAN));
    EXPECT_TRUE(s.colours(77, 5, 1, BLUE, DARKGRAY));
    EXPECT_EQ(s.text(40, 19, 38), std::string(38, char(0xDC)));
    EXPECT_EQ(s.text(40, 5, 2), "\xDA\xC4");
    EXPECT_EQ(s.cell(75, 5).ch, 0xBF);
    EXPECT_EQ(s.cell(40, 18).ch, 0xC0);
    EXPECT_EQ(s.cell(75, 18).ch, 0xD9);
    EXPECT_EQ(s.cell(40, 12).ch, 0xB3);
    EXPECT_TRUE(s.colours(40, 12, 1, YELLOW, CYAN));
    EXPECT_EQ(s.text(42, 5, 31), "Technical Config (Use Caution!)");
    EXPECT_TRUE(s.colours(42, 5, 31, WHITE, CYAN));
    const char* hints[5] = {"Use up/down arrows to select,", "left/right arrows to change.",
                            "May affect values in load list.", "[ESC] when done. Record values on",
                            "paper for undoing future changes."};
    const int rows[5] = {6, 7, 8, 16, 17};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(s.text(42, rows[i], int(strlen(hints[i]))), hints[i]);
      EXPECT_TRUE(s.colours(42, rows[i], int(strlen(hints[i])), YELLOW, CYAN));
    }
    const char* values[7] = {"     0", "   200", "   600", "  5120", " 0.500", "not used", "0 pwr left"};
    for (int n = 0; n < 7; ++n) {
      const int len = int(strlen(kLabels[n]));
      EXPECT_EQ(s.text(42, 9 + n, len), kLabels[n]);
      EXPECT_TRUE(s.colours(42, 9 + n, len, WHITE, CYAN));
      EXPECT_EQ(value(s, n), values[n]);
      EXPECT_TRUE(s.colours(value_col(n), 9 + n, value_len(n), n == 0 ? LIGHTRED : YELLOW, n == 0 ? RED : CYAN))
          << n;
    }
    EXPECT_TRUE(shows_up(s));
    // Five loads on: the status poll goes on, but draws no load lamps under the box.
    r.tav.status[5] = 0xEA;
    r.tav.status[0] = 0x60;
  });
  r.s.at_poll(3 * kSec, [&] {
    EXPECT_TRUE(r.s.colours(28, 9, 1, tav::LIGHTGREEN, BLUE));  // UP lamp
    for (int row = 5; row <= 19; ++row) EXPECT_NE(r.s.cell(42, row).ch, kSquare) << row;
    EXPECT_EQ(r.s.cell(42, 9).ch, 'F');
  });
  size_t before_close = 0;
  r.s.at(3200 * kMs, [&] { before_close = r.s.line[0]->sent.size(); });
  r.s.at_poll(4500 * kMs, [&] {
    // Closed: the panel, the load list read again, every lamp drawn.
    EXPECT_TRUE(panel_back(r.s, true));
    EXPECT_EQ(r.s.text(73, 5, 5), " 600W");
    for (int row = 5; row <= 9; ++row) EXPECT_TRUE(r.s.colours(42, row, 1, tav::LIGHTGREEN, BLUE)) << row;
    EXPECT_TRUE(shows_up(r.s));
    EXPECT_TRUE(r.s.colours(1, 24, 34, WHITE, GREEN));
  });
  r.last = 3200 * kMs;
  r.finish();
  // Polls until ESC, then the load list read again.
  const std::string after = r.s.line[0]->sent_text().substr(before_close);
  const size_t c = after.find('c');
  ASSERT_NE(c, std::string::npos) << after;
  EXPECT_EQ(after.substr(0, c).find_first_not_of('g'), std::string::npos) << after;
  EXPECT_EQ(after.substr(c, 2), "cX") << after;
  EXPECT_TRUE(writes(*r.s.line[0]).empty());
}

struct StepCase {
  const char* name;
  std::array<uint8_t, 8> config;
  std::vector<uint8_t> keys;
  std::vector<std::pair<int, int>> writes;  // address, value
  int selected;
  const char* shown;  // the selected setting's value at the end
};

const StepCase kSteps[] = {
    {"UpOnTheFirstSelectsTheLast", {53, 10, 30, 20, 30, 0, 0, 0}, {kUp}, {}, 6, "0 pwr left"},
    {"DownOnTheLastSelectsTheFirst", {53, 10, 30, 20, 30, 0, 0, 0}, {kUp, kDown}, {}, 0, "     0"},
    {"UpAndDownWalkTheList", {53, 10, 30, 20, 30, 0, 0, 0}, {kDown, kDown, kDown, kUp}, {}, 2, "   600"},
    {"LeftAtZeroStaysAndStillSends", {0, 10, 30, 20, 30, 0, 0, 0}, {kLeft, kLeft}, {{0, 0}, {0, 0}}, 0, "  -106"},
    {"RightAt255StaysAndStillSends", {254, 10, 30, 20, 30, 0, 0, 0}, {kRight, kRight}, {{0, 255}, {0, 255}}, 0,
     "  +404"},
    {"FinetuneBothWays", {53, 10, 30, 20, 30, 0, 0, 0}, {kRight, kLeft, kLeft}, {{0, 54}, {0, 53}, {0, 52}}, 0,
     "    -2"},
    {"EachSettingItsAddress",
     {53, 10, 30, 20, 30, 0, 0, 0},
     {kDown, kRight, kDown, kLeft, kDown, kRight, kDown, kRight},
     {{16, 11}, {17, 29}, {18, 21}, {19, 31}},
     4,
     " 0.517"},
    {"ThresholdsInWattsOfTheBallastStep", {53, 255, 0, 20, 30, 0, 0, 0}, {kDown, kRight, kDown, kLeft},
     {{16, 255}, {17, 0}}, 2, "     0"},
    {"SettingZeroAfterOthersStillGoesToAddressZero",
     {53, 10, 30, 20, 30, 0, 0, 0},
     {kDown, kRight, kUp, kRight, kUp, kLeft, kDown, kLeft},
     {{16, 11}, {0, 54}, {22, 130}, {0, 53}},
     0,
     "     0"},
    {"ResidenceTimeCarriesIntoTheHighByteAndBack",
     {53, 10, 30, 20, 30, 0x00, 0xFF, 0},
     {kUp, kUp, kRight, kLeft},
     {{20, 1}, {21, 0}, {20, 0}, {21, 255}},
     5,
     "00:12:45"},
    {"ResidenceTimeAtZeroStaysOff", {53, 10, 30, 20, 30, 0, 0, 0}, {kUp, kUp, kLeft}, {{20, 0}, {21, 0}}, 5,
     "not used"},
    {"ResidenceTimeAtTheTop", {53, 10, 30, 20, 30, 0xFF, 0xFE, 0}, {kUp, kUp, kRight, kRight},
     {{20, 255}, {21, 255}, {20, 255}, {21, 255}}, 5, "54:36:45"},
    {"DumpConditionLeftRunsTo135",
     {53, 10, 30, 20, 30, 0, 0, 0},
     {kUp, kLeft, kLeft, kLeft, kLeft, kLeft, kLeft, kLeft},
     {{22, 130}, {22, 131}, {22, 132}, {22, 133}, {22, 134}, {22, 135}, {22, 135}},
     6,
     "< 57.87 Hz"},
    {"DumpConditionRightRunsBackToZero",
     {53, 10, 30, 20, 30, 0, 0, 135},
     {kUp, kRight, kRight, kRight, kRight, kRight, kRight, kRight},
     {{22, 134}, {22, 133}, {22, 132}, {22, 131}, {22, 130}, {22, 0}, {22, 0}},
     6,
     "0 pwr left"},
    {"DumpConditionFromBelow129GoesToTheLoLamp", {53, 10, 30, 20, 30, 0, 0, 100}, {kUp, kLeft}, {{22, 130}}, 6,
     "LO lamp on"},
    {"DumpConditionAbove135LeftAloneByLeftLoweredByRight",
     {53, 10, 30, 20, 30, 0, 0, 200},
     {kUp, kLeft, kRight},
     {{22, 200}, {22, 199}},
     6,
     "< 39.26 Hz"},
};

class Steps : public ::testing::TestWithParam<StepCase> {};

TEST_P(Steps, ChangeSendAndShow) {
  const StepCase& c = GetParam();
  EditorRun r(c.config);
  r.keys(c.keys);
  r.finish([&] {
    EXPECT_EQ(value(r.s, c.selected), c.shown);
    for (int n = 0; n < 7; ++n)
      EXPECT_TRUE(r.s.colours(value_col(n), 9 + n, value_len(n), n == c.selected ? LIGHTRED : YELLOW,
                              n == c.selected ? RED : CYAN))
          << n;
  });
  std::vector<std::pair<int, int>> got;
  for (const Write& w : writes(*r.s.line[0])) got.emplace_back(w.addr, w.value);
  EXPECT_EQ(got, c.writes);
}

INSTANTIATE_TEST_SUITE_P(Table, Steps, ::testing::ValuesIn(kSteps),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CfigEdit, ResidenceTimeHalvesGo40MsApartAndEachStepAtOnce) {
  EditorRun r({53, 10, 30, 20, 30, 0x00, 0xFF, 0});
  r.keys({kUp, kUp, kRight, kLeft});
  r.finish();
  const std::vector<Write> w = writes(*r.s.line[0]);
  ASSERT_EQ(w.size(), 4u);
  for (size_t i = 0; i < 4; i += 2) {
    // The first write's value byte went to the UART as its address byte
    // started out; the second write follows 40 ms after that.
    EXPECT_GE(w[i + 1].v_start - w[i].addr_start, 40 * kMs) << i;
    EXPECT_LT(w[i + 1].v_start - w[i].addr_start, 40 * kMs + kCharNs) << i;
    // Each part's bytes back to back.
    EXPECT_EQ(w[i].addr_start - w[i].v_start, kCharNs);
  }
  // The step is sent within one turn of the loop after its key.
  EXPECT_LT(w[0].v_start - (r.last - 150 * kMs), 250 * kMs);
}

TEST(CfigEdit, TheSimulatedControllerKeepsEachWriteForTheNextReading) {
  Scenario s;
  sim::Controller& c = s.wire_sim(1);
  ASSERT_EQ(c.config()[1], 30);
  s.key(2 * kSec, 'c');
  int64_t t = 3 * kSec;
  for (uint8_t k : {kDown, kRight, kRight, kUp, kUp, kLeft, kUp, kRight, kUp, kLeft})
    s.key(t += 150 * kMs, 0, k);
  s.key(t += 300 * kMs, tav::ESC, 1);
  s.key(t += 1 * kSec, 'C');
  s.at_poll(t + 1 * kSec, [&] {
    EXPECT_EQ(value(s, 1), "   640");    // 32 x 20 W
    EXPECT_EQ(value(s, 6), "LO lamp on");
    EXPECT_EQ(value(s, 5), "00:00:18");  // 6 x 3 s
    EXPECT_EQ(value(s, 4), " 0.483");
  });
  s.key(t + 1500 * kMs, tav::ESC, 1);
  s.key(t + 2500 * kMs, tav::ESC, 1);
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(c.config(), (std::array<uint8_t, 8>{53, 32, 180, 20, 29, 0, 6, 130}));
}

// ---------------------------------------------------------------- refusal

TEST(CfigEdit, RefusedWhileDownAndEscPutsThePanelBack) {
  Scenario s;
  FakeTav tav;
  tav.silent = true;
  s.wire(1, tav);
  s.key(2 * kSec, 'C');
  size_t before_esc = 0;
  s.at_poll(3 * kSec, [&] {
    EXPECT_EQ(s.text(42, 8, 32), "Cannot configure the controller.");
    EXPECT_EQ(s.text(42, 9, 31), "There is no communication to it");
    EXPECT_EQ(s.text(42, 10, 11), "at present.");
    EXPECT_EQ(s.text(42, 12, 31), "Press [ESC] to remove this box.");
    for (int row : {8, 9, 10, 12}) EXPECT_TRUE(s.colours(42, row, 11, YELLOW, CYAN)) << row;
    EXPECT_EQ(s.text(42, 5, 31), std::string(31, char(0xC4)));  // no title on the frame
    EXPECT_TRUE(shows_down(s));
    before_esc = s.line[0]->sent.size();
  });
  s.key(3500 * kMs, tav::ESC, 1);
  s.at_poll(5 * kSec, [&] {
    EXPECT_TRUE(panel_back(s, false));
    EXPECT_TRUE(s.colours(39, 3, 40, YELLOW, BLUE));
    EXPECT_TRUE(shows_down(s));
  });
  s.key(5500 * kMs, tav::ESC, 1);
  EXPECT_EQ(s.run({}), 0);
  // The refusal polls, then the list read again on closing.
  const std::string sent = s.line[0]->sent_text().substr(before_esc);
  EXPECT_EQ(sent.substr(0, sent.find('c')).find_first_not_of('g'), std::string::npos) << sent;
  EXPECT_NE(sent.find("cX"), std::string::npos) << sent;
  EXPECT_TRUE(writes(*s.line[0]).empty());
}

TEST(CfigEdit, RefusalTurnsIntoTheEditorWhenTheControllerAnswers) {
  Scenario s;
  FakeTav tav;
  tav.silent = true;
  s.wire(1, tav);
  s.key(2 * kSec, 'C');
  s.at(3 * kSec, [&] {
    EXPECT_EQ(s.text(42, 8, 32), "Cannot configure the controller.");
    tav.silent = false;
  });
  s.at_poll(4 * kSec, [&] {
    EXPECT_EQ(s.text(42, 5, 31), "Technical Config (Use Caution!)");
    EXPECT_EQ(s.text(42, 8, 32), "May affect values in load list. ");
    EXPECT_EQ(s.text(42, 10, 32), "Increase water if watts <    200");
    EXPECT_EQ(s.text(42, 12, 32), "Total ballast load, watts   5120");
    EXPECT_EQ(value(s, 0), "     0");
    EXPECT_TRUE(s.colours(68, 9, 6, LIGHTRED, RED));
    EXPECT_TRUE(shows_up(s));
  });
  s.key(4200 * kMs, 0, kRight);
  s.key(4500 * kMs, tav::ESC, 1);
  s.at_poll(5500 * kMs, [&] { EXPECT_TRUE(panel_back(s, true)); });
  s.key(6 * kSec, tav::ESC, 1);
  EXPECT_EQ(s.run({}), 0);
  ASSERT_EQ(writes(*s.line[0]).size(), 1u);
  EXPECT_EQ(writes(*s.line[0])[0].value, 54);
}

// ---------------------------------------------------------------- not available

TEST(CfigEdit, RecordCutShortShowsTheMessageAndWaitsForEscWithoutPolling) {
  Scenario s;
  FakeTav tav;
  tav.config_cut = 7;
  s.wire(1, tav);
  s.key(2 * kSec, 'C');
  size_t sent_at_wait = 0;
  uint64_t entries_at_wait = 0;
  s.at(3 * kSec, [&] {
    EXPECT_EQ(s.text(41, 16, 34), " Configuration not available. Bad ");
    EXPECT_EQ(s.text(41, 17, 34), " line or firmware needs upgrading.");
    EXPECT_TRUE(s.colours(41, 16, 34, YELLOW, CYAN));
    EXPECT_TRUE(s.colours(41, 17, 34, YELLOW, CYAN));
    for (int n = 0; n < 7; ++n) {
      EXPECT_EQ(s.text(42, 9 + n, int(strlen(kLabels[n]))), kLabels[n]);
      EXPECT_EQ(value(s, n), std::string(size_t(value_len(n)), ' ')) << n;
    }
    sent_at_wait = s.line[0]->sent.size();
    entries_at_wait = s.machine.entries();
    ASSERT_GT(sent_at_wait, 0u);
    EXPECT_EQ(s.line[0]->sent.back().b, 'c');
  });
  // Only ESC counts; meanwhile nothing goes to the controller.
  s.key(3200 * kMs, 0, kLeft);
  s.key(3400 * kMs, 0, kUp);
  s.key(3600 * kMs, 'x');
  s.at(4999 * kMs, [&] {
    EXPECT_EQ(s.line[0]->sent.size(), sent_at_wait);
    EXPECT_EQ(s.text(41, 16, 34), " Configuration not available. Bad ");
    // Two seconds of waiting are a few platform calls per tick and key, not a spin.
    EXPECT_LT(s.machine.entries() - entries_at_wait, 200u);
  });
  s.key(5 * kSec, tav::ESC, 1);
  s.at_poll(6 * kSec, [&] {
    EXPECT_TRUE(panel_back(s, true));
    EXPECT_TRUE(shows_up(s));
  });
  s.key(6500 * kMs, tav::ESC, 1);
  EXPECT_EQ(s.run({}), 0);
  const std::string after = s.line[0]->sent_text().substr(sent_at_wait);
  EXPECT_EQ(after.substr(0, 2), "cX") << after;
  EXPECT_TRUE(writes(*s.line[0]).empty());
}

// ---------------------------------------------------------------- loss while editing

TEST(CfigEdit, ControllerFallingSilentClosesTheEditor) {
  Scenario s;
  FakeTav tav;
  s.wire(1, tav);
  std::vector<int> codes_at_g;  // the activity code as each request goes out
  bool watching = false;
  tav.on_g = [&](int) {
    if (watching) codes_at_g.push_back(tav::comm_disp);
  };
  s.key(2 * kSec, 'C');
  s.key(2500 * kMs, 0, kDown);
  size_t sent_at_loss = 0;
  s.at(3 * kSec, [&] {
    EXPECT_EQ(s.text(42, 5, 31), "Technical Config (Use Caution!)");
    tav.silent = true;
    watching = true;
    sent_at_loss = s.line[0]->sent.size();
  });
  s.at_poll(4 * kSec, [&] {
    EXPECT_TRUE(panel_back(s, false));
    EXPECT_TRUE(shows_down(s));
    EXPECT_TRUE(s.colours(1, 24, 34, WHITE, RED, true));
    tav.silent = false;
  });
  s.at_poll(5 * kSec, [&] {
    EXPECT_TRUE(shows_up(s));
    EXPECT_TRUE(panel_back(s, true));
  });
  s.key(5500 * kMs, tav::ESC, 1);
  EXPECT_EQ(s.run({}), 0);
  // The editor's poll found silence; closing set code 1, the main loop's
  // first poll found silence again and set 8.
  ASSERT_GE(codes_at_g.size(), 3u);
  EXPECT_EQ(codes_at_g[0], 1);
  EXPECT_EQ(codes_at_g[1], 1);
  EXPECT_EQ(codes_at_g[2], 8);
  const std::string after = s.line[0]->sent_text().substr(sent_at_loss);
  EXPECT_EQ(after.substr(0, 4), "gcXg") << after;
  EXPECT_TRUE(writes(*s.line[0]).empty());
}

}  // namespace
