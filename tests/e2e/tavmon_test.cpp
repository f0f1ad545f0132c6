// tavmon as a person runs it: in a real terminal (tmux), against the
// built-in simulated controller and against tavsim on a pty.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/tmux.h"

namespace {

using e2e::ansi;
using e2e::Pane;

const std::string kTavmon = TAV_BINARY_DIR "/mains/tavmon";
const std::string kTavsim = TAV_BINARY_DIR "/sim/tavsim";

// tavmon under a shell that records the terminal's settings before and
// after it, in the session's own folder (where MGMTLABL.DAT lands).
class Tavmon : public e2e::TmuxSession {
 public:
  // `setup` runs first (it may start tavsim); `env` and `args` go with tavmon.
  Tavmon(const std::string& name, const std::string& env, const std::string& args = "",
         const std::string& setup = "")
      : TmuxSession("tavmon-" + name) {
    std::ostringstream s;
    s << "cd " << dir() << "\n"
      << setup << "stty -g > before\n"
      << "echo shell-line-1\n"
      << env << " sh -c 'echo $$ > pid; exec \"$0\" \"$@\"' " << kTavmon << " " << args << "\n"
      << "echo \"exit-status=$?\"\n"
      << "stty -g > after\n"
      << "exec sleep 600\n";
    script(s.str());
  }
  bool live() { return wait_text("REAL TIME SYSTEM STATUS") && wait_text("Receiving & displaying data"); }
  void expect_restored(const std::string& status) { expect_shell_back(status, "REAL TIME SYSTEM STATUS"); }
};

// What a shell command prints.
std::string shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// `s` has the shape of `pattern`: 'd' a digit, 's' a blank or a digit,
// 'b' a bit (0 or 1); any other character stands for itself.
bool shaped(const std::string& s, const std::string& pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i], p = pattern[i];
    const bool digit = c >= '0' && c <= '9';
    if (p == 'd' ? !digit : p == 's' ? !(digit || c == ' ') : p == 'b' ? !(c == '0' || c == '1') : c != p)
      return false;
  }
  return true;
}

// A load size as "%4dW" of a positive number, or five blanks.
bool load_size(const std::string& s) {
  if (s == "     ") return true;
  size_t i = s.find_first_not_of(' ');
  return s.size() == 5 && s.back() == 'W' && i != std::string::npos && i < 4 && s[i] != '0' &&
         s.find_first_not_of("0123456789", i) == 4;
}

// Fields of the status screen that hold whatever the plant reports, each
// checked for its form, place and colours.
void expect_live_screen(const Pane& p) {
  EXPECT_EQ(p.text(1, 1, 80),
            "TAVMON Version 2.1      REAL TIME SYSTEM STATUS       TAV SMALL HYDRO CONTROLLER");
  EXPECT_EQ(p.at(1, 1).fg, ansi(14));
  EXPECT_EQ(p.at(1, 2).ch, "█");
  EXPECT_EQ(p.at(1, 2).bg, ansi(1));
  EXPECT_EQ(p.text(3, 5, 33), " │   PHASE ██ │ │  THROTTLE: │ ██");
  EXPECT_EQ(p.text(39, 3, 39), "Managed Loads: Names and Sizes in Watts");
  // The activity line, code 1: white on green.
  EXPECT_EQ(p.text(1, 24, 34), " Sending status report requests.  ");
  EXPECT_EQ(p.text(1, 25, 34), " Receiving & displaying data...   ");
  EXPECT_EQ(p.at(2, 24).fg, ansi(15));
  EXPECT_EQ(p.at(2, 24).bg, ansi(2));
  // Lamps: each one lit or dark gray, on blue.
  for (auto [x, y] : {std::pair{14, 5}, {6, 9}, {10, 9}, {14, 9}, {15, 14}, {29, 14}}) {
    EXPECT_EQ(p.text(x, y, 2), "██") << x << "," << y;
    EXPECT_EQ(p.at(x, y).bg, ansi(1)) << x << "," << y;
  }
  EXPECT_EQ(p.at(30, 6).ch, "■");
  EXPECT_EQ(p.at(30, 7).ch, "■");
  EXPECT_NE(p.at(30, 6).fg, p.at(30, 7).fg);  // exactly one of ADJ SPD / ADJ KW lit
  // Ballast bar and level, damping, load lamps and sizes.
  std::string bar;
  for (int i = 0; i < 15; ++i) bar += "■";
  EXPECT_EQ(p.text(13, 18, 15), bar);
  EXPECT_TRUE(shaped(p.text(28, 18, 3), " sd")) << p.text(28, 18, 3);
  EXPECT_TRUE(shaped(p.text(29, 19, 2), "sd")) << p.text(29, 19, 2);
  for (int y = 5; y <= 19; ++y) {
    EXPECT_EQ(p.at(42, y).ch, "■") << y;
    EXPECT_TRUE(load_size(p.text(73, y, 5))) << y << ": " << p.text(73, y, 5);
  }
  // The eight report bytes as bit patterns.
  for (int y = 22; y <= 25; ++y) {
    EXPECT_TRUE(shaped(p.text(44, y, 8), "bbbbbbbb")) << y;
    EXPECT_TRUE(shaped(p.text(67, y, 8), "bbbbbbbb")) << y;
  }
}

TEST(Tavmon, AgainstTheBuiltInControllerThenEsc) {
  Tavmon t("sim", "TAVMON_COM1=sim");
  t.start();
  ASSERT_TRUE(t.live()) << t.text();
  // The kW average comes with the 25th report, about 2 s in.
  ASSERT_TRUE(t.wait([&] { return shaped(t.pane().text(5, 19, 4), "sd.d"); }))
      << t.text();
  expect_live_screen(t.pane());
  EXPECT_EQ(t.format("#{cursor_flag}"), "0");  // hidden while it runs
  t.keys("Escape");
  t.expect_restored("0");
  EXPECT_EQ(std::filesystem::file_size(t.dir() / "MGMTLABL.DAT"), 510u);
}

TEST(Tavmon, AgainstTavsimOnAPtyAtTheLineSpeed) {
  // tavsim prints its pty's path first; the pty's settings are read before,
  // during and after tavmon uses it.
  const std::string setup = kTavsim + " --seed 7 > sim.out & echo $! > simpid\n"
                            "while [ ! -s sim.out ]; do sleep 0.05; done\n"
                            "PTY=$(head -n 1 sim.out)\n"
                            "stty -F $PTY -g > pty.before\n"
                            "echo $PTY > pty.path\n";
  Tavmon t("tavsim", "TAVMON_COM1=$PTY", "", setup);
  t.start();
  ASSERT_TRUE(t.live()) << t.text();
  expect_live_screen(t.pane());
  std::string pty = t.file("pty.path");
  pty.erase(pty.find_last_not_of('\n') + 1);
  ASSERT_FALSE(pty.empty());
  std::string during = shell("stty -F " + pty + " -a");
  EXPECT_NE(during.find("speed 1200 baud"), std::string::npos) << during;
  EXPECT_NE(during.find(" cs8"), std::string::npos) << during;
  EXPECT_NE(during.find(" cstopb"), std::string::npos) << during;
  EXPECT_NE(during.find("-parenb "), std::string::npos) << during;
  t.keys("Escape");
  t.expect_restored("0");
  std::string after = shell("stty -F " + pty + " -g");
  EXPECT_EQ(after, t.file("pty.before"));
  int simpid = 0;
  std::ifstream(t.dir() / "simpid") >> simpid;
  if (simpid > 0) kill(simpid, SIGTERM);
}

TEST(Tavmon, AltKeysDoNotEndTheProgram) {
  Tavmon t("alt", "TAVMON_COM1=sim");
  t.start();
  ASSERT_TRUE(t.live()) << t.text();
  // Each arrives as ESC and its key at once; U after them shows that they
  // have all been taken, one at each pass of the main loop.
  t.keys("M-1 M-Enter M-BSpace M-, M-/ M-Escape U");
  ASSERT_TRUE(t.wait_text("Requesting increased water force")) << t.text();
  EXPECT_EQ(t.format("#{alternate_on}"), "1");
  t.keys("Escape");
  t.expect_restored("0");
}

TEST(Tavmon, OnATerminalWithoutColoursLitAndUnlitLampsDiffer) {
  Tavmon t("mono", "TERM=vt100 TAVMON_COM1=sim");  // bold and reverse video, no colours, no dim
  t.start();
  ASSERT_TRUE(t.live()) << t.text();
  Pane p = t.pane();
  // Exactly one of ADJ SPD and ADJ KW is lit: that one bold, the other plain.
  const e2e::Cell spd = p.at(30, 6), kw = p.at(30, 7);
  EXPECT_NE(spd.bold, kw.bold);
  for (const e2e::Cell& c : {spd, kw}) {
    EXPECT_EQ(c.ch, "■");
    EXPECT_FALSE(c.reverse);  // the panels' blue is no highlight
    EXPECT_EQ(c.fg, -1);
  }
  // Text on the panels is plain, the activity line in reverse video.
  EXPECT_FALSE(p.at(39, 3).reverse);
  EXPECT_TRUE(p.at(2, 24).reverse);
  t.keys("Escape");
  // No alternate screen here: the shell goes on below what the program left.
  ASSERT_TRUE(t.wait_text("exit-status=0")) << t.text();
  ASSERT_TRUE(t.wait([&] { return !t.file("after").empty(); }));
  EXPECT_EQ(t.file("after"), t.file("before"));
  EXPECT_EQ(t.format("#{cursor_flag}"), "1");
}

TEST(Tavmon, NoiseOnTheLineShiftsNoReportForGood) {
  // tavsim adds one random byte to a twentieth of its replies. A report
  // read out of step shows bits tavsim never sets (in Port A, ALARMS,
  // SPI-HI and SPI-LO); only the report a stray byte came in may.
  const std::string setup = kTavsim + " --seed 7 --noise 50 > sim.out & echo $! > simpid\n"
                            "while [ ! -s sim.out ]; do sleep 0.05; done\n"
                            "PTY=$(head -n 1 sim.out)\n";
  Tavmon t("noise", "TAVMON_COM1=$PTY", "", setup);
  t.start();
  ASSERT_TRUE(t.live()) << t.text();
  int samples = 0, out_of_step = 0;
  std::string seen;
  t.wait(
      [&] {
        const Pane p = t.pane();
        const std::string a = p.text(44, 22, 8), alarms = p.text(44, 25, 8), hi = p.text(67, 22, 8),
                          lo = p.text(67, 23, 8);
        const bool in_step = (a == "00000000" || a == "00100000" || a == "01100000") &&
                             shaped(alarms, "000bb000") && (hi == "00000000" || hi == "10000000") &&
                             shaped(lo, "bbbbbbb0");
        ++samples;
        if (!in_step) {
          ++out_of_step;
          seen = a + " " + alarms + " " + hi + " " + lo;
        }
        return false;
      },
      8000);
  EXPECT_GT(samples, 50);
  EXPECT_LT(out_of_step, samples / 4) << "of " << samples << " screens; the last: " << seen;
  t.keys("Escape");
  t.expect_restored("0");
  int simpid = 0;
  std::ifstream(t.dir() / "simpid") >> simpid;
  if (simpid > 0) kill(simpid, SIGTERM);
}

TEST(Tavmon, UsageTextStaysReadableAfterTheProgram) {
  Tavmon t("usage", "TAVMON_COM1=none", "'WHAT\?\?\?'");
  t.start();
  t.expect_restored("0");
  std::string s = t.text();
  EXPECT_NE(s.find("Usage: TAVMON [2|?]"), std::string::npos) << s;
  EXPECT_NE(s.find("   TAVMON WHAT??? displays this message and exits."), std::string::npos) << s;
}

TEST(Tavmon, SecondPortAndSigterm) {
  // COM1 is wired to a device that does not exist: a program on COM2 never opens it.
  Tavmon t("com2", "TAVMON_COM1=/dev/nonexistent-tty TAVMON_COM2=sim", "COM2");
  t.start();
  ASSERT_TRUE(t.live()) << t.text();
  kill(t.pid(), SIGTERM);
  t.expect_restored("143");
}

TEST(Tavmon, CrashGivesTheTerminalBackAndSaysWhat) {
  Tavmon t("crash", "TAVMON_COM1=sim");
  t.start();
  ASSERT_TRUE(t.live()) << t.text();
  kill(t.pid(), SIGSEGV);
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's handler, run first, reports and ends the process itself;
  // its report is longer than the pane.
  ASSERT_TRUE(t.wait_text("exit-status=1")) << t.text();
  ASSERT_TRUE(t.wait([&] { return !t.file("after").empty(); }));
  EXPECT_EQ(t.file("after"), t.file("before"));
  EXPECT_EQ(t.format("#{alternate_on}"), "0");
  EXPECT_EQ(t.format("#{cursor_flag}"), "1");
  EXPECT_NE(t.run("capture-pane -p -S - -t t").find("AddressSanitizer"), std::string::npos);
#else
  t.expect_restored("139");
  EXPECT_NE(t.text().find("tavmon: crashed: SIGSEGV (Segmentation fault); backtrace:"), std::string::npos)
      << t.text();
#endif
}

TEST(Tavmon, DeviceThatCannotBeOpenedIsOneClearMessage) {
  Tavmon t("nodev", "TAVMON_COM1=/dev/nonexistent-tty");
  t.start();
  ASSERT_TRUE(t.wait_text("exit-status=1")) << t.text();
  std::string s = t.text();
  EXPECT_NE(s.find("/dev/nonexistent-tty"), std::string::npos) << s;
  EXPECT_NE(s.find("TAVMON_COM1"), std::string::npos) << s;
  EXPECT_EQ(t.format("#{alternate_on}"), "0");
}

}  // namespace
