#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "tests/sim/wire.h"

using simtest::kMs;
using simtest::kSec;
using simtest::Wire;

namespace {

struct Report {
  std::vector<uint8_t> b;
  int throttle() const { return b[0] == 0x20 ? -1 : b[0] == 0x60 ? 1 : 0; }
  int loads_on() const { return (b[5] >> 1) & 0x0F; }
  uint8_t speed() const { return b[5] & 0xC0; }
  bool lo() const { return speed() == 0x80; }
  bool hi() const { return speed() == 0x40; }
  bool phase() const { return b[5] & 0x20; }
  bool overheat() const { return b[3] & 0x08; }
  bool overspeed() const { return b[3] & 0x10; }
};

Report poll(Wire& w) {
  Report r{w.poll()};
  if (r.b.size() != 8) ADD_FAILURE() << "status reply of " << r.b.size() << " bytes";
  r.b.resize(8);
  return r;
}

double managed_of(const sim::Controller& c, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += c.true_load_w()[i];
  return s;
}

// Everything a single report must satisfy, against the plant behind it.
void check_report(const Report& r, const sim::Controller& c, const sim::PlantState& p) {
  const auto& cfg = c.config();
  const double b3 = cfg[3];
  const double f0 = p.setpoint_hz;

  ASSERT_TRUE(r.b[0] == 0x00 || r.b[0] == 0x20 || r.b[0] == 0x60) << int(r.b[0]);
  EXPECT_EQ(r.throttle(), p.throttle);
  EXPECT_EQ(r.b[2], std::lround(p.gate_w / 12000 * 255));
  EXPECT_EQ(r.b[3] & ~0x18, 0);
  EXPECT_EQ(r.overheat(), p.overheat);
  EXPECT_EQ(r.overspeed(), p.overspeed);
  if (r.overspeed()) {
    EXPECT_GT(p.freq_hz, f0 * 1.04);
  }
  if (r.overheat()) {
    EXPECT_GT(p.ballast_temp_c, 95);
  }
  EXPECT_EQ(r.b[7], std::lround(p.ballast_temp_c));

  EXPECT_EQ(r.b[4] & 0x7F, 0);
  EXPECT_NE(r.speed(), 0) << "LO and HI at once";
  EXPECT_EQ((r.b[4] & 0x80) != 0, r.speed() != 0xC0) << "throttle mode follows the speed";
  if (r.speed() == 0xC0) {
    EXPECT_LE(std::fabs(p.freq_hz - f0), 0.5);
    EXPECT_TRUE(r.phase());
  }
  if (r.lo()) {
    EXPECT_LT(p.freq_hz, f0 - 0.5);
  }
  if (r.hi()) {
    EXPECT_GT(p.freq_hz, f0 + 0.5);
  }

  EXPECT_EQ(r.b[5] & 0x01, 0);
  ASSERT_LE(r.loads_on(), c.loads());
  EXPECT_EQ(r.loads_on(), p.loads_on);

  // Power, from the report: the ballast byte is in steps of config byte 3,
  // the loads are 1..count. While the ballast is neither empty nor full it
  // takes up all slack, so the water's power is all accounted for.
  const double managed = managed_of(c, r.loads_on());
  EXPECT_NEAR(p.managed_w, managed, 1e-6);
  EXPECT_NEAR(p.generated_w, p.user_w + p.ballast_w + p.managed_w, 1e-6);
  EXPECT_NEAR(r.b[1] * b3, p.ballast_w, b3 / 2 + 1e-9);
  if (p.ballast_w > 0 && p.ballast_w < 255 * b3) {
    EXPECT_NEAR(p.water_w, p.user_w + r.b[1] * b3 + managed, b3 / 2 + 1e-6);
  }
  // Nothing left for the users and still loads on: the dump condition of
  // byte 7 "0 pwr left" switches them off at once.
  if (cfg[7] <= 129 && p.ballast_w <= 0 && p.water_w < p.user_w + p.managed_w && !p.setup_running) {
    EXPECT_EQ(r.loads_on(), 0);
  }
}

struct RunCase {
  uint64_t seed;
  int loads;
};

class LongRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(LongRun, EveryReportTellsTheTruth) {
  sim::Options o;
  o.seed = GetParam().seed;
  o.loads = GetParam().loads;
  Wire w(o);
  std::set<int> counts, dampings, speeds, throttles;
  int prev_count = -1, dumps = 0;
  for (int s = 0; s < 2 * 3600; ++s) {
    w.wait(kSec);
    if (s % 600 == 300) w.send(s % 1200 == 300 ? "TU" : "TB");
    const Report r = poll(w);
    check_report(r, w.c, w.at_request);
    if (::testing::Test::HasFailure()) FAIL() << "at second " << s;
    counts.insert(r.loads_on());
    dampings.insert(r.b[6] / 5);
    speeds.insert(r.speed());
    throttles.insert(r.throttle());
    if (prev_count >= 0) {
      // Loads go on one at a time, in order; they go off one at a time or
      // all together when dumped.
      EXPECT_LE(r.loads_on(), prev_count + 1) << "at second " << s;
      if (r.loads_on() < prev_count - 1) {
        EXPECT_EQ(r.loads_on(), 0) << "at second " << s;
        ++dumps;
      }
    }
    prev_count = r.loads_on();
  }
  EXPECT_GE(counts.size(), 4u);
  EXPECT_GE(dampings.size(), 3u);
  EXPECT_TRUE(speeds.count(0xC0));
  EXPECT_EQ(throttles.size(), 3u) << "the water was never both raised and lowered";
}

INSTANTIATE_TEST_SUITE_P(Seeds, LongRun,
                         ::testing::Values(RunCase{1, 15}, RunCase{2, 15}, RunCase{3, 7}, RunCase{4, 7}),
                         [](const auto& info) {
                           return "seed" + std::to_string(info.param.seed) + "_loads" +
                                  std::to_string(info.param.loads);
                         });

TEST(Plant, SameSeedSameStoryOtherSeedOtherStory) {
  auto story = [](uint64_t seed) {
    sim::Options o;
    o.seed = seed;
    Wire w(o);
    std::vector<uint8_t> all;
    for (int s = 0; s < 1800; ++s) {
      w.wait(kSec);
      if (s == 100) w.send("TU");
      const auto r = w.poll();
      all.insert(all.end(), r.begin(), r.end());
    }
    return all;
  };
  const auto a = story(7);
  EXPECT_EQ(a, story(7));
  EXPECT_NE(a, story(8));
}

// Polls every 250 ms for `ns` and returns the reports.
std::vector<Report> watch(Wire& w, int64_t ns) {
  std::vector<Report> v;
  const int64_t start = w.t;
  for (int64_t t = 250 * kMs; t <= ns; t += 250 * kMs) {
    w.wait(std::max<int64_t>(0, start + t - w.t));
    v.push_back(poll(w));
  }
  return v;
}

bool any_throttle(const std::vector<Report>& v, int dir) {
  for (const auto& r : v)
    if (r.throttle() == dir) return true;
  return false;
}

// Config with the automatic water control out of the way: no threshold can
// be crossed.
void thresholds_off(Wire& w) {
  w.send({'V', 16, 0});
  w.send({'V', 17, 255});
}

TEST(Water, RequestsDriveTheThrottleForAWhileAndMoveTheGate) {
  Wire w;
  thresholds_off(w);
  w.wait(5 * kSec);
  const uint8_t gate0 = poll(w).b[2];

  w.send("TU");
  auto v = watch(w, 4 * kSec);
  EXPECT_EQ(v.front().b[0], 0x60);
  EXPECT_EQ(v.back().b[0], 0x00) << "still raising after 4 s";
  const uint8_t gate1 = v.back().b[2];
  // Four pulses of 0.5 s at 400 W/s: 800 W of 12000 W of gate.
  EXPECT_NEAR(gate1 - gate0, 800.0 / 12000 * 255, 1.5);

  w.send("TB");
  v = watch(w, 4 * kSec);
  EXPECT_EQ(v.front().b[0], 0x20);
  EXPECT_EQ(v.back().b[0], 0x00);
  EXPECT_NEAR(gate1 - v.back().b[2], 800.0 / 12000 * 255, 1.5);

  // The pulse length is configuration byte 4, in sixtieths of a second.
  w.send({'V', 19, 60});
  const uint8_t gate2 = poll(w).b[2];
  w.send("TU");
  v = watch(w, 6 * kSec);
  EXPECT_EQ(v[12].b[0], 0x60) << "a 4 s run is over after 3.25 s";
  EXPECT_NEAR(v.back().b[2] - gate2, 1600.0 / 12000 * 255, 1.5);
}

TEST(Water, LessWaterWithNothingToSpareIsIgnored) {
  Wire w;
  thresholds_off(w);
  // Ask for less until nothing is left over.
  for (int i = 0; i < 60 && w.c.plant().ballast_w >= 100; ++i) {
    w.send("TB");
    watch(w, 3 * kSec);
  }
  ASSERT_LT(w.c.plant().ballast_w, 100);
  const uint8_t gate = poll(w).b[2];
  w.send("TB");
  const auto v = watch(w, 3 * kSec);
  EXPECT_FALSE(any_throttle(v, -1));
  EXPECT_EQ(v.back().b[2], gate);
}

TEST(Water, MoreWaterWithTheGateOpenIsIgnored) {
  Wire w;
  thresholds_off(w);
  for (int i = 0; i < 30 && poll(w).b[2] < 255; ++i) {
    w.send("TU");
    watch(w, 3 * kSec);
  }
  ASSERT_EQ(poll(w).b[2], 255);
  w.send("TU");
  EXPECT_FALSE(any_throttle(watch(w, 3 * kSec), 1));
}

TEST(Water, BelowSettingOneTheControllerRaisesTheWater) {
  Wire w;
  const uint8_t gate0 = poll(w).b[2];
  w.send({'V', 16, 255});  // water increases if the ballast is below 5100 W,
  w.send({'V', 17, 255});  // decreases if above: never
  const auto v = watch(w, 90 * kSec);
  EXPECT_TRUE(any_throttle(v, 1));
  EXPECT_FALSE(any_throttle(v, -1));
  // a pulse of 0.5 s (200 W) every 15 s
  EXPECT_GT(v.back().b[2], gate0 + 15);
  // and no load goes on: none fits above that threshold
  for (size_t i = 1; i < v.size(); ++i) EXPECT_LE(v[i].loads_on(), v[i - 1].loads_on());
}

TEST(Water, AboveSettingTwoTheControllerLowersTheWater) {
  Wire w;
  const uint8_t gate0 = poll(w).b[2];
  w.send({'V', 16, 0});
  w.send({'V', 17, 1});  // water decreases if the ballast is above 20 W
  const auto v = watch(w, 120 * kSec);
  EXPECT_TRUE(any_throttle(v, -1));
  EXPECT_FALSE(any_throttle(v, 1));
  EXPECT_LT(v.back().b[2], gate0 - 20);
}

TEST(Water, ResidenceTimeSpacesTheAutomaticPulses) {
  auto pulses = [](uint8_t hi, uint8_t lo) {
    // A ballast larger than the gate can feed and a lower threshold at its
    // top: every pulse the pause allows is called for.
    Wire w;
    w.send({'V', 18, 60});
    w.send({'V', 16, 255});
    w.send({'V', 17, 255});
    w.send({'V', 20, hi});
    w.send({'V', 21, lo});
    int starts = 0, prev = 0;
    for (const auto& r : watch(w, 60 * kSec)) {
      starts += r.throttle() == 1 && prev != 1;
      prev = r.throttle();
    }
    return starts;
  };
  EXPECT_GE(pulses(0, 2), 8);   // 6 s apart
  EXPECT_LE(pulses(0, 20), 2);  // 60 s apart
  EXPECT_GE(pulses(0, 0), 4);   // not used: 10 s apart
  EXPECT_LE(pulses(0, 0), 7);
}

TEST(Plant, FinetuneMovesTheHeldFrequency) {
  Wire w;
  w.send({'V', 0, 255});  // +404 us per cycle
  w.wait(10 * kSec);
  const Report r = poll(w);
  EXPECT_NEAR(w.at_request.setpoint_hz, 1e6 / (1e6 / 60 + 404), 1e-9);
  EXPECT_NEAR(w.at_request.freq_hz, 58.58, 0.3);
  EXPECT_EQ(r.speed(), 0xC0);
}

TEST(Dump, LoLampConditionAndFrequencyCondition) {
  for (uint8_t trip : {uint8_t{130}, uint8_t{135}}) {
    SCOPED_TRACE(int(trip));
    sim::Options o;
    o.seed = 5;
    Wire w(o);
    w.send({'V', 22, trip});
    // Sizes far too small and no margin kept: the controller switches on
    // more than there is, and the condition comes up.
    w.send({'V', 16, 0});
    w.send({'V', 17, 0});
    for (uint8_t i = 1; i <= 15; ++i) w.send({'V', i, 1});
    int dumps = 0, prev = -1;
    for (int s = 0; s < 1800; ++s) {
      w.wait(kSec);
      const Report r = poll(w);
      if (trip == 130 && r.lo()) {
        EXPECT_EQ(r.loads_on(), 0) << "at second " << s;
      }
      if (trip > 130 && w.at_request.freq_hz < 7812.5 / trip) {
        EXPECT_EQ(r.loads_on(), 0) << "at second " << s;
      }
      if (prev > 1 && r.loads_on() == 0) ++dumps;
      prev = r.loads_on();
    }
    EXPECT_GT(dumps, 0) << "the condition never came up";
  }
}

TEST(Alarms, OverspeedAndOverheatWhenTheBallastMustTakeTooMuch) {
  // A threshold no load can get past keeps every managed load off and the
  // water rising, so the ballast has to take everything.
  Wire w;
  w.send({'V', 16, 255});
  bool overspeed = false, overheat = false, cleared = false;
  for (int s = 0; s < 3600; ++s) {
    w.wait(kSec);
    const Report r = poll(w);
    check_report(r, w.c, w.at_request);
    overspeed |= r.overspeed();
    overheat |= r.overheat();
    if (overheat && !r.overheat()) cleared = true;
  }
  EXPECT_TRUE(overspeed);
  EXPECT_TRUE(overheat);
  EXPECT_TRUE(cleared) << "the overheat never passed";
}

TEST(Alarms, NoneInQuietRunning) {
  Wire w;
  for (int s = 0; s < 600; ++s) {
    w.wait(kSec);
    const Report r = poll(w);
    EXPECT_FALSE(r.overheat() || r.overspeed()) << "at second " << s;
  }
}

TEST(Setup, SwitchesLoadsOnInOrderAndStoresWhatItMeasures) {
  sim::Options o;
  o.loads = 7;
  Wire w(o);
  thresholds_off(w);
  w.send({'V', 18, 40});   // a ballast of 10 kW, so that all seven fit in its range
  w.send({'V', 22, 130});  // another overhead factor: the stored bytes no longer fit
  for (int i = 0; i < 3; ++i) {
    w.send("TU");
    watch(w, 3 * kSec);
  }
  while (poll(w).speed() != 0xC0) w.wait(kSec);
  const auto before = w.c.sizes();
  w.send("LS");
  ASSERT_TRUE(w.c.plant().setup_running);
  std::vector<int> seen;
  for (int i = 0; i < 200 && w.c.plant().setup_running; ++i) {
    for (const auto& r : watch(w, kSec))
      if (seen.empty() || seen.back() != r.loads_on()) seen.push_back(r.loads_on());
  }
  ASSERT_FALSE(w.c.plant().setup_running);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], 0);
  int measured = 0;
  for (size_t i = 1; i < seen.size() && seen[i] != 0; ++i) {
    EXPECT_EQ(seen[i], seen[i - 1] + 1);
    measured = seen[i];
  }
  ASSERT_GE(measured, 4);
  const double unit = 40 / 1.35;
  for (int i = 0; i < 7; ++i) {
    if (i < measured - 1 || (i == measured - 1 && w.c.sizes()[i] != before[i])) {
      EXPECT_NEAR(w.c.sizes()[i], w.c.true_load_w()[i] / unit, 80 / unit + 2) << "load " << i + 1;
      EXPECT_NE(w.c.sizes()[i], before[i]) << "load " << i + 1;
    } else if (i >= measured) {
      EXPECT_EQ(w.c.sizes()[i], before[i]) << "load " << i + 1;
    }
  }
  // The list read back shows the new sizes.
  w.send("c");
  w.send("X");
  EXPECT_EQ(w.send("X").bytes.at(0), w.c.sizes()[0]);
}

TEST(Setup, IgnoredWithoutABallastToMeasureBy) {
  Wire w;
  w.send({'V', 18, 0});
  w.send("LS");
  EXPECT_FALSE(w.c.plant().setup_running);
}

}  // namespace
