// The whole program against the simulated controller on machines that
// have been up for hours, days and years, and through hours of running:
// the tick count stays exact, every poll is answered, the kW average and
// the activity line are what the reports make them.
#include <gtest/gtest.h>

#include "tests/app/long_run.h"

namespace {

using namespace scen;

TEST(Uptime, TheProgramOnAMachineUpForHoursDaysAndYears) {
  for (int64_t uptime : {3 * kHour, 30 * kDay, kYear, 100 * kYear}) {
    SCOPED_TRACE(uptime / kSec);
    Scenario s(uptime);
    run_and_check(s, 2 * 60 * kSec);
  }
}

TEST(Uptime, TheProgramRunsThreeHoursFromPowerOn) {
  // Past 2 h 8 min 50 s, where the tick arithmetic once overflowed.
  Scenario s;
  run_and_check(s, 3 * kHour + 60 * kSec);
}

}  // namespace
