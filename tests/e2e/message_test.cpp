// Key M as a person uses it: tavmon in tmux against tavsim on a pty, the
// message read at the line's pace into its box, then the panel back.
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

class MessageSession : public e2e::TmuxSession {
 public:
  explicit MessageSession(const std::string& sim_args) : TmuxSession("message") {
    std::ostringstream s;
    s << "cd " << dir() << "\n"
      << kTavsim << " " << sim_args << " > sim.out & echo $! > simpid\n"
      << "while [ ! -s sim.out ]; do sleep 0.05; done\n"
      << "stty -g > before\n"
      << "echo shell-line-1\n"
      << "TAVMON_COM1=$(head -n 1 sim.out) " << kTavmon << "\n"
      << "echo \"exit-status=$?\"\n"
      << "stty -g > after\n"
      << "exec sleep 600\n";
    script(s.str());
  }
  ~MessageSession() {
    int simpid = 0;
    std::ifstream(dir() / "simpid") >> simpid;
    if (simpid > 0) kill(simpid, SIGTERM);
  }
};

TEST(TavmonMessage, AgainstTavsimOnAPty) {
  MessageSession t("--seed 3");
  t.start();
  ASSERT_TRUE(t.wait_text("Receiving & displaying data")) << t.text();
  ASSERT_TRUE(t.wait([&] { return t.pane().at(42, 5).ch == "■"; })) << t.text();
  const e2e::Pane before = t.pane();

  t.keys("M");
  ASSERT_TRUE(t.wait_text("Information message from the controller")) << t.text();
  ASSERT_TRUE(t.wait_text("Sending requests for message and")) << t.text();
  // About a tenth of a second a character at 1200 bit/s.
  ASSERT_TRUE(t.wait_text("Press any key...", 60000)) << t.text();
  e2e::Pane p = t.pane();
  EXPECT_EQ(p.text(40, 4, 29), "TAV controller, id 2144091707");
  EXPECT_EQ(p.text(40, 5, 14), "Hydro governor");
  EXPECT_EQ(p.text(39, 6, 30), "          15 loads, simulated ");
  EXPECT_EQ(p.text(42, 8, 32), "Firmware version number     2.14");
  EXPECT_EQ(p.text(42, 9, 32), "Firmware date         09/17/2004");
  EXPECT_EQ(p.text(42, 10, 32), "Circuit board marking          7");
  EXPECT_EQ(p.text(42, 11, 32), "Freq. finetune, µsec/cycle     0");
  EXPECT_EQ(p.text(42, 14, 32), "Total ballast load, watts   5120");
  EXPECT_EQ(p.at(50, 9).fg, ansi(14));
  EXPECT_EQ(p.at(50, 9).bg, ansi(1));
  // The status screen stays live behind the box.
  ASSERT_TRUE(t.wait_text("Receiving & displaying data")) << t.text();
  EXPECT_EQ(t.pane().text(1, 1, 6), "TAVMON");

  t.keys("Space");
  ASSERT_TRUE(t.wait([&] { return t.text().find("Press any key...") == std::string::npos; })) << t.text();
  ASSERT_TRUE(t.wait([&] { return t.pane().at(42, 5).ch == "■"; })) << t.text();
  p = t.pane();
  EXPECT_EQ(p.text(39, 3, 39), "Managed Loads: Names and Sizes in Watts");
  for (int y = 5; y <= 19; ++y) {
    EXPECT_EQ(p.text(39, y, 3), before.text(39, y, 3)) << y;
    EXPECT_EQ(p.text(43, y, 35), before.text(43, y, 35)) << y;
  }

  t.keys("Escape");
  t.expect_shell_back("0", "REAL TIME SYSTEM STATUS");
}

}  // namespace
