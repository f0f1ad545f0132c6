// The timer tick over long uptimes: tick k falls at exactly
// k * 65536 / 1193182 s after the machine started, however long it has run.
#include <gtest/gtest.h>

#include "pc/machine.h"
#include "pc/platform.h"

namespace {

constexpr int64_t kSec = 1000000000;
constexpr int64_t kHour = 3600 * kSec;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kYear = 365 * kDay + kDay / 4;

// The exact time of tick k, worked out wide.
__int128 exact_wide(int64_t k) { return __int128(k) * 65536 * kSec / 1193182; }
int64_t exact_tick_time(int64_t k) { return int64_t(exact_wide(k)); }

TEST(TickArithmetic, ExactForAnyReachableUptime) {
  // Up to the last tick a signed 64-bit nanosecond clock can show.
  const int64_t last = pc::ticks_at(INT64_MAX);
  EXPECT_TRUE(exact_wide(last) <= INT64_MAX && exact_wide(last + 1) > INT64_MAX);
  for (int64_t k : {int64_t(1), int64_t(140737), int64_t(140738), int64_t(196641), int64_t(47196), int64_t(1573040),
                    int64_t(574000000), int64_t(57400000000), last - 1, last}) {
    SCOPED_TRACE(k);
    const int64_t t = exact_tick_time(k);
    EXPECT_EQ(pc::tick_time(k), t);
    EXPECT_EQ(pc::ticks_at(t), k) << "on the tick";
    EXPECT_EQ(pc::ticks_at(t - 1), k - 1) << "a nanosecond before";
    if (k < last) {
      EXPECT_EQ(pc::ticks_at(exact_tick_time(k + 1) - 1), k) << "a nanosecond before the next";
    }
  }
  EXPECT_EQ(pc::ticks_at(0), 0);
}

int g_ticks = 0;
void count_tick() { ++g_ticks; }

// Runs `n` ticks on a machine that has been up `uptime`: each one exactly
// on time, counted once.
void expect_ticks_on_time(pc::Machine& m, pc::VirtualClock& clock, int64_t uptime, int n) {
  const int64_t t0 = clock.now() - uptime;
  const int64_t k0 = pc::ticks_at(uptime);
  ASSERT_EQ(m.bios_ticks(), uint64_t(k0));
  g_ticks = 0;
  pc::setvect(0x1C, count_tick);
  for (int i = 1; i <= n; ++i) {
    const int seen = g_ticks;
    pc::halt();
    ASSERT_EQ(g_ticks, seen + 1) << "one tick per wait, tick " << i;
    ASSERT_EQ(clock.now() - t0, exact_tick_time(k0 + i)) << "tick " << i;
    ASSERT_EQ(m.bios_ticks(), uint64_t(k0 + i));
  }
}

TEST(LongUptime, ThreeHoursFromPowerOnTickByTick) {
  // Every tick from power on to past three hours, where the products of a
  // time and a rate once outgrew 64 bits.
  pc::VirtualClock clock;
  pc::Machine m{clock};
  pc::MachineScope scope{m};
  expect_ticks_on_time(m, clock, 0, int(pc::ticks_at(3 * kHour + kSec)));
  EXPECT_GT(clock.now(), 3 * kHour);
}

TEST(LongUptime, MachinesUpForDaysAndYearsTickOnTime) {
  for (int64_t uptime : {3 * kHour, 30 * kDay, kYear, 100 * kYear, 100 * kYear + 7 * kSec / 10}) {
    SCOPED_TRACE(uptime);
    pc::VirtualClock clock(1700000000, uptime);
    pc::Machine m{clock, uptime};
    pc::MachineScope scope{m};
    expect_ticks_on_time(m, clock, uptime, 2000);
    // A 3-tick wait still lasts 2 to 3 periods, from anywhere in a period.
    pc::setvect(0x1C, count_tick);
    m.sleep_until(clock.now() + 20000000);
    const int64_t start = clock.now();
    g_ticks = 0;
    while (g_ticks < 3) pc::halt();
    EXPECT_GT(clock.now() - start, 2 * pc::tick_time(1));
    EXPECT_LE(clock.now() - start, 3 * pc::tick_time(1));
  }
}

TEST(LongUptime, AHostUpLongerThanTheMachineCountsFromTheMachinesStart) {
  // The host clock has run a year; the machine starts now.
  pc::VirtualClock clock(1700000000, kYear);
  pc::Machine m{clock};
  pc::MachineScope scope{m};
  expect_ticks_on_time(m, clock, 0, 100);
}

}  // namespace
