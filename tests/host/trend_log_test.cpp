// The trend log of a scripted run in virtual time: a known sequence of
// reports, an alarm, a loss and return of communications and a quiet
// spell give known lines; a moved log is opened again.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "host/plant_record.h"
#include "tests/app/scenario.h"

namespace {

using scen::kMs;
using scen::kSec;

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> v;
  for (std::string l; std::getline(f, l);) v.push_back(l);
  return v;
}

// A line without its time, and its time in ms of the day.
std::string rest(const std::string& l) { return l.substr(l.find(',') + 1); }
int64_t ms_of_day(const std::string& l) {
  return ((std::stoll(l.substr(11, 2)) * 60 + std::stoll(l.substr(14, 2))) * 60 + std::stoll(l.substr(17, 2))) * 1000 +
         std::stoll(l.substr(20, 3));
}

// Local time 90 minutes ahead of UTC, to see the zone written out.
class TrendLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    old_tz_ = tz ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", "<+0130>-1:30", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_tz_;
  bool had_tz_ = false;
};

constexpr uint8_t kA[8] = {0x40, 0x80, 0x00, 0x00, 0x80, 0xE0, 0x32, 0x00};
const std::string kLineA = "0x40,0x80,0x00,0x00,0x80,0xE0,0x32,0x00,none,speed,ok,0,0,0,8,10,0,";
const std::string kNoReport = ",,,,,,,,,,,,,,,,,";

TEST_F(TrendLogTest, KnownRunGivesItsLines) {
  scen::Scenario s;
  s.limit = 200 * kSec;
  scen::FakeTav tav;
  tav.config[3] = 50;  // 50 W a count: byte 1 = 0x80 is 6.4 kW
  std::copy(kA, kA + 8, tav.status.begin());
  tav.on_g = [&](int n) {
    std::copy(kA, kA + 8, tav.status.begin());
    tav.cut = -1;
    tav.silent = false;
    if (n >= 30 && n < 35) tav.status[3] = 0x08;  // OVERHEAT
    if (n >= 32 && n < 35) tav.status[5] = 0x46;  // speed HI, PHASE lit, 3 loads on
    if (n == 40) tav.cut = 3;
    if (n > 40 && s.machine.now() < 70 * kSec) tav.silent = true;  // a minute and more
  };
  s.wire(1, tav);
  host::PlantRecord rec(s.machine, nullptr);
  std::string error;
  ASSERT_TRUE(rec.open_log("trend.csv", &error)) << error;
  s.key(150 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);
  rec.flush();

  const std::vector<std::string> got = lines_of("trend.csv");
  const std::vector<std::string> want = {
      "report,,1,1," + kLineA,                                                  // the first report
      "report,,1,1," + kLineA + "6.4",                                          // 25th: the kW figure
      "report,,1,1,0x40,0x80,0x00,0x08,0x80,0xE0,0x32,0x00,none,speed,ok,0,1,0,8,10,0,6.4",
      "alarm,overheat on,1,1,0x40,0x80,0x00,0x08,0x80,0xE0,0x32,0x00,none,speed,ok,0,1,0,8,10,0,6.4",
      "report,,1,1,0x40,0x80,0x00,0x08,0x80,0x46,0x32,0x00,none,speed,hi,1,1,0,8,10,3,6.4",
      "report,,1,1," + kLineA + "6.4",
      "alarm,overheat off,1,1," + kLineA + "6.4",
      "comms_lost,3 of 8 bytes,0,8" + kNoReport + ",",                         // lamps and kW blanked
      "down,,0,8" + kNoReport + ",",                                            // a minute of silence
      "comms_back,,1,1," + kLineA,                                              // kW blank until the 50th sample
      "report,,1,1," + kLineA + "6.4",
      "unchanged,,1,1," + kLineA + "6.4",                                       // a minute of the same
  };
  ASSERT_EQ(got.size(), want.size() + 1) << testing::PrintToString(got);
  EXPECT_EQ(got[0] + "\n", host::TrendLog::kHeader);
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string& l = got[i + 1];
    EXPECT_EQ(rest(l), want[i]) << "line " << i + 2;
    // 2023-11-14T22:13:20Z is the virtual clock's start, here at +01:30.
    EXPECT_EQ(l.substr(0, 11), "2023-11-14T") << l;
    EXPECT_EQ(l.substr(19, 1) + l.substr(23, 7), ".+01:30,") << l;
  }
  // Times in order; the quiet lines a minute after the one before.
  for (size_t i = 2; i < got.size(); ++i) EXPECT_LE(ms_of_day(got[i - 1]), ms_of_day(got[i]));
  EXPECT_EQ(ms_of_day(got[1]) / 1000, (23 * 60 + 43) * 60 + 20);
  for (size_t i : {size_t(9), got.size() - 1}) {
    const int64_t gap = ms_of_day(got[i]) - ms_of_day(got[i - 1]);
    EXPECT_GE(gap, 60000) << got[i];
    EXPECT_LT(gap, 60500) << got[i];
  }
}

// As logrotate does it: the file is renamed, removed or (copytruncate)
// emptied in place; within its check interval the log is a file with the
// header and the current state first.
TEST_F(TrendLogTest, MovedRemovedOrEmptiedLogStartsAgain) {
  enum How { kRename, kRemove, kTruncate };
  for (How how : {kRename, kRemove, kTruncate}) {
    SCOPED_TRACE(how == kRename ? "renamed" : how == kRemove ? "removed" : "emptied");
    scen::Scenario s;
    scen::FakeTav tav;
    tav.config[3] = 0;  // the kW figure stays 0.0 once shown
    s.wire(1, tav);
    host::PlantRecord rec(s.machine, nullptr);
    std::string error;
    ASSERT_TRUE(rec.open_log("trend.csv", &error)) << error;
    s.at(3 * kSec, [&] {
      if (how == kRemove) std::remove("trend.csv");
      if (how == kRename) std::rename("trend.csv", "trend.csv.1");
      if (how == kTruncate) {
        std::filesystem::copy_file("trend.csv", "trend.csv.1");
        truncate("trend.csv", 0);

      }
    });
    // A change after the move, then a check within the interval. Emptied
    // in place, the file is still the one written: the change comes after
    // a new header.
    s.at_poll(4 * kSec, [&] { tav.status[1] = 0x30; });
    s.at(3 * kSec + host::PlantRecord::kRotationCheckNs + 500 * kMs, [&] {
      const std::vector<std::string> now = lines_of("trend.csv");
      ASSERT_EQ(now.size(), 2u) << testing::PrintToString(now);
      EXPECT_EQ(now[0] + "\n", host::TrendLog::kHeader);
      EXPECT_EQ(rest(now[1]).substr(0, 17), how == kTruncate ? "report,,1,1,0x40," : "unchanged,,1,1,0x") << now[1];
      EXPECT_NE(now[1].find(",0x30,"), std::string::npos) << now[1];
    });
    s.key(15 * kSec, tav::ESC);
    EXPECT_EQ(s.run({}), 0);
    if (how == kRename) {
      const std::vector<std::string> old = lines_of("trend.csv.1");
      // Header, the first report, the kW figure shown, the change.
      ASSERT_EQ(old.size(), 4u) << testing::PrintToString(old);
      EXPECT_NE(old[3].find(",0x30,"), std::string::npos);
    }
  }
}

TEST(TrendLogFile, AnExistingLogIsAppendedToWithoutASecondHeader) {
  scen::TempDir dir;
  {
    std::ofstream f("old.csv");
    f << host::TrendLog::kHeader << "earlier line\n";
  }
  host::TrendLog log;
  std::string error;
  ASSERT_TRUE(log.open("old.csv", &error)) << error;
  host::TrendEntry e;
  e.event = "down";
  log.write(e);
  log.close();
  const std::vector<std::string> v = lines_of("old.csv");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[1], "earlier line");
  EXPECT_EQ(rest(v[2]), "down,,0,0" + kNoReport + ",");

  EXPECT_FALSE(log.open(dir.path(), &error));  // a folder
  EXPECT_NE(error.find(dir.path()), std::string::npos) << error;
  EXPECT_FALSE(log.open(dir.path() + "/no/such/dir/x.csv", &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
