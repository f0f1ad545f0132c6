// The terminal layer in a real terminal: tool_termdemo running in tmux.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pc/cp437.h"
#include "tests/e2e/pty_child.h"
#include "tests/e2e/tmux.h"
#include "tests/tools/termdemo_scatter.h"

namespace {

namespace in_tmux = e2e::in_tmux;
using e2e::Cell;
using e2e::Clock;
using e2e::Pane;
namespace fs = std::filesystem;

// The demo tool under a shell script that records the tty settings before
// and after it. With job control the tool runs as a job of its own, as
// from an interactive shell: stopped by Ctrl-Z, the shell writes its tty
// settings to "stopped" and puts it in the foreground again (fg) once a
// line is written to the fifo "go".
class Tmux : public e2e::TmuxSession {
 public:
  explicit Tmux(const std::string& name, bool job_control = false) : TmuxSession("term-" + name) {
    // The shell outlives a Ctrl-C or Ctrl-\ meant for the tool (both get it).
    std::ostringstream s;
    if (job_control) s << "set -m\nmkfifo " << (dir() / "go") << "\n";
    s << "trap : INT QUIT\n"
      << "stty -g > " << (dir() / "before") << "\n"
      << "echo shell-line-1\n"
      << TAV_BINARY_DIR "/tests/tool_termdemo " << (dir() / "pid") << " 2> " << (dir() / "err") << "\n"
      << "st=$?\n";
    if (job_control)
      s << "while [ $st = 148 ]; do\n"
        << "  stty -g > " << (dir() / "stopped") << "\n"
        << "  read go < " << (dir() / "go") << "\n"
        << "  rm -f " << (dir() / "stopped") << "\n"
        << "  fg > /dev/null\n"
        << "  st=$?\n"
        << "done\n";
    s << "echo \"exit-status=$st\"\n"
      << "stty -g > " << (dir() / "after") << "\n"
      << "exec sleep 600\n";
    script(s.str());
  }

  // The pane's tty settings, as `stty -g` gives them.
  std::string modes() {
    std::string tty = format("#{pane_tty}");
    std::string out;
    if (FILE* p = popen(("stty -g < " + tty).c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  bool ready() { return wait_text("ready"); }
  bool cursor_hidden() {
    keys("h");
    return wait([&] { return format("#{cursor_flag}") == "0"; });
  }
  // The shell's screen is back and the tty is as it was.
  void expect_restored(const std::string& status) {
    expect_shell_back(status, "TERMDEMO");
    EXPECT_NE(text().find("termdemo: before the screen is taken"), std::string::npos) << text();
    // What the shell writes afterwards has plain attributes.
    Pane p = pane();
    for (size_t y = 0; y < p.rows.size(); ++y)
      if (p.text(1, int(y) + 1, 12) == "exit-status=") {
        EXPECT_EQ(p.at(1, int(y) + 1).fg, -1);
        EXPECT_EQ(p.at(1, int(y) + 1).bg, -1);
        EXPECT_FALSE(p.at(1, int(y) + 1).blink);
      }
  }
};

TEST(Terminal, DrawsCharactersAndColours) {
  Tmux t("cells");
  t.start();
  ASSERT_TRUE(t.ready()) << t.text();
  EXPECT_EQ(t.format("#{alternate_on}"), "1");
  Pane p = t.pane();
  EXPECT_EQ(p.text(1, 1, 24), "TERMDEMO ┌──┐ █▀▄ ■ ↑↓ µ");
  struct Case {
    int x, y;
    const char* ch;
    int fg, bg;  // in tmux
    bool blink;
  } cases[] = {
      {1, 1, "T", in_tmux::kYellow, in_tmux::kBlue, false},
      {15, 1, "█", in_tmux::kYellow, in_tmux::kBlue, false},
      {10, 1, "┌", in_tmux::kYellow, in_tmux::kBlue, false},
      {1, 2, "B", in_tmux::kLightRed, in_tmux::kRed, true},
      {10, 2, "▄", in_tmux::kBlue, in_tmux::kDarkGray, false},  // the shadow
      {1, 3, "r", in_tmux::kWhite, in_tmux::kBlack, false},
  };
  for (const Case& c : cases) {
    Cell cell = p.at(c.x, c.y);
    EXPECT_EQ(cell.ch, c.ch) << c.x << "," << c.y;
    EXPECT_EQ(cell.fg, c.fg) << c.x << "," << c.y;
    EXPECT_EQ(cell.bg, c.bg) << c.x << "," << c.y;
    EXPECT_EQ(cell.blink, c.blink) << c.x << "," << c.y;
  }
  EXPECT_EQ(p.text(1, 25, 8), "last row");
  // The cursor stands where the program left it, 0-based in tmux.
  EXPECT_EQ(t.format("#{cursor_x},#{cursor_y}"), "43,24");
  EXPECT_EQ(t.format("#{cursor_flag}"), "1");
  EXPECT_TRUE(t.cursor_hidden());
  t.keys("q");
  t.expect_restored("0");
}

// Many small pictures in a row, each a few dozen cells anywhere (the last
// column and the corner cell among them), the cursor moving, shown and
// hidden: the terminal ends up showing every cell as video memory holds it.
TEST(Terminal, ChangedCellsAreShownExactly) {
  Tmux t("scatter");
  t.start();
  ASSERT_TRUE(t.ready()) << t.text();
  t.keys("r");
  ASSERT_TRUE(t.wait_text("scattered")) << t.text();
  pc::Cell want[pc::kRows][pc::kCols];
  bool written[pc::kRows][pc::kCols] = {};
  termdemo_scatter::each([&](int, int x, int y, const pc::Cell& c) {
    want[y][x] = c;
    written[y][x] = true;
  });
  Pane p = t.pane();
  int wrong = 0;
  for (int y = 0; y < pc::kRows; ++y)
    for (int x = 0; x < pc::kCols; ++x) {
      if (!written[y][x]) continue;
      const pc::Cell& w = want[y][x];
      const Cell got = p.at(x + 1, y + 1);
      const char32_t u = pc::cp437::to_unicode(w.ch);
      std::string ch;
      if (u < 0x80) {
        ch = char(u);
      } else if (u < 0x800) {
        ch = {char(0xC0 | (u >> 6)), char(0x80 | (u & 0x3F))};
      } else {
        ch = {char(0xE0 | (u >> 12)), char(0x80 | ((u >> 6) & 0x3F)), char(0x80 | (u & 0x3F))};
      }
      const bool ok = got.ch == ch && got.fg == in_tmux::kByPcColour[w.fg] &&
                      got.bg == in_tmux::kByPcColour[w.bg] && got.blink == w.blink;
      if (!ok && ++wrong <= 5)
        ADD_FAILURE() << "cell " << x + 1 << "," << y + 1 << ": '" << got.ch << "' " << got.fg << "/" << got.bg
                      << (got.blink ? " blink" : "") << ", wanted '" << ch << "' " << in_tmux::kByPcColour[w.fg]
                      << "/" << in_tmux::kByPcColour[w.bg] << (w.blink ? " blink" : "");
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(t.format("#{cursor_x},#{cursor_y}"), "6,4");
  EXPECT_EQ(t.format("#{cursor_flag}"), "1");
  t.keys("q");
  t.expect_restored("0");
}

TEST(Terminal, KeysArriveAsBiosKeystrokes) {
  Tmux t("keys");
  t.start();
  ASSERT_TRUE(t.ready());
  // Fewer than 15 at a time: the BIOS buffer holds 15.
  t.keys("a Up Down Left Right Home End PageUp PageDown IC DC");
  ASSERT_TRUE(t.wait_text("keys=11")) << t.text();
  t.keys("F1 F5 F10 Tab BSpace C-h Enter");
  ASSERT_TRUE(t.wait_text("keys=18")) << t.text();
  t.keys("-l 'é€µ↑'");  // € is not in CP437: dropped
  ASSERT_TRUE(t.wait_text("keys=21")) << t.text();
  Pane p = t.pane();
  std::string got = p.text(1, 5, 13 * 6) + p.text(1, 6, 8 * 6);
  EXPECT_EQ(got,
            "61:1E 00:48 00:50 00:4B 00:4D 00:47 00:4F 00:49 00:51 00:52 00:53 00:3B 00:3F "
            "00:44 09:0F 08:0E 08:0E 0D:1C 82:00 E6:00 18:00 ");
  t.keys("q");
  t.expect_restored("0");
}

TEST(Terminal, EscapeArrivesPromptly) {
  Tmux t("esc");
  t.start();
  ASSERT_TRUE(t.ready());
  auto sent = Clock::now();
  t.keys("Escape");
  ASSERT_TRUE(t.wait_text("1B:01", 3000)) << t.text();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  // The decoder waits 30 ms for the rest of a sequence; a terminal
  // library's default would be a whole second.
  EXPECT_LT(ms, 400);
  t.keys("q");
  t.expect_restored("0");
}

// Every way out, each in a terminal of its own.
struct WayOut {
  const char* name;
  std::function<void(Tmux&)> end;
  const char* status;
  bool crash = false;  // stderr: the earlier handler's line, ours, a backtrace
};

void kill_then_quit(Tmux& t, int sig) {
  kill(t.pid(), sig);
  t.keys("q");  // ignored: the program is still there to read it
}

const WayOut kWaysOut[] = {
    {"exit", [](Tmux& t) { t.keys("x"); }, "3"},
    {"sigterm", [](Tmux& t) { kill(t.pid(), SIGTERM); }, "143"},
    {"ctrl_c", [](Tmux& t) { t.keys("C-c"); }, "130"},
    {"ctrl_backslash", [](Tmux& t) { t.keys("'C-\\'"); }, "131"},
    {"sighup", [](Tmux& t) { kill(t.pid(), SIGHUP); }, "129"},
    {"sigusr1", [](Tmux& t) { kill(t.pid(), SIGUSR1); }, "138"},
    {"sigusr2", [](Tmux& t) { kill(t.pid(), SIGUSR2); }, "140"},
    {"sigalrm", [](Tmux& t) { kill(t.pid(), SIGALRM); }, "142"},
    {"sigxcpu", [](Tmux& t) { kill(t.pid(), SIGXCPU); }, "152"},
    {"sigvtalrm", [](Tmux& t) { kill(t.pid(), SIGVTALRM); }, "154"},
    {"sigprof", [](Tmux& t) { kill(t.pid(), SIGPROF); }, "155"},
    {"sigio", [](Tmux& t) { kill(t.pid(), SIGIO); }, "157"},
    {"sigpwr", [](Tmux& t) { kill(t.pid(), SIGPWR); }, "158"},
    {"sigstkflt", [](Tmux& t) { kill(t.pid(), SIGSTKFLT); }, "144"},
    {"sigrtmin", [](Tmux& t) { kill(t.pid(), SIGRTMIN); }, "162"},
    {"sigrtmax", [](Tmux& t) { kill(t.pid(), SIGRTMAX); }, "192"},
    {"sigpipe_ignored", [](Tmux& t) { kill_then_quit(t, SIGPIPE); }, "0"},
    {"sigxfsz_ignored", [](Tmux& t) { kill_then_quit(t, SIGXFSZ); }, "0"},
    {"second_sigterm_while_ending",
     [](Tmux& t) {
       t.keys("s");
       ASSERT_TRUE(t.wait_text("keys=2"));
       kill(t.pid(), SIGTERM);
       ASSERT_TRUE(t.wait([&] { return fs::exists(t.dir() / "pid.ending"); }));
       kill(t.pid(), SIGTERM);
     },
     "143"},
    {"sigsegv", [](Tmux& t) { kill(t.pid(), SIGSEGV); }, "139", true},
    {"sigabrt", [](Tmux& t) { kill(t.pid(), SIGABRT); }, "134", true},
    {"fault", [](Tmux& t) { t.keys("z"); }, "139", true},
};

class WaysOut : public ::testing::TestWithParam<WayOut> {};

TEST_P(WaysOut, TerminalRestored) {
  const WayOut& c = GetParam();
  Tmux t(c.name);
  t.start();
  ASSERT_TRUE(t.ready());
  ASSERT_TRUE(t.cursor_hidden());  // so that showing it again is seen
  c.end(t);
  t.expect_restored(c.status);
  const std::string err = t.file("err");
  if (!c.crash) {
    EXPECT_EQ(err.find("crashed"), std::string::npos) << err;  // the shell may name the signal
    return;
  }
  // The earlier handler ran first, then one line naming the signal, then the frames.
  const size_t prev = err.find("termdemo: the previous handler ran\n");
  const size_t line = err.find("tool_termdemo: crashed: SIG");
  EXPECT_NE(prev, std::string::npos) << err;
  ASSERT_NE(line, std::string::npos) << err;
  EXPECT_LT(prev, line) << err;
  EXPECT_NE(err.find("; backtrace:\n", line), std::string::npos) << err;
  EXPECT_NE(err.find("tool_termdemo(", line), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Terminal, WaysOut, ::testing::ValuesIn(kWaysOut),
                         [](const auto& info) { return std::string(info.param.name); });

// What the shell's $? cannot tell: the process died by the signal itself,
// without a core file, and did not exit with 128 + the signal's number.
TEST(Terminal, EndsByTheSignalItself) {
  struct Case {
    const char* name;
    int sig;
    bool twice;  // a second one while the first is being handled
  } cases[] = {{"sigterm", SIGTERM, false}, {"sigquit", SIGQUIT, false}, {"second sigterm", SIGTERM, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char dir[] = "/tmp/tavsig-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string pidfile = std::string(dir) + "/pid";
    e2e::ChildSetup s;
    s.args = {pidfile};
    e2e::PtyChild p(TAV_BINARY_DIR "/tests/tool_termdemo", s);
    ASSERT_TRUE(p.screen_has("ready")) << p.err_text();
    if (c.twice) {
      p.type("s");  // an end that takes its time
      ASSERT_TRUE(p.screen_has("keys=1"));
    }
    kill(p.pid, c.sig);
    if (c.twice) {
      for (int i = 0; i < 1000 && !fs::exists(pidfile + ".ending"); ++i) poll(nullptr, 0, 5);
      ASSERT_TRUE(fs::exists(pidfile + ".ending"));
      kill(p.pid, c.sig);
    }
    int st = p.wait(5000);
    ASSERT_NE(st, -1) << "did not end";
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.sig) << st;
    EXPECT_FALSE(WIFSIGNALED(st) && WCOREDUMP(st)) << st;
    fs::remove_all(dir);
  }
}

TEST(Terminal, SmallTerminalShowsANoticeUntilResized) {
  Tmux t("small");
  t.start(60, 20);
  ASSERT_TRUE(t.wait_text("needs 80 x 25")) << t.text();
  EXPECT_NE(t.text().find("has 60 x 20"), std::string::npos) << t.text();
  t.run("resize-window -t t -x 80 -y 25");
  ASSERT_TRUE(t.ready()) << t.text();
  EXPECT_EQ(t.pane().text(1, 1, 8), "TERMDEMO");
  EXPECT_EQ(t.text().find("needs 80 x 25"), std::string::npos);
  t.keys("q");
  t.expect_restored("0");
}

// The program's picture is fully back: alternate screen, its cells, its modes.
void expect_taken_again(Tmux& t, const std::string& running_modes) {
  ASSERT_TRUE(t.wait([&] { return t.format("#{alternate_on}") == "1" && t.pane().text(1, 1, 8) == "TERMDEMO"; }))
      << t.text();
  ASSERT_TRUE(t.wait([&] { return t.pane().text(1, 3, 5) == "ready"; })) << t.text();
  EXPECT_EQ(t.pane().text(1, 25, 8), "last row");
  EXPECT_TRUE(t.wait([&] { return t.modes() == running_modes; })) << t.modes();
}

TEST(Terminal, CtrlZGivesTheTerminalBackAndFgTakesItAgain) {
  Tmux t("ctrl-z", true);
  t.start();
  ASSERT_TRUE(t.ready()) << t.text();
  const std::string running = t.modes();
  t.keys("C-z");
  ASSERT_TRUE(t.wait([&] { return !t.file("stopped").empty(); })) << t.text();
  EXPECT_EQ(t.format("#{alternate_on}"), "0");
  EXPECT_EQ(t.format("#{cursor_flag}"), "1");
  EXPECT_EQ(t.file("stopped"), t.file("before"));
  std::ofstream(t.dir() / "go") << "go" << std::endl;
  expect_taken_again(t, running);
  t.keys("a");  // keys are read again
  EXPECT_TRUE(t.wait_text("61:1E")) << t.text();
  t.keys("q");
  t.expect_restored("0");
}

TEST(Terminal, StoppedAndContinuedFromOutsideIsFullyRedrawn) {
  Tmux t("stop");
  t.start();
  ASSERT_TRUE(t.ready());
  const std::string running = t.modes();
  kill(t.pid(), SIGSTOP);
  // Meanwhile, as a shell would: its own modes back, and writing over the screen.
  std::system(("stty sane < " + t.format("#{pane_tty}") + "; printf '\\033[2J\\033[Hshell was here' > " +
               t.format("#{pane_tty}"))
                  .c_str());
  ASSERT_TRUE(t.wait_text("shell was here")) << t.text();
  ASSERT_NE(t.modes(), running);
  kill(t.pid(), SIGCONT);
  expect_taken_again(t, running);
  EXPECT_EQ(t.text().find("shell was here"), std::string::npos) << t.text();
  t.keys("a");
  EXPECT_TRUE(t.wait_text("61:1E")) << t.text();
  t.keys("q");
  t.expect_restored("0");
}

}  // namespace
