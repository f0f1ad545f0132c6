#pragma once
// The whole program against the simulated controller for a long stretch of
// virtual time, and what the operator sees at the end of it: the tick
// count exact, every poll answered at the line's rate, the kW average and
// the activity line what the reports make them.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "tests/app/scenario.h"

namespace scen {

constexpr int64_t kHour = 3600 * kSec;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kYear = 365 * kDay + kDay / 4;

struct RunStats {
  int64_t polls = 0;
  int64_t down = 0;     // polls after the first that found communications down
  int64_t reports = 0;  // reports seen on the wire
  std::array<uint8_t, 25> group{};  // byte 1 of each report of the group of 25 going on
  std::array<uint8_t, 25> last{};   // and of the last complete group
  std::string kw;                   // the KW UNUSED field at the end
};

// Runs the program for `span` under the simulator, ends it with ESC and
// checks what the operator would see at that moment.
inline RunStats run_and_check(Scenario& s, int64_t span) {
  s.wire_sim(1);
  TestLine& line = *s.line[0];
  RunStats st;
  s.every_poll = [&] {
    // Between two requests the wire carries exactly one report.
    if (st.polls > 0 && line.received.size() >= 8) {
      st.group[size_t(st.reports % 25)] = line.received[line.received.size() - 7].b;
      if (++st.reports % 25 == 0) st.last = st.group;
    }
    ++st.polls;
    st.down += st.polls > 1 && tav::comm_disp == 8;
    line.received.clear();
    line.sent.clear();
  };
  const int64_t end = s.t0 + span;
  s.limit = span + 10 * kSec;
  s.at(end, [&] {
    // The screen as it stands after the last complete poll.
    char kw[8] = "    ";
    if (st.reports >= 25) {
      float sum = 0.0f;  // in the order the program adds them
      for (uint8_t b : st.last) sum += float(uint16_t((b & 0xF8) * tav::CfigBuff[3])) / 1000.0f;
      snprintf(kw, sizeof kw, "%4.1f", double(sum / 25.0f));
    }
    st.kw = s.text(5, 19, 4);
    EXPECT_EQ(st.kw, kw) << "the average of the last 25 reports";
    EXPECT_EQ(s.text(1, 24, 34), " Sending status report requests.  ");
    EXPECT_EQ(s.text(1, 25, 34), " Receiving & displaying data...   ");
    EXPECT_TRUE(s.colours(1, 24, 34, tav::WHITE, tav::GREEN));
    s.machine.keyboard.push({27, 1});
  });
  const uint64_t ticks_before = s.machine.bios_ticks();
  EXPECT_EQ(s.run({}), 0);
  EXPECT_FALSE(s.timed_out);

  // One tick every 65536 / 1193182 s of the machine's uptime, none lost or doubled.
  const int64_t uptime = s.machine.now();  // the machine started at clock 0
  EXPECT_EQ(s.machine.bios_ticks(), uint64_t(pc::ticks_at(uptime)));
  EXPECT_EQ(s.machine.bios_ticks() - ticks_before, uint64_t(pc::ticks_at(uptime) - pc::ticks_at(s.t0)));
  // Polls at the line's rate: a request, the turnaround, 8 reply bytes.
  const int64_t period = 9 * kCharNs + sim::Controller::kTurnaroundNs;
  EXPECT_GT(st.polls, span / period * 95 / 100);
  EXPECT_LE(st.polls, span / period + 1);
  EXPECT_EQ(st.down, 0);
  EXPECT_GE(st.reports, 25);
  return st;
}

}  // namespace scen
