// The metrics endpoint's text during a scripted run in virtual time,
// fetched over loopback while the program runs: names, values, labels,
// the counters through a cut reply and a silence, lamps hidden while the
// controller is silent.
#include <string>

#include "host/plant_record.h"
#include "tests/app/scenario.h"
#include "tests/support/loopback.h"

namespace {

using scen::kSec;

std::string get(int port, const std::string& method = "GET") {
  return support::exchange(uint16_t(port), method + " /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
}

// The sample line of `series` (name and labels as written), "" if none.
std::string sample(const std::string& text, const std::string& series) {
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "";
  const size_t start = at + series.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(Metrics, EndpointFollowsTheScriptedRun) {
#if !TAV_HAVE_METRICS
  GTEST_SKIP() << "built without prometheus-cpp (Debian: apt-get install libprometheus-cpp-dev): no metrics";
#endif
  scen::Scenario s;
  scen::FakeTav tav;
  tav.config[3] = 50;
  tav.status = {0x20, 0xA0, 0x00, 0x18, 0x00, 0x2A, 0x64, 0x00};
  tav.on_g = [&](int n) {
    tav.cut = n == 40 ? 5 : -1;
    tav.silent = n > 40 && n < 44;
  };
  s.wire(1, tav);
  s.start();
  host::PlantRecord rec(s.machine, s.ports.get());
  std::string error;
  ASSERT_TRUE(rec.start_metrics("127.0.0.1:0", &error)) << error;
  const int port = rec.metrics_port();
  ASSERT_GT(port, 0);

  std::string live, down;
  s.at_poll(3 * kSec, [&] { live = get(port); });          // ~35 polls in
  tav.on_g = [&, on = tav.on_g](int n) {
    on(n);
    if (n == 43) down = get(port);
  };
  s.key(6 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);
  const std::string after = get(port);

  ASSERT_NE(live.find("200 OK"), std::string::npos) << live;
  struct Want {
    const char* series;
    const char* value;
  };
  for (const Want& w : std::initializer_list<Want>{
           {"tavmon_comms_up", "1"},
           {"tavmon_activity_code", "1"},
           {"tavmon_unused_power_watts", "8000"},  // 0xA0 & 0xF8 = 160 counts of 50 W
           {"tavmon_ballast_level", "10"},
           {"tavmon_damping", "20"},
           {"tavmon_overheat_alarm", "1"},
           {"tavmon_overspeed_alarm", "1"},
           {"tavmon_throttle_lamp{lamp=\"down\"}", "1"},
           {"tavmon_throttle_lamp{lamp=\"up\"}", "0"},
           {"tavmon_throttle_mode{mode=\"kw\"}", "1"},
           {"tavmon_speed_lamp{lamp=\"lo\"}", "1"},  // 0x00 in bits 7-6: LO and HI both lit
           {"tavmon_speed_lamp{lamp=\"ok\"}", "0"},
           {"tavmon_speed_lamp{lamp=\"hi\"}", "1"},
           {"tavmon_phase_lamp", "0"},
           {"tavmon_loads_on", "5"},
           {"tavmon_load_on{load=\"5\",name=\"\"}", "1"},
           {"tavmon_load_on{load=\"6\",name=\"\"}", "0"},
           {"tavmon_load_size_watts{load=\"15\",name=\"\"}", "1490"},
           {"tavmon_poll_timeouts_total", "0"},
       })
    EXPECT_EQ(sample(live, w.series), w.value) << w.series << "\n" << live;
  EXPECT_NE(live.find("# TYPE tavmon_polls_total counter"), std::string::npos);

  // Silent: no lamps, no kW figure; the counters say why. Polls 0-41
  // are in: the state of poll 42 is published at the wait after this request.
  EXPECT_EQ(sample(down, "tavmon_comms_up"), "0") << down;
  EXPECT_EQ(sample(down, "tavmon_activity_code"), "8");
  EXPECT_EQ(sample(down, "tavmon_poll_replies_short_total"), "1");
  EXPECT_EQ(sample(down, "tavmon_poll_timeouts_total"), "1");
  EXPECT_EQ(sample(down, "tavmon_polls_total"), "42");
  EXPECT_EQ(sample(down, "tavmon_poll_replies_complete_total"), "40");
  EXPECT_EQ(down.find("tavmon_ballast_level"), std::string::npos);
  EXPECT_EQ(down.find("tavmon_unused_power_watts"), std::string::npos);
  EXPECT_EQ(down.find("tavmon_load_on"), std::string::npos);

  // Back, and a POST changes nothing and is not served.
  EXPECT_EQ(sample(after, "tavmon_comms_up"), "1");
  EXPECT_EQ(sample(after, "tavmon_poll_timeouts_total"), "3");
  EXPECT_EQ(get(port, "POST").find("200 OK"), std::string::npos);
}

}  // namespace
