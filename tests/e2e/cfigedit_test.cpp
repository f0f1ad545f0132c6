// The configuration editor as a technician uses it, in a real terminal,
// against tavsim on a pty: a setting changed by one step is what the
// controller answers the next time the record is read, in the box and in
// the information message.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/tmux.h"

namespace {

using e2e::ansi;

const std::string kTavmon = TAV_BINARY_DIR "/mains/tavmon";
const std::string kTavsim = TAV_BINARY_DIR "/sim/tavsim";

TEST(CfigEdit, AStepOnTheLowerThresholdIsReadBackFromTavsim) {
  e2e::TmuxSession t("tavmon-cfig");
  std::ostringstream s;
  s << "cd " << t.dir() << "\n"
    << kTavsim << " --seed 3 > sim.out & echo $! > simpid\n"
    << "while [ ! -s sim.out ]; do sleep 0.05; done\n"
    << "TAVMON_COM1=$(head -n 1 sim.out) " << kTavmon << "\n"
    << "echo \"exit-status=$?\"\n"
    << "exec sleep 600\n";
  t.script(s.str());
  t.start();
  struct KillSim {
    e2e::TmuxSession& t;
    ~KillSim() {
      int pid = 0;
      std::ifstream(t.dir() / "simpid") >> pid;
      if (pid > 0) kill(pid, SIGTERM);
    }
  } kill_sim{t};
  ASSERT_TRUE(t.wait_text("Receiving & displaying data", 20000)) << t.text();

  auto box_open = [&] { return t.pane().text(42, 5, 31) == "Technical Config (Use Caution!)"; };
  auto setting1 = [&] { return t.pane().text(68, 10, 6); };
  auto selected = [&](int row) {
    const e2e::Cell c = t.pane().at(73, row);
    return c.fg == ansi(12) && c.bg == ansi(4);
  };

  t.keys("C");
  ASSERT_TRUE(t.wait([&] { return box_open() && setting1() == "   600"; }, 20000)) << t.text();
  t.keys("Down");
  ASSERT_TRUE(t.wait([&] { return selected(10) && !selected(9); }, 20000)) << t.text();
  t.keys("Right");
  ASSERT_TRUE(t.wait([&] { return setting1() == "   620"; }, 20000)) << t.text();
  t.keys("Escape");
  ASSERT_TRUE(t.wait([&] { return t.pane().text(39, 3, 39) == "Managed Loads: Names and Sizes in Watts" && !box_open(); },
                     20000))
      << t.text();

  // Opened again: the record as the controller now has it.
  t.keys("C");
  ASSERT_TRUE(t.wait([&] { return box_open() && selected(9); }, 20000)) << t.text();
  ASSERT_TRUE(t.wait([&] { return setting1() == "   620"; }, 20000)) << t.text();
  EXPECT_EQ(t.pane().text(68, 11, 6), "  3600");
  t.keys("Escape");
  ASSERT_TRUE(t.wait([&] { return !box_open(); }, 20000)) << t.text();

  // The information message shows the controller's record too.
  t.keys("M");
  ASSERT_TRUE(t.wait_text("Press any key...", 60000)) << t.text();
  EXPECT_EQ(t.pane().text(42, 12, 32), "Water increases if watts <   620");
  t.keys("Space");
  ASSERT_TRUE(t.wait([&] { return t.text().find("Press any key...") == std::string::npos; }, 20000)) << t.text();
  t.keys("Escape");
  EXPECT_TRUE(t.wait_text("exit-status=0", 20000)) << t.text();
}

}  // namespace
