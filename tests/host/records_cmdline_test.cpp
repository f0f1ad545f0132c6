// --metrics and --log on the command line: where the endpoint listens
// (loopback unless an address is given) and what is refused.
#include <gtest/gtest.h>

#include <sstream>

#include "host/cmdline.h"
#include "host/metrics.h"

namespace {

using Action = host::CommandLine::Action;

struct Case {
  const char* args;
  Action action;
  const char* metrics;  // the listening address, "" when none
  const char* log;
  const char* refusal_has = "";
};

const Case kCases[] = {
    {"--metrics 9464", Action::Run, "127.0.0.1:9464", ""},
    {"--metrics=:9464", Action::Run, "127.0.0.1:9464", ""},
    {"--metrics localhost:9100", Action::Run, "127.0.0.1:9100", ""},
    {"--metrics 0.0.0.0:9464", Action::Run, "0.0.0.0:9464", ""},  // everywhere, only when asked
    {"--metrics 192.168.1.20:9464 2", Action::Run, "192.168.1.20:9464", ""},
    {"--log trend.csv", Action::Run, "", "trend.csv"},
    {"--log=/var/log/tavmon/trend.csv --metrics 9464", Action::Run, "127.0.0.1:9464", "/var/log/tavmon/trend.csv"},
    {"--metrics", Action::Refuse, "", "", "--metrics needs [ADDRESS:]PORT"},
    {"--metrics --log x", Action::Refuse, "", "", "--metrics needs"},
    {"--metrics 0", Action::Refuse, "", "", "not a port number"},
    {"--metrics 65536", Action::Refuse, "", "", "not a port number"},
    {"--metrics 9464x", Action::Refuse, "", "", "not a port number"},
    {"--metrics example.org:9464", Action::Refuse, "", "", "not an IPv4 address"},
    {"--metrics [::1]:9464", Action::Refuse, "", "", "IPv6 addresses are not served"},
    {"--log", Action::Refuse, "", "", "--log needs a file"},
    {"--log=", Action::Refuse, "", "", "--log needs a file"},
};

TEST(RecordsCommandLine, MetricsAddressAndLogFile) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("tavmon ") + c.args);
    std::vector<std::string> words;
    std::istringstream in(c.args);
    for (std::string w; in >> w;) words.push_back(w);
    std::vector<const char*> argv{"tavmon"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    host::CommandLine cl = host::parse_command_line(int(argv.size()), argv.data());
    ASSERT_EQ(cl.action, c.action) << cl.refusal;
    if (c.action == Action::Refuse) {
      EXPECT_NE(cl.refusal.find(c.refusal_has), std::string::npos) << cl.refusal;
      continue;
    }
    EXPECT_EQ(cl.metrics.value_or(""), c.metrics);
    EXPECT_EQ(cl.log.value_or(""), c.log);
    // Neither reaches the program.
    for (const std::string& w : cl.words) {
      EXPECT_EQ(w.find("--"), std::string::npos) << w;
      EXPECT_EQ(w.find("trend"), std::string::npos) << w;
    }
  }
}

}  // namespace
