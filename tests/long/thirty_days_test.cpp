// The whole program under the simulated controller for a month of virtual
// time from power on (some minutes of real time).
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/app/long_run.h"

namespace {

using namespace scen;

TEST(LongRun, ThirtyDaysUnderTheSimulator) {
  Scenario s;
  const RunStats st = run_and_check(s, 30 * kDay + 60 * kSec);
  std::printf("%lld polls, %lld reports, %llu ticks in %.0f s of virtual time; KW UNUSED \"%s\"\n",
              (long long)st.polls, (long long)st.reports, (unsigned long long)s.machine.bios_ticks(),
              double(s.machine.now()) / 1e9, st.kw.c_str());
}

}  // namespace
