#include "host/cmdline.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>

namespace {

using Action = host::CommandLine::Action;

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

struct Case {
  const char* args;   // blank-separated words after the program's name
  Action action;
  const char* com1;   // "" when not given
  const char* com2;
  const char* words;  // what the program sees after its name
  const char* refusal_has = "";
};

// Every row: the host's reading of one command line.
const Case kCases[] = {
    // The program's own words pass as on the PC.
    {"", Action::Run, "", "", ""},
    {"2", Action::Run, "", "", "2"},
    {"?", Action::Run, "", "", "?"},
    {"WHAT???", Action::Run, "", "", "WHAT???"},
    {"PORT 2", Action::Run, "", "", "PORT 2"},
    {"HAPPYBIRTHDAY2 YOU", Action::Run, "", "", "HAPPYBIRTHDAY2 YOU"},
    {"-x2", Action::Run, "", "", "-x2"},
    {"--frobnicate2", Action::Run, "", "", "--frobnicate2"},  // nobody's option: the program's word
    {"-", Action::Run, "", "", "-"},
    // Help and version, wherever they stand; the first decisive word wins.
    {"--help", Action::Help, "", "", ""},
    {"-h", Action::Help, "", "", ""},
    {"2 --help", Action::Help, "", "", ""},
    {"--version", Action::Version, "", "", ""},
    {"--version --help", Action::Version, "", "", ""},
    {"--help=yes", Action::Refuse, "", "", "", "--help takes no value"},
    {"--version=1", Action::Refuse, "", "", "", "--version takes no value"},
    // --com1/--com2 in both forms, taken out of what the program sees.
    {"--com1 /dev/ttyUSB0", Action::Run, "/dev/ttyUSB0", "", ""},
    {"--com1=sim:loads=7", Action::Run, "sim:loads=7", "", ""},
    {"--com2 tcp:localhost:2000 2", Action::Run, "", "tcp:localhost:2000", "2"},
    {"2 --com2=rfc2217:[::1]:7000", Action::Run, "", "rfc2217:[::1]:7000", "2"},
    {"--com1 none --com2 sim ?", Action::Run, "none", "sim", "?"},
    {"--com1 /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A5002-if00-port0", Action::Run,
     "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A5002-if00-port0", "", ""},
    {"--com1", Action::Refuse, "", "", "", "--com1 needs a wiring"},
    {"--com2 --help", Action::Refuse, "", "", "", "--com2 needs a wiring"},
    {"--com1=", Action::Refuse, "", "", "", "it is empty"},
    {"--com1 tcp:nohost", Action::Refuse, "", "", "", "it needs tcp:HOST:PORT"},
    {"--com2 rfc2217:host:99999", Action::Refuse, "", "", "", "from 1 to 65535"},
    {"--com1 sim:loads=9", Action::Refuse, "", "", "", "--com1 'sim:loads=9'"},
    // A first word that names a line wires COM1; the program then runs
    // as if started without a word (no '2' read from the device's name).
    {"/dev/ttyUSB0", Action::Run, "/dev/ttyUSB0", "", ""},
    {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port2", Action::Run, "/dev/serial/by-id/usb-FTDI_FT232R-if00-port2",
     "", ""},
    {"./ttyfake2", Action::Run, "./ttyfake2", "", ""},
    {"/dev/tty?", Action::Run, "/dev/tty?", "", ""},
    {"tcp:10.0.0.2:4001", Action::Run, "tcp:10.0.0.2:4001", "", ""},
    {"rfc2217:plant:2217", Action::Run, "rfc2217:plant:2217", "", ""},
    {"sim", Action::Run, "sim", "", ""},
    {"sim:seed=2 2", Action::Run, "sim:seed=2", "", ""},
    {"none", Action::Run, "none", "", ""},
    {"--com2 /dev/ttyS1 /dev/ttyUSB0", Action::Run, "/dev/ttyUSB0", "/dev/ttyS1", ""},
    {"2 /dev/ttyUSB0", Action::Run, "", "", "2 /dev/ttyUSB0"},  // only the first word counts
    {"simple", Action::Run, "", "", "simple"},
    {"tcp:bad", Action::Refuse, "", "", "", "'tcp:bad' is not understood"},
    {"rfc2217:plant", Action::Refuse, "", "", "", "it needs rfc2217:HOST:PORT"},
    {"--com1 sim /dev/ttyUSB0", Action::Refuse, "", "", "", "COM1 is given twice"},
    // After "--" the host reads nothing.
    {"-- --help", Action::Run, "", "", "--help"},
    {"-- /dev/ttyUSB2", Action::Run, "", "", "/dev/ttyUSB2"},
    {"--com1 sim -- --com2 x", Action::Run, "sim", "", "--com2 x"},
};

TEST(CommandLine, WhatTheHostTakesAndWhatReachesTheProgram) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("tavmon ") + c.args);
    std::vector<std::string> args = split(c.args);
    std::vector<const char*> argv{"tavmon"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    host::CommandLine cl = host::parse_command_line(int(argv.size()), argv.data());
    ASSERT_EQ(cl.action, c.action) << cl.refusal;
    if (c.action == Action::Refuse) {
      EXPECT_NE(cl.refusal.find(c.refusal_has), std::string::npos) << cl.refusal;
      EXPECT_EQ(cl.refusal.find('\n'), std::string::npos);
      continue;
    }
    if (c.action != Action::Run) continue;
    EXPECT_EQ(cl.com[0].value_or(""), c.com1);
    EXPECT_EQ(cl.com[1].value_or(""), c.com2);
    std::vector<std::string> want{"tavmon"};
    for (const std::string& w : split(c.words)) want.push_back(w);
    EXPECT_EQ(cl.words, want);
    char** v = cl.argv();
    ASSERT_EQ(cl.argc(), int(want.size()));
    for (size_t i = 0; i < want.size(); ++i) EXPECT_STREQ(v[i], want[i].c_str());
    EXPECT_EQ(v[want.size()], nullptr);
  }
}

TEST(CommandLine, GivenWiringsOverrideTheEnvironment) {
  std::array<host::PortSetup, 3> s;
  s[0].wiring = "/dev/ttyS0";
  s[1].wiring = "/dev/ttyS1";
  std::vector<const char*> argv{"tavmon", "--com2", "sim"};
  host::parse_command_line(3, argv.data()).apply(s);
  EXPECT_EQ(s[0].wiring, "/dev/ttyS0");
  EXPECT_EQ(s[1].wiring, "sim");
  EXPECT_EQ(s[2].wiring, "none");
}

// The built program: what it prints and how it ends, with no terminal
// (standard input and output are pipes).
struct Outcome {
  int status;
  std::string out, err;
};
Outcome run_tavmon(const std::string& args) {
  std::string cmd = "cd /tmp && TERM=xterm " TAV_BINARY_DIR "/mains/tavmon " + args +
                    " </dev/null 2>/tmp/tavmon-cmdline-err.$$; echo \"status=$?\"; "
                    "echo ---; cat /tmp/tavmon-cmdline-err.$$; rm -f /tmp/tavmon-cmdline-err.$$";
  Outcome r{-1, "", ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
  pclose(p);
  size_t st = all.rfind("status=");
  size_t sep = all.find("\n---\n", st);
  if (st == std::string::npos || sep == std::string::npos) return r;
  r.out = all.substr(0, st);
  r.status = std::stoi(all.substr(st + 7));
  r.err = all.substr(sep + 5);
  return r;
}

TEST(CommandLine, TheProgramAnswersHelpVersionAndBadOptions) {
  Outcome v = run_tavmon("--version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "tavmon " TAV_VERSION "\n");
  EXPECT_EQ(v.err, "");

  Outcome h = run_tavmon("--help");
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("\nTAVMON - Personal Computer Interface to the TAV small Hydro Controller\n", 0), 0u);
  EXPECT_NE(h.out.find("Usage: TAVMON [2|?]"), std::string::npos);
  EXPECT_NE(h.out.find("--com1 WIRING"), std::string::npos);
  EXPECT_NE(h.out.find("TAVMON_COM2"), std::string::npos);
  EXPECT_NE(h.out.find("Exit status:"), std::string::npos);
  EXPECT_EQ(h.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(h.err, "");

  for (const char* bad : {"--com1", "--com2=tcp:x", "--help=1", "--com1 sim /dev/ttyUSB0"}) {
    SCOPED_TRACE(bad);
    Outcome b = run_tavmon(bad);
    EXPECT_EQ(b.status, 2);
    EXPECT_EQ(b.out, "");  // nothing drawn, nothing sent to the terminal
    ASSERT_FALSE(b.err.empty());
    EXPECT_EQ(b.err.find('\n'), b.err.size() - 1) << b.err;
    EXPECT_EQ(b.err.rfind("tavmon: ", 0), 0u) << b.err;
  }
}

}  // namespace
