// Reading the load size list: the exchange, the watt conversion and the
// size column.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/app/scenario.h"

namespace {

using namespace scen;

struct SizesTest : ::testing::Test, Rig {
  FakeTav tav;
  tav::COMMTABLE* comm = &tav::port[0];
  SizesTest() {
    wire(1, tav);
    start();
    tav::init_a2d();
  }
};

struct WattCase {
  uint8_t raw;
  int16_t watts;
  const char* shown;  // at column 73
};
struct WattGroup {
  uint8_t step;  // configuration byte 3
  uint8_t trip;  // configuration byte 7
  std::vector<WattCase> cases;
};

TEST_F(SizesTest, SizeBytesBecomeTheNearestTenWattsShownAtColumn73) {
  const WattGroup groups[] = {
      {20, 0, {{50, 600, " 600W"}, {1, 10, "  10W"}, {0, 0, "     "}, {255, 3040, "3040W"}}},
      {20, 129, {{50, 600, " 600W"}}},
      {20, 130, {{50, 740, " 740W"}}},  // 740.7
      {20, 131, {{50, 1140, "1140W"}}},  // 1136.4
      {20, 255, {{7, 160, " 160W"}}},    // 159.1
      {5, 0, {{3, 10, "  10W"}}},        // 8.95
      {100, 0, {{100, 5970, "5970W"}}},
      // Five digits fill the field without the W, which would land on the box edge.
      {100, 131, {{100, 11360, "11360"}, {88, 10000, "10000"}, {87, 9890, "9890W"}}},
      // What does not fit in 16 bits is held at the largest multiple of 10 that does.
      {255, 0, {{215, 32720, "32720"}, {216, 32760, "32760"}}},
      {255, 131, {{255, 32760, "32760"}}},
      {0, 0, {{200, 0, "     "}}},  // no configuration read: step 0
  };
  for (const WattGroup& g : groups) {
    SCOPED_TRACE(::testing::Message() << "step " << int(g.step) << " trip " << int(g.trip));
    tav.config[3] = g.step;
    tav.config[7] = g.trip;
    tav.sizes.assign(15, 0);
    for (size_t i = 0; i < g.cases.size(); ++i) tav.sizes[i] = g.cases[i].raw;
    ASSERT_EQ(tav::TAV_Sizelist(comm), 1);
    EXPECT_EQ(tav::no_of_loads, 15);
    for (size_t i = 0; i < g.cases.size(); ++i) {
      const WattCase& c = g.cases[i];
      SCOPED_TRACE(int(c.raw));
      EXPECT_EQ(tav::WattBuff[i], c.watts);
      EXPECT_EQ(text(73, 5 + int(i), int(strlen(c.shown))), c.shown);
      EXPECT_EQ(text(78, 5 + int(i), 1), " ") << "the field ends at column 77";
    }
  }
}

TEST_F(SizesTest, OverheadFollowsTheDumpConditionAtEachReading) {
  for (auto [trip, factor] : {std::pair{0, 1.6755f}, std::pair{129, 1.6755f}, std::pair{130, 1.35f},
                              std::pair{131, 0.88f}, std::pair{255, 0.88f}}) {
    tav.config[7] = uint8_t(trip);
    tav::TAV_Sizelist(comm);
    EXPECT_EQ(tav::overhead, factor) << trip;
    EXPECT_EQ(tav::step, 20.0f);
  }
}

TEST_F(SizesTest, OneReadingIsTheConfigurationThenTheCountThenOneRequestPerLoad) {
  tav.sizes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  line[0]->sent.clear();
  EXPECT_EQ(tav::TAV_Sizelist(comm), 1);
  EXPECT_EQ(line[0]->sent_text(), "c" + std::string(16, 'X'));
  EXPECT_EQ(tav::WattBuff[14], 180);  // 15 * 20 / 1.6755 = 179.0
}

TEST_F(SizesTest, SevenLoadsLeaveTheOtherEightRowsAndEntriesAlone) {
  tav.loads = 7;
  for (int i = 0; i < 15; ++i) tav::WattBuff[i] = 1230;
  tav::gotoxy(73, 12);
  tav::cprintf("%s", "keep!");
  EXPECT_EQ(tav::TAV_Sizelist(comm), 1);
  EXPECT_EQ(tav::no_of_loads, 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(text(73, 5 + i, 5), " 600W") << i;
  EXPECT_EQ(text(73, 12, 5), "keep!");
  for (int i = 7; i < 15; ++i) EXPECT_EQ(tav::WattBuff[i], 1230) << i;
  for (int r = 13; r <= 19; ++r) EXPECT_EQ(text(73, r, 5), "     ") << r;
}

TEST_F(SizesTest, AnythingButSevenOrFifteenIsSkippedAsTheCount) {
  tav.x_script = {3, 0, 16};
  tav.sizes.assign(15, 100);
  line[0]->sent.clear();
  EXPECT_EQ(tav::TAV_Sizelist(comm), 1);
  EXPECT_EQ(tav::no_of_loads, 15);
  EXPECT_EQ(line[0]->count_sent('X'), 3 + 1 + 15);
  EXPECT_EQ(tav::WattBuff[0], 1190);  // 100 * 20 / 1.6755 = 1193.7
}

TEST_F(SizesTest, FifteenUnsuitableCountsEndTheReadingWithNoFurtherRequest) {
  for (int i = 0; i < 14; ++i) tav.x_script.push_back(3);
  tav.x_script.push_back(9);
  tav::WattBuff[0] = 4321;
  line[0]->sent.clear();
  EXPECT_EQ(tav::TAV_Sizelist(comm), 0);
  EXPECT_EQ(tav::no_of_loads, 9);
  run_until(machine.now() + kSec);  // a request sent after all would show now
  EXPECT_EQ(line[0]->count_sent('X'), 15);
  EXPECT_EQ(tav::WattBuff[0], 4321);
}

TEST_F(SizesTest, NoAnswerToTheCountKeepsEverything) {
  tav.x_script = {-1};
  tav::WattBuff[3] = 777;
  tav::gotoxy(73, 8);
  tav::cprintf("%s", " 777W");
  EXPECT_EQ(tav::TAV_Sizelist(comm), 0);
  EXPECT_EQ(tav::no_of_loads, -1);
  EXPECT_EQ(tav::WattBuff[3], 777);
  EXPECT_EQ(text(73, 8, 5), " 777W");
}

TEST_F(SizesTest, ANoAnswerAfterUnsuitableCountsLeavesNoCount) {
  // Each script ends in a request without answer; before it, counts the
  // reading skipped, and a whole good reading before that.
  const std::vector<std::deque<int>> scripts = {
      {3, -1}, {0, 16, 200, -1}, {14, 13, 12, 11, 10, 9, 8, 6, 5, 4, 3, 2, 1, -1}};
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.size());
    ASSERT_EQ(tav::TAV_Sizelist(comm), 1);
    tav.x_script = script;
    EXPECT_EQ(tav::TAV_Sizelist(comm), 0);
    EXPECT_EQ(tav::no_of_loads, -1);
    EXPECT_TRUE(tav.x_script.empty());
  }
}

TEST_F(SizesTest, ASilentControllerCostsOneTimeoutPerRequest) {
  tav.silent = true;
  const int64_t t0 = machine.now();
  EXPECT_EQ(tav::TAV_Sizelist(comm), 0);
  EXPECT_EQ(tav::no_of_loads, -1);
  EXPECT_EQ(line[0]->sent_text(), "cX");
  // Two requests, each one receive timeout plus its character.
  EXPECT_LT(machine.now() - t0, 2 * (165 * kMs + kCharNs));
  EXPECT_GT(machine.now() - t0, 2 * 110 * kMs);
}

TEST_F(SizesTest, AnUnansweredSizeCountsAs255Units) {
  tav.x_script = {15, 50, -1};
  EXPECT_EQ(tav::TAV_Sizelist(comm), 1);
  EXPECT_EQ(tav::WattBuff[0], 600);
  EXPECT_EQ(tav::WattBuff[1], 3040);  // 255 * 20 / 1.6755
}

TEST_F(SizesTest, ZeroOrNegativeSizesShowAsBlanks) {
  for (int16_t w : {int16_t(0), int16_t(-10), int16_t(10), int16_t(9990)}) {
    tav::WattBuff[2] = w;
    tav::gotoxy(73, 7);
    tav::Print_Watts(2);
    EXPECT_EQ(text(73, 7, 5), w > 0 ? (w == 10 ? "  10W" : "9990W") : "     ") << w;
  }
}

}  // namespace
