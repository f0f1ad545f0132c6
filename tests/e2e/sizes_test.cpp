// The load size dialog in a real terminal against tavsim: the automatic
// set-up seen in the load lamps, and a size typed, sent and read back.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/tmux.h"

namespace {

using e2e::ansi;
using e2e::Pane;

const std::string kTavmon = TAV_BINARY_DIR "/mains/tavmon";
const std::string kTavsim = TAV_BINARY_DIR "/sim/tavsim";
constexpr int kWait = 30000;  // ms; generous for a loaded machine

// tavsim (its options in `sim`) and then tavmon on what it serves, `runs`
// times; before each further run the test creates the file "go".
class SizeSession : public e2e::TmuxSession {
 public:
  SizeSession(const std::string& name, const std::string& sim, const std::string& line, int runs)
      : TmuxSession("sizes-" + name) {
    std::string s = "cd " + dir().string() + "\n" + kTavsim + " " + sim + " > sim.out & echo $! > simpid\n" +
                    "while [ ! -s sim.out ]; do sleep 0.05; done\n" + "LINE=" + line + "$(head -n 1 sim.out)\n";
    for (int i = 1; i <= runs; ++i) {
      if (i > 1) s += "while [ ! -e go ]; do sleep 0.05; done; rm go\n";
      s += "TAVMON_COM1=$LINE " + kTavmon + "; echo \"run-" + std::to_string(i) + "-exit=$?\"\n";
    }
    s += "kill $(cat simpid)\nexec sleep 600\n";
    script(s);
  }
  ~SizeSession() {
    int pid = 0;
    std::ifstream(dir() / "simpid") >> pid;
    if (pid > 0) kill(pid, SIGTERM);
  }
  bool live() {
    return wait_text("REAL TIME SYSTEM STATUS", kWait) && wait_text("Receiving & displaying data", kWait);
  }
  void go() { std::ofstream(dir() / "go") << "1"; }
};

// Load lamps lit in the panel.
int lit(const Pane& p) {
  int n = 0;
  for (int y = 5; y <= 19; ++y) n += p.at(42, y).ch == "■" && p.at(42, y).fg == ansi(10);
  return n;
}

TEST(SizeDialog, AutomaticSetupStepsTheLoadLampsThroughTheLoads) {
  SizeSession t("auto", "--seed 7", "", 1);
  t.start();
  ASSERT_TRUE(t.live()) << t.text();
  t.keys("S");
  ASSERT_TRUE(t.wait_text("Press [M], [A] or [ESC] as follows:", kWait)) << t.text();
  EXPECT_EQ(t.pane().at(42, 7).fg, ansi(14));  // the M in yellow
  t.keys("A");
  ASSERT_TRUE(t.wait_text("Requesting load setup. Watch lamp", kWait)) << t.text();
  EXPECT_EQ(t.pane().at(2, 24).bg, ansi(5));  // magenta
  ASSERT_TRUE(t.wait_text("Managed Loads: Names and Sizes in Watts", kWait)) << t.text();

  // One load more every two seconds or so, from none.
  std::vector<int> seen;
  auto stepped = [&] {
    for (size_t i = 0; i + 3 < seen.size(); ++i)
      if (seen[i] == 0 && seen[i + 1] == 1 && seen[i + 2] == 2 && seen[i + 3] == 3) return true;
    return false;
  };
  ASSERT_TRUE(t.wait(
      [&] {
        const int n = lit(t.pane());
        if (seen.empty() || seen.back() != n) seen.push_back(n);
        return stepped();
      },
      60000))
      << ::testing::PrintToString(seen);
  ASSERT_TRUE(t.wait_text("Sending status report requests.", kWait)) << "code 10 retired: " << t.text();
  t.keys("Escape");
  ASSERT_TRUE(t.wait_text("run-1-exit=0", kWait)) << t.text();
}

TEST(SizeDialog, ATypedSizeIsStoredAsTheControllerRoundsItAndStaysThere) {
  SizeSession t("manual", "--tcp 127.0.0.1:0 --seed 7", "tcp:", 2);
  t.start();
  ASSERT_TRUE(t.live()) << t.text();
  ASSERT_EQ(t.pane().text(73, 5, 5), "1500W");
  t.keys("s");
  ASSERT_TRUE(t.wait_text("Press [M], [A] or [ESC] as follows:", kWait)) << t.text();
  t.keys("m");
  ASSERT_TRUE(t.wait_text("Edit watts (TAV may adjust your typing)", kWait)) << t.text();
  ASSERT_TRUE(t.wait_text("Reprogramming load sizes in TAV.", kWait)) << t.text();
  Pane p = t.pane();
  EXPECT_EQ(p.at(73, 5).fg, ansi(12));
  EXPECT_EQ(p.at(73, 5).bg, ansi(4));
  EXPECT_EQ(t.format("#{cursor_flag} #{cursor_x} #{cursor_y}"), "1 72 4");

  t.keys("2000");
  ASSERT_TRUE(t.wait([&] { return t.pane().text(73, 5, 5) == "2000W"; }, kWait)) << t.text();
  t.keys("Escape");
  // 2000 W is 167.6 units at the simulator's step 20: 168 are stored, 2005 W.
  ASSERT_TRUE(t.wait(
      [&] {
        const Pane q = t.pane();
        return q.text(39, 3, 39) == "Managed Loads: Names and Sizes in Watts" && q.text(73, 5, 5) == "2010W" &&
               q.at(73, 5).fg == ansi(14) && q.at(73, 5).bg == ansi(1);
      },
      kWait))
      << t.text();
  ASSERT_TRUE(t.wait_text("Sending status report requests.", kWait)) << t.text();
  EXPECT_EQ(t.format("#{cursor_flag}"), "0");

  // A new run reads it from the controller.
  t.keys("Escape");
  ASSERT_TRUE(t.wait_text("run-1-exit=0", kWait)) << t.text();
  t.go();
  ASSERT_TRUE(t.live()) << t.text();
  EXPECT_TRUE(t.wait([&] { return t.pane().text(73, 5, 5) == "2010W"; }, kWait)) << t.text();
  t.keys("Escape");
  ASSERT_TRUE(t.wait_text("run-2-exit=0", kWait)) << t.text();
}

}  // namespace
