// tavmon started in ways a terminal session does not always give: standard
// streams that are not terminals or are closed, few descriptors left, a
// terminal that goes away without a hang-up signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/e2e/pty_child.h"

namespace {

using e2e::ChildSetup;
using e2e::PtyChild;
using e2e::Stream;

const std::string kTavmon = TAV_BINARY_DIR "/mains/tavmon";
constexpr const char* kEnterScreen = "\x1b[?1049h";  // the alternate screen: the program took the terminal

// A folder of its own for each run (MGMTLABL.DAT lands there).
struct Folder {
  Folder() {
    char t[] = "/tmp/tavstart-XXXXXX";
    path = mkdtemp(t);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

TEST(TavmonStart, StandardStreamsThatAreNotTerminals) {
  struct Case {
    const char* name;
    Stream in, out;
    const char* arg;
    int status;
    const char* says;  // on stderr, or on stdout for status 0
  } cases[] = {
      {"stdout a pipe", Stream::kPty, Stream::kPipe, nullptr, 1, "standard output is not a terminal (it is a pipe)"},
      {"stdout a file", Stream::kPty, Stream::kFile, nullptr, 1, "standard output is not a terminal (it is a file)"},
      {"stdin from /dev/null", Stream::kDevNull, Stream::kPty, nullptr, 1,
       "standard input is not a terminal (it is /dev/null)"},
      // Closed, it is opened on /dev/null: nothing opened later is taken for it.
      {"stdin closed", Stream::kClosed, Stream::kPty, nullptr, 1, "standard input is not a terminal (it is /dev/null)"},
      {"stdout closed", Stream::kPty, Stream::kClosed, nullptr, 1,
       "standard output is not a terminal (it is /dev/null)"},
      {"neither", Stream::kDevNull, Stream::kPipe, nullptr, 1,
       "neither standard input (/dev/null) nor standard output (a pipe) is a terminal"},
      {"the usage text through a pipe", Stream::kPty, Stream::kPipe, "?", 0, "Usage: TAVMON [2|?]\n"},
      {"the usage text with stdin closed", Stream::kClosed, Stream::kPty, "?", 0, "Usage: TAVMON [2|?]\r\n"},
  };
  // A serial device, opened after a stream that is closed, would take its number.
  int line_master = -1, line_slave = -1;
  ASSERT_EQ(openpty(&line_master, &line_slave, nullptr, nullptr, nullptr), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    ChildSetup s;
    s.in = c.in;
    s.out = c.out;
    s.file = f.path + "/out";
    s.cwd = f.path.c_str();
    s.env = {std::string("TAVMON_COM1=") + ttyname(line_slave)};
    if (c.arg) s.args = {c.arg};
    PtyChild p(kTavmon, s);
    int st = p.wait();
    ASSERT_NE(st, -1) << "did not end";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == c.status) << st;
    const std::string err = p.err_text(), out = c.out == Stream::kPipe ? p.out_text() : p.screen;
    EXPECT_EQ(p.screen.find(kEnterScreen), std::string::npos) << p.screen;
    if (c.status == 0) {
      EXPECT_NE(out.find(c.says), std::string::npos) << out;
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_EQ(err.back(), '\n');
    }
  }
  close(line_master);
  close(line_slave);
}

TEST(TavmonStart, TerminalTypesThatCannotBeUsed) {
  struct Case {
    const char* term;  // the TERM entry: "TERM" alone leaves it unset
    const char* says;
  } cases[] = {
      {"TERM=dumb", "the terminal type 'dumb' cannot move the cursor (no cursor addressing)"},
      {"TERM=no-such-terminal", "the terminal type 'no-such-terminal' is not known here (no terminfo entry)"},
      {"TERM", "TERM is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    Folder f;
    ChildSetup s;
    s.cwd = f.path.c_str();
    s.env = {"TAVMON_COM1=sim", c.term};
    PtyChild p(kTavmon, s);
    int st = p.wait();
    ASSERT_NE(st, -1) << "did not end";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    const std::string err = p.err_text();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(p.screen, "");  // nothing was drawn
  }
}

TEST(TavmonStart, FewDescriptorsLeftIsSaidSo) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' own checks need descriptors of their own (a pipe for each memory probe)";
#endif
  // From too few for the terminal to enough to run; 3 is too few for the
  // dynamic loader itself.
  int failed = 0, ran = 0;
  for (rlim_t n = 4; n <= 12; ++n) {
    SCOPED_TRACE(n);
    Folder f;
    ChildSetup s;
    s.nofile = n;
    s.cwd = f.path.c_str();
    s.env = {"TAVMON_COM1=sim"};
    PtyChild p(kTavmon, s);
    if (p.screen_has("REAL TIME SYSTEM STATUS", 3000)) {
      p.type("\x1b");
      int st = p.wait();
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
      ++ran;
      continue;
    }
    int st = p.wait();
    ASSERT_NE(st, -1) << "neither ran nor ended";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    const std::string err = p.err_text();
    EXPECT_NE(err.find("Too many open files"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    ++failed;
  }
  EXPECT_GT(failed, 0);
  EXPECT_GT(ran, 0);
}

// The terminal hung up with no SIGHUP for the program (not its controlling
// terminal, as under setsid), and with one: both end in order, as for
// SIGHUP, with the serial device put back.
TEST(TavmonStart, TerminalGoneEndsInOrder) {
  for (bool controlling : {false, true}) {
    SCOPED_TRACE(controlling ? "controlling terminal" : "not the controlling terminal");
    int line_master = -1, line_slave = -1;
    ASSERT_EQ(openpty(&line_master, &line_slave, nullptr, nullptr, nullptr), 0);
    termios earlier{};
    ASSERT_EQ(tcgetattr(line_slave, &earlier), 0);
    Folder f;
    ChildSetup s;
    s.controlling = controlling;
    s.cwd = f.path.c_str();
    s.env = {std::string("TAVMON_COM1=") + ttyname(line_slave)};
    PtyChild p(kTavmon, s);
    ASSERT_TRUE(p.screen_has("REAL TIME SYSTEM STATUS")) << p.screen << p.err_text();
    termios running{};
    ASSERT_EQ(tcgetattr(line_slave, &running), 0);
    EXPECT_EQ(cfgetospeed(&running), B1200);
    p.hang_up();
    int st = p.wait(5000);
    ASSERT_NE(st, -1) << "ran on without its terminal";
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP) << st;
    termios after{};
    ASSERT_EQ(tcgetattr(line_slave, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&earlier));
    EXPECT_EQ(after.c_cflag, earlier.c_cflag);
    EXPECT_EQ(after.c_lflag, earlier.c_lflag);
    const std::string err = p.err_text();
    EXPECT_EQ(err.find("crashed"), std::string::npos) << err;
    close(line_master);
    close(line_slave);
  }
}

}  // namespace
