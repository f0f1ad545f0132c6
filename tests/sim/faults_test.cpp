#include <gtest/gtest.h>

#include <string>

#include "tests/sim/wire.h"

using simtest::kMs;
using simtest::kSec;
using simtest::Wire;

namespace {

sim::Options with(const sim::Faults& f) {
  sim::Options o;
  o.faults = f;
  return o;
}

TEST(Faults, SilentHearsAndAnswersNothingUntilCleared) {
  sim::Faults f;
  f.silent = true;
  Wire w(with(f));
  for (const char* cmd : {"g", "c", "X", "m", "z"}) EXPECT_EQ(w.send(cmd).size(), 0u) << cmd;
  w.send({'V', 16, 77});  // lost on the cut line
  w.c.set_faults({});
  const auto cfg = w.send("c").bytes;
  ASSERT_EQ(cfg.size(), 8u);
  EXPECT_NE(cfg[1], 77);
  EXPECT_EQ(w.send("g").size(), 8u);
}

TEST(Faults, SilentDropsRepliesStillQueued) {
  Wire w;
  w.c.receive('g', w.t);
  w.c.set_faults(sim::Faults{.silent = true});
  EXPECT_EQ(w.c.next_output_time(), INT64_MAX);
}

class Cut : public ::testing::TestWithParam<int> {};

TEST_P(Cut, EveryReplyStopsAfterKBytes) {
  const int k = GetParam();
  sim::Faults f;
  f.cut_after = k;
  Wire w(with(f));
  const auto full = w.c.config();
  const auto g = w.send("g");
  EXPECT_EQ(g.size(), static_cast<size_t>(std::min(k, 8)));
  const auto c = w.send("c");
  ASSERT_EQ(c.size(), static_cast<size_t>(std::min(k, 8)));
  for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c.bytes[i], full[i]);
  EXPECT_EQ(w.send("X").size(), static_cast<size_t>(std::min(k, 1)));
  EXPECT_EQ(w.send("m").size(), static_cast<size_t>(std::min(k, 1)));
}

INSTANTIATE_TEST_SUITE_P(K, Cut, ::testing::Values(0, 1, 3, 7, 8),
                         [](const auto& info) { return std::to_string(info.param); });

TEST(Faults, NoiseAddsOneByteSomewhereInAReply) {
  sim::Faults f;
  f.noise_per_mille = 1000;
  Wire w(with(f));
  const auto cfg = w.c.config();
  int inside = 0;
  for (int i = 0; i < 50; ++i) {
    const auto r = w.send("c").bytes;
    ASSERT_EQ(r.size(), 9u);
    // Taking one byte out gives the record back.
    bool found = false;
    for (size_t at = 0; at < 9 && !found; ++at) {
      found = true;
      for (size_t i = 0, j = 0; i < 9; ++i) {
        if (i == at) continue;
        found = found && r[i] == cfg[j++];
      }
      if (found && at < 8) ++inside;
    }
    EXPECT_TRUE(found);
  }
  EXPECT_GT(inside, 0) << "noise only ever after the reply";

  f.noise_per_mille = 250;
  w.c.set_faults(f);
  int noisy = 0;
  for (int i = 0; i < 2000; ++i) noisy += w.send("X").size() == 2;
  EXPECT_GT(noisy, 400);
  EXPECT_LT(noisy, 600);
}

TEST(Faults, LateRepliesKeepTheirPace) {
  sim::Faults f;
  f.late_ns = 200 * kMs;
  Wire w(with(f));
  const int64_t arrived = w.t + sim::Controller::kCharNs;
  const auto r = w.send("g");
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r.times[0], arrived + sim::Controller::kTurnaroundNs + 200 * kMs + sim::Controller::kCharNs);
  EXPECT_EQ(r.times[7] - r.times[0], 7 * sim::Controller::kCharNs);
}

TEST(Faults, XAnsweredWithFF) {
  sim::Faults f;
  f.x_ff = true;
  Wire w(with(f));
  w.send("c");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(w.send("X").bytes.at(0), 0xFF);
  // Cleared, the list starts at its count again.
  w.c.set_faults({});
  w.send("c");
  EXPECT_EQ(w.send("X").bytes.at(0), 15);
}

TEST(Faults, WrongCountsFirstInEveryCycle) {
  sim::Faults f;
  f.x_wrong_first = 3;
  sim::Options o = with(f);
  o.loads = 7;
  Wire w(o);
  for (int round = 0; round < 3; ++round) {
    if (round != 1) w.send("c");  // round 1 follows on from the wrap
    for (int i = 0; i < 3; ++i) {
      const uint8_t a = w.send("X").bytes.at(0);
      EXPECT_TRUE(a != 7 && a != 15 && a != 0xFF) << int(a);
    }
    EXPECT_EQ(w.send("X").bytes.at(0), 7);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(w.send("X").bytes.at(0), w.c.sizes()[i]);
  }
}

TEST(Faults, PlantIsTheSameWhateverTheLineDoes) {
  // Faults draw on their own random numbers: the plant's story does not
  // change with them.
  sim::Faults f;
  f.noise_per_mille = 500;
  f.cut_after = 5;
  sim::Controller a, b(with(f));
  uint8_t byte;
  for (int s = 0; s < 300; ++s) {
    const int64_t t = s * kSec;
    for (sim::Controller* c : {&a, &b}) {
      c->receive('g', t);
      c->receive('X', t + 10 * kMs);
      while (c->take_output(t + 500 * kMs, &byte)) {
      }
    }
    ASSERT_EQ(a.status(), b.status()) << "at second " << s;
  }
}

}  // namespace
