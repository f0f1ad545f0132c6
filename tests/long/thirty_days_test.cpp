// The whole program under the simulated controller for a month of virtual
// time from power on (some minutes of real time).
#include <gtest/gtest.h>

#include "tests/app/long_run.h"

namespace {

using namespace scen;

TEST(LongRun, ThirtyDaysUnderTheSimulator) {
  Scenario s;
  run_and_check(s, 30 * kDay + 60 * kSec);
}

}  // namespace
