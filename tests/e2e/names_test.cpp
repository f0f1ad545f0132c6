// Key L as a person uses it: tavmon in tmux against tavsim on a pty, a
// name typed into the panel, saved with ESC and there again in the next
// run; and the real tavmon killed during its saves.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/e2e/tmux.h"

namespace {

using e2e::ansi;

const std::string kTavmon = TAV_BINARY_DIR "/mains/tavmon";
const std::string kTavsim = TAV_BINARY_DIR "/sim/tavsim";
constexpr int kWait = 30000;  // ms; generous for a loaded machine

// tavsim on a pty and tavmon on it, twice; the second run starts when the
// test creates the file "go".
class NamesSession : public e2e::TmuxSession {
 public:
  NamesSession() : TmuxSession("names") {
    script("cd " + dir().string() + "\n" + kTavsim + " --seed 5 > sim.out & echo $! > simpid\n" +
           "while [ ! -s sim.out ]; do sleep 0.05; done\n" +
           "TAVMON_COM1=$(head -n 1 sim.out) " + kTavmon + "; echo \"run-1-exit=$?\"\n" +
           "while [ ! -e go ]; do sleep 0.05; done\n" +
           "TAVMON_COM1=$(head -n 1 sim.out) " + kTavmon + "; echo \"run-2-exit=$?\"\n" +
           "kill $(cat simpid)\nexec sleep 600\n");
  }
  ~NamesSession() {
    int pid = 0;
    std::ifstream(dir() / "simpid") >> pid;
    if (pid > 0) kill(pid, SIGTERM);
  }
  bool live() {
    return wait_text("REAL TIME SYSTEM STATUS", kWait) && wait_text("Receiving & displaying data", kWait);
  }
};

TEST(NamesEditor, ANameTypedAndSavedIsThereInTheNextRun) {
  NamesSession t;
  t.start();
  ASSERT_TRUE(t.live()) << t.text();
  ASSERT_EQ(t.pane().text(44, 6, 28), std::string(28, '_'));

  t.keys("l");
  ASSERT_TRUE(t.wait_text("Edit labels. Press [ESC] to save on disk", kWait)) << t.text();
  ASSERT_TRUE(t.wait_text("Edit the names of your managed", kWait)) << t.text();
  EXPECT_EQ(t.format("#{cursor_flag} #{cursor_x} #{cursor_y}"), "1 43 4");
  t.keys("Down");
  // Typed as UTF-8, kept as CP437: ü is 0x81.
  t.keys("-l 'Turbine Süd'");
  const std::string name = "Turbine Süd";
  ASSERT_TRUE(t.wait([&] { return t.pane().text(44, 6, 11) == name; }, kWait)) << t.text();
  EXPECT_EQ(t.pane().at(44, 6).fg, ansi(12));
  EXPECT_EQ(t.pane().at(44, 6).bg, ansi(4));
  EXPECT_EQ(t.format("#{cursor_x} #{cursor_y}"), "54 5");
  t.keys("Escape");
  ASSERT_TRUE(t.wait(
      [&] {
        const e2e::Pane p = t.pane();
        return p.text(39, 3, 39) == "Managed Loads: Names and Sizes in Watts" && p.at(44, 6).fg == ansi(14) &&
               p.at(44, 6).bg == ansi(1);
      },
      kWait))
      << t.text();
  ASSERT_TRUE(t.wait_text("Sending status report requests.", kWait)) << t.text();
  EXPECT_EQ(t.format("#{cursor_flag}"), "0");

  std::string want = "Turbine S\x81" "d" + std::string(17, '_');
  std::string file = t.file("MGMTLABL.DAT");
  ASSERT_EQ(file.size(), 510u);
  EXPECT_EQ(file.substr(34, 33), " 2   " + want.substr(0, 28));
  EXPECT_EQ(file.substr(5, 28), std::string(28, '_'));

  t.keys("Escape");
  ASSERT_TRUE(t.wait_text("run-1-exit=0", kWait)) << t.text();
  std::ofstream(t.dir() / "go") << "1";
  ASSERT_TRUE(t.live()) << t.text();
  EXPECT_EQ(t.pane().text(44, 6, 28), name + std::string(17, '_'));
  EXPECT_EQ(t.pane().at(44, 6).fg, ansi(14));
  EXPECT_EQ(t.pane().at(44, 6).bg, ansi(1));
  t.keys("Escape");
  ASSERT_TRUE(t.wait_text("run-2-exit=0", kWait)) << t.text();
  EXPECT_EQ(t.file("MGMTLABL.DAT"), file);
}

// The short form of the kill test; the tool's longer runs are reported
// with the change.
TEST(NamesFile, TavmonKilledDuringSavesLeavesTheOldFileOrTheNew) {
  std::string out;
  FILE* p = popen(TAV_BINARY_DIR "/tests/tool_names_kill --rounds 16 2>&1", "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("torn or lost 0\n"), std::string::npos) << out;
  std::printf("%s", out.c_str());
}

}  // namespace
