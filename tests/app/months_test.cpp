// Months of running: the whole program against the simulated plant for 90
// virtual days, with a random operator session into a dialog every day.
// Each day is some live running; the rest of the day passes at once,
// as for a PC too busy to see its ticks. Nothing may grow, the tick may not
// drift, the receive timeout may not stretch, and at the end the kW figure
// is the average of the reports and the names file holds what was typed.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/app/scenario.h"
#include "tests/support/proc.h"

namespace {

using namespace scen;

constexpr int64_t kDay = 86400 * kSec;
constexpr int kDays = 90;
constexpr int64_t kSlot = 5 * 60 * kSec;  // one operator session each
// Live running per day: the first day three hours straight (past the two
// hours where a 64-bit tick product gave out), then five minutes a day.
int64_t live(int day) { return day == 0 ? 36 * kSlot : kSlot; }

size_t heap_in_use() { return mallinfo2().uordblks; }

using support::rss_kb;

std::string file_bytes(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One operator session into a dialog, as keys after the day's start; every
// session ends back in the main loop well within the live minute. What a
// names session types goes into `names`, the file as it must be after it.
struct Key {
  int64_t at;
  uint8_t ch, scan;
};
std::vector<Key> session(std::mt19937& rng, std::string& names) {
  const uint8_t up = 0x48, down = 0x50, left = 0x4B, right = 0x4D;
  std::vector<Key> k;
  auto t = [&](int64_t ms) { return ms * kMs; };
  switch (rng() % 8) {
    case 0:  // the information message, read to the end and closed
      k = {{t(2000), 'M', 0x32}, {t(30000), ' ', 0x39}};
      break;
    case 1:  // the message abandoned while it is read
      k = {{t(2000), 'm', 0x32}, {t(2000 + rng() % 4000), 27, 1}};
      break;
    case 2:  // the size editor: walk some rows, each committed as it was
      k = {{t(2000), 'S', 0x1F}, {t(2500), 'M', 0x32}};
      for (unsigned i = 0, n = 1 + rng() % 5; i < n; ++i) k.push_back({t(3000 + 400 * i), 0, uint8_t(rng() % 2 ? down : up)});
      k.push_back({t(6000), 27, 1});
      break;
    case 3:  // the automatic load setup
      k = {{t(2000), 's', 0x1F}, {t(2500), 'A', 0x1E}};
      break;
    case 4:  // the size menu left alone
      k = {{t(2000), 'S', 0x1F}, {t(4000), 27, 1}};
      break;
    case 5: {  // the configuration: one setting up a step and back
      k = {{t(2000), 'C', 0x2E}};
      const unsigned y = 1 + rng() % 4;
      for (unsigned i = 0; i < y; ++i) k.push_back({t(3000 + 300 * i), 0, down});
      k.push_back({t(5000), 0, right});
      k.push_back({t(5500), 0, left});
      k.push_back({t(6000), 0, up});
      k.push_back({t(7000), 27, 1});
      break;
    }
    case 6: {  // the names: a few rows up or down, a few characters typed over a name
      k = {{t(2000), uint8_t(rng() % 2 ? 'L' : 'l'), 0x26}};
      int rec = 0;
      for (unsigned i = 0, n = rng() % 6; i < n; ++i) {
        const bool go_down = rng() % 2;
        k.push_back({t(2500 + 200 * i), 0, go_down ? down : up});
        rec = (rec + (go_down ? 1 : 14)) % 15;
      }
      static const char kChars[] = "abcXYZ 09-_/";
      for (unsigned i = 0, n = 1 + rng() % 5; i < n; ++i) {
        const char c = kChars[rng() % (sizeof kChars - 1)];
        k.push_back({t(4000 + 200 * i), uint8_t(c), 0});
        names[size_t(34 * rec + 5) + i] = c;
      }
      k.push_back({t(6000), 27, 1});
      break;
    }
    default:  // water, less then more
      k = {{t(2000), 'B', 0x30}, {t(8000), 'U', 0x16}};
      break;
  }
  return k;
}

TEST(Months, NinetyDaysAgainstTheSimulatedPlant) {
  Scenario s;
  s.limit = (kDays + 1) * kDay;
  sim::Options o;
  o.seed = 11;
  sim::Controller& plant = s.wire_sim(1, o);
  TestLine& line = *s.line[0];

  std::string names;
  for (int i = 0; i < 15; ++i) {
    std::string rec = (i < 9 ? " " : "") + std::to_string(i + 1) + "   Load number " + std::to_string(i + 1);
    rec.resize(33, '_');
    names += rec + '\0';
  }
  {
    std::ofstream f("MGMTLABL.DAT", std::ios::binary);
    f << names;
  }
  const std::string names_at_start = names;

  // Each sample the kW figure is made of, taken at the next status request,
  // when the report before it is in.
  std::deque<float> samples;
  s.every_poll = [&] {
    samples.push_back(float(uint16_t((tav::StatBuff[1] & 0xF8) * tav::CfigBuff[3])) / 1000.0f);
    if (samples.size() > 100) samples.pop_front();
  };

  std::mt19937 rng(2026);
  size_t heap_day2 = 0;
  long rss_day2 = 0;
  int tick_faults = 0;
  for (int day = 0; day < kDays; ++day) {
    const int64_t day_start = day * kDay + 1 * kSec;
    for (int64_t start = day_start; start < day_start + live(day); start += kSlot) {
      for (const Key& k : session(rng, names)) s.key(start + k.at, k.ch, k.scan);
      // The tick over the slot, from after the session's start.
      auto ticks0 = std::make_shared<std::pair<uint32_t, int64_t>>();
      s.at(start + 20 * kSec, [&s, ticks0] { *ticks0 = {s.machine.bios_ticks(), s.machine.now()}; });
      s.at(start + kSlot - 1 * kSec, [&s, ticks0, &tick_faults, day] {
        const double want = double(s.machine.now() - ticks0->second) / double(pc::tick_time(1));
        const double got = double(s.machine.bios_ticks() - ticks0->first);
        if (got < want - 1.5 || got > want + 1.5) {
          ++tick_faults;
          ADD_FAILURE() << "day " << day << ": " << got << " ticks where " << want << " were due";
        }
      });
    }
    const int64_t end = day_start + live(day);
    if (day == 1)
      s.at(end, [&] {
        heap_day2 = heap_in_use();
        rss_day2 = rss_kb();
      });
    // The rest of the day at once; what the test kept of the wire goes.
    if (day + 1 < kDays)
      s.at(end, [&s, &line, day] {
        line.sent.clear();
        line.received.clear();
        s.clock.advance_to((day + 1) * kDay);
      });
  }

  // The last day: the controller silent for two seconds, then the checks.
  const int64_t last = (kDays - 1) * kDay + 1 * kSec;
  const int64_t quiet = last + 100 * kSec;
  size_t quiet_from = 0, quiet_to = 0;
  s.at(quiet, [&] {
    sim::Faults f;
    f.silent = true;
    plant.set_faults(f);
    quiet_from = line.sent.size();
  });
  s.at(quiet + 2 * kSec, [&] {
    plant.set_faults({});
    quiet_to = line.sent.size();
  });
  std::string kw_shown, kw_want, names_shown;
  int avg_left = -1;
  s.at_poll(last + kSlot - 2 * kSec, [&] {
    // The figure is the mean of the 25 samples before the avgcount since.
    avg_left = tav::avgcount;
    ASSERT_GE(samples.size(), size_t(26 + avg_left));
    float sum = 0.0f;
    const size_t end = samples.size() - size_t(avg_left);
    for (size_t i = end - 25; i < end; ++i) sum += samples[i];
    char buf[16];
    std::snprintf(buf, sizeof buf, "%4.1f", double(sum / 25.0f));
    kw_want = buf;
    kw_shown = s.text(5, 19, 4);
    for (int r = 5; r <= 19; ++r) names_shown += s.text(44, r, 28);
  });
  s.key(last + kSlot, tav::ESC, 1);
  const size_t heap_start = heap_in_use();
  const long rss_start = rss_kb();

  EXPECT_EQ(s.run({}), 0);

  EXPECT_EQ(tick_faults, 0);
  // Memory: what was in use after the second day is all there is at the
  // end. (ASan keeps freed blocks in quarantine and has its own heap.)
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(heap_in_use(), heap_day2 + 64 * 1024) << "heap at start " << heap_start;
  EXPECT_LE(rss_kb(), rss_day2 + 1024) << "RSS at start " << rss_start << " kB";
#endif
  std::printf("heap in use: start %zu, day 2 %zu, day %d %zu bytes; RSS: start %ld, day 2 %ld, end %ld kB\n",
              heap_start, heap_day2, kDays, heap_in_use(), rss_start, rss_day2, rss_kb());

  // The receive timeout, 2 to 3 ticks, after 90 days.
  ASSERT_GT(quiet_to, quiet_from + 5);
  int gaps = 0;
  for (size_t i = quiet_from + 2; i < quiet_to; ++i) {
    if (line.sent[i].b != 'g' || line.sent[i - 1].b != 'g') continue;
    const int64_t gap = line.sent[i].t - line.sent[i - 1].t;
    EXPECT_GE(gap, 2 * pc::tick_time(1) + kCharNs - kMs) << "request " << i;
    EXPECT_LE(gap, 3 * pc::tick_time(1) + kCharNs + kMs) << "request " << i;
    ++gaps;
  }
  EXPECT_GE(gaps, 8);

  EXPECT_EQ(kw_shown, kw_want) << avg_left << " samples since the figure was written";
  EXPECT_NE(kw_shown, "    ");
  std::string names_want;
  for (int i = 0; i < 15; ++i) names_want += names.substr(size_t(34 * i + 5), 28);
  EXPECT_EQ(names_shown, names_want);
  EXPECT_EQ(file_bytes("MGMTLABL.DAT"), names);
  EXPECT_NE(names, names_at_start) << "no session typed a name";
}

}  // namespace
