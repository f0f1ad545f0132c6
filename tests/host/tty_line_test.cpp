#include "host/tty_line.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "line_fixture.h"

namespace {

using linetest::Child;
using linetest::ms;
using linetest::Pty;
using linetest::same_settings;

struct TtyTest : ::testing::Test, linetest::RealMachine {
  Pty pty;
  termios earlier{};
  void SetUp() override {
    ASSERT_FALSE(pty.name.empty());
    earlier = pty.give_earlier_settings();
  }
};

bool exclusive(int fd) {
  int on = 0;
  EXPECT_EQ(ioctl(fd, TIOCGEXCL, &on), 0);
  return on != 0;
}

void expect_1200_8n2_raw(const termios& t) {
  EXPECT_EQ(cfgetospeed(&t), B1200);
  EXPECT_EQ(cfgetispeed(&t), B1200);
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_FALSE(t.c_cflag & PARENB);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_TRUE(t.c_cflag & CREAD);
  EXPECT_FALSE(t.c_cflag & CRTSCTS);
  EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL));
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
  EXPECT_FALSE(t.c_oflag & OPOST);
}

TEST_F(TtyTest, DriverSettingsReachTheTtyWhenInForceAndCloseBringsTheOldOnesBack) {
  wire(pty.name);
  // The driver saves what it finds and programs the divisor and LCR:
  // transient writes that leave the tty's speed alone.
  in(1);
  out(3, 0x80);
  out(0, 96);
  out(1, 0);
  out(3, 0x07);
  out(4, 0x0F);
  termios transient = pty.settings();
  EXPECT_EQ(cfgetospeed(&transient), B9600);
  out(1, 0x01);  // interrupts on: now it is in force
  expect_1200_8n2_raw(pty.settings());
  ports.reset();
  EXPECT_TRUE(same_settings(pty.settings(), earlier));
}

TEST_F(TtyTest, BytesCrossBothWaysUntouched) {
  wire(pty.name);
  program_1200_8n2();
  const std::string bytes("\x00\x03\x0a\x0d\x11\x13\x1b\x7f\x80\xff hello", 16);
  send(bytes);
  EXPECT_EQ(pty.read(bytes.size()), bytes);
  pty.write(bytes);
  EXPECT_EQ(receive(bytes.size()), bytes);
  EXPECT_EQ(in(5) & 0x02, 0);  // one at a time into RBR as each is read: no overrun
}

TEST_F(TtyTest, BytesFromBeforeTheOpenAreNotReceived) {
  pty.write("stale\n");
  wire(pty.name);
  program_1200_8n2();
  pty.write("fresh");
  EXPECT_EQ(receive(5), "fresh");
}

TEST_F(TtyTest, CloseLeavesNoInputBehindAndReportsWhatItCouldNotPutBack) {
  wire(pty.name);
  program_1200_8n2();
  expect_1200_8n2_raw(pty.settings());
  EXPECT_TRUE(exclusive(pty.slave));
  pty.write("stale\n");  // a reply the program never read
  pollfd p{pty.slave, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  testing::internal::CaptureStderr();
  ports.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(same_settings(pty.settings(), earlier));
  EXPECT_FALSE(exclusive(pty.slave));
  EXPECT_EQ(Pty::read_fd(pty.slave, 6, 100), "") << "left for the next program";

  // The device goes between the last look at it and the close.
  wire(pty.name);
  program_1200_8n2();
  pty.shut();
  testing::internal::CaptureStderr();
  ports.reset();
  std::string msg = testing::internal::GetCapturedStderr();
  EXPECT_NE(msg.find("COM1: " + pty.name + " could not be put back as it was found ("), std::string::npos) << msg;
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << msg;
  EXPECT_TRUE(msg.ends_with('\n')) << msg;
}

// Stand-ins for tcdrain, counting their calls and noting what the device
// had when the drain began. The stuck one (flow control that never lets
// go) ends when released, or after 5 s, so that a close that waits for it
// shows as slow rather than hung.
int g_release[2] = {-1, -1};
std::atomic<int> g_drain_calls{0};
termios g_while_draining{};

void make_release_pipe() {
  if (g_release[0] < 0) {
    ASSERT_EQ(pipe(g_release), 0);
  }
}
void release_stuck_drain() { (void)!write(g_release[1], "x", 1); }

int stuck_drain(int fd) {
  ++g_drain_calls;
  tcgetattr(fd, &g_while_draining);
  pollfd p{g_release[0], POLLIN, 0};
  char c;
  if (poll(&p, 1, 5000) == 1) (void)!read(g_release[0], &c, 1);
  return 0;
}
int slow_drain(int fd) {
  ++g_drain_calls;
  tcgetattr(fd, &g_while_draining);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}
int real_drain(int fd) {
  ++g_drain_calls;
  return tcdrain(fd);
}
int interrupted_then_done(int) {
  if (++g_drain_calls < 3) {
    errno = EINTR;
    return -1;
  }
  return 0;
}
int failed_drain(int) {
  ++g_drain_calls;
  errno = EIO;
  return -1;
}

TEST(TtyDrain, EndsWithTheDrainOrAtItsLimit) {
  make_release_pipe();
  Pty pty;
  struct Case {
    const char* what;
    host::TtyLine::Drain drain;
    bool done;
    int calls;
  };
  for (Case c : {Case{"drained", real_drain, true, 1}, Case{"interrupted, retried", interrupted_then_done, true, 3},
                 Case{"device gone", failed_drain, true, 1}, Case{"flow held", stuck_drain, false, 1}}) {
    SCOPED_TRACE(c.what);
    g_drain_calls = 0;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(host::TtyLine::drained_within(pty.slave, ms(300), c.drain), c.done);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(g_drain_calls, c.calls);
    if (c.done) {
      EXPECT_LT(took, std::chrono::milliseconds(300));
    } else {
      EXPECT_GE(took, std::chrono::milliseconds(300));
      EXPECT_LT(took, std::chrono::milliseconds(3000));
    }
  }
  release_stuck_drain();  // the stuck helper finishes in its own time
}

TEST_F(TtyTest, LastBytesLeaveBeforeTheDeviceIsPutBackAndNeverHoldTheExit) {
  make_release_pipe();
  struct Case {
    const char* what;
    host::TtyLine::Drain drain;
    bool leave;
  };
  for (Case c : {Case{"they leave", slow_drain, true}, Case{"flow held for good", stuck_drain, false}}) {
    SCOPED_TRACE(c.what);
    std::array<host::PortSetup, 3> s;
    s[0].line = std::make_unique<host::TtyLine>(pty.name, 1, c.drain);
    ports = std::make_unique<host::SerialPorts>(m, std::move(s));
    program_1200_8n2();
    send("gg");
    g_drain_calls = 0;
    testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    ports.reset();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_drain_calls, 1);
    EXPECT_TRUE(same_settings(pty.settings(), earlier));
    EXPECT_FALSE(exclusive(pty.slave));
    if (c.leave) {
      expect_1200_8n2_raw(g_while_draining);  // they went at the program's speed
      EXPECT_GE(took, std::chrono::milliseconds(200));
      EXPECT_EQ(pty.read(2), "gg");
    } else {
      EXPECT_GE(took, std::chrono::nanoseconds(host::TtyLine::kDrainNs));
      EXPECT_LT(took, std::chrono::nanoseconds(host::TtyLine::kDrainMaxNs) + std::chrono::milliseconds(500));
      release_stuck_drain();
    }
  }
}

TEST(TtyConsole, ActiveConsolesAreKnownByName) {
  struct Case {
    const char* name;
    const char* active;
    bool console;
  };
  for (Case c : {Case{"ttyS0", "ttyS0\n", true}, Case{"ttyS1", "ttyS0\n", false},
                 Case{"ttyS0", "tty0 ttyS0\n", true}, Case{"tty3", "tty0 ttyS0\n", true},
                 Case{"tty3", "ttyS0\n", false}, Case{"tty1", "tty1\n", true}, Case{"tty64", "tty0\n", false},
                 Case{"ttyUSB0", "tty0\n", false}, Case{"pts/0", "", false}, Case{"ttyS", "ttyS0", false}}) {
    EXPECT_EQ(host::TtyLine::is_active_console(c.name, c.active), c.console) << c.name << " in " << c.active;
  }
}

TEST(TtyFormat, UartFormatsBecomeTermios) {
  // A pty keeps only speed and stop bits; the rest is checked here.
  struct Case {
    uint16_t divisor;
    uint8_t lcr;
    speed_t speed;
    tcflag_t flags;
  };
  for (Case c : {Case{96, 0x07, B1200, CS8 | CSTOPB}, Case{12, 0x1A, B9600, CS7 | PARENB},
                 Case{48, 0x0B, B2400, CS8 | PARENB | PARODD}, Case{384, 0x00, B300, CS5},
                 Case{1, 0x3B, B115200, CS8 | PARENB | CMSPAR}, Case{1047, 0x03, B110, CS8},
                 Case{0, 0x03, B50, CS8}}) {
    termios base{};
    base.c_cflag = CREAD | CLOCAL | CS6 | CSTOPB | PARENB | PARODD;
    termios t = host::TtyLine::with_format(base, pc::LineFormat{c.divisor, c.lcr});
    SCOPED_TRACE((pc::LineFormat{c.divisor, c.lcr}.describe()));
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR), c.flags);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
  }
}

#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitizerEndsSegv = true;
#else
constexpr bool kSanitizerEndsSegv = false;
#endif

TEST_F(TtyTest, EveryWayOutPutsTheTtyBack) {
  // 0: the program ends by itself (a 'q' from the line).
  for (int sig : {0, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF,
                  SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(sig);
    Child child(pty.name);
    ASSERT_TRUE(child.ready());
    expect_1200_8n2_raw(pty.settings());
    if (sig)
      kill(child.pid, sig);
    else
      pty.write("q");
    int st = child.wait();
    ASSERT_NE(st, -1) << "did not end";
    if (sig == SIGSEGV && kSanitizerEndsSegv) {
      // The sanitizer's handler, chained to, reports the crash and exits.
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
      EXPECT_NE(child.stderr_text().find("AddressSanitizer"), std::string::npos);
    } else if (sig) {
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << st;
    } else {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    EXPECT_TRUE(same_settings(pty.settings(), earlier));
    EXPECT_FALSE(exclusive(pty.slave)) << "the next program would be refused";
    if (sig != SIGSEGV && sig != SIGABRT) {
      EXPECT_EQ(child.stderr_text(), "");
    }
  }
}

TEST_F(TtyTest, DroppedLineComesBackByItselfWithItsSettings) {
  // The device is a name that a replugged adapter takes again.
  char dir[] = "/tmp/tavtty.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string link = std::string(dir) + "/ttyTAV", tmp = link + ".new";
  ASSERT_EQ(symlink(pty.name.c_str(), link.c_str()), 0);
  wire(link);
  program_1200_8n2();
  send("a");
  EXPECT_EQ(pty.read(1), "a");

  pty.shut();  // unplugged: the node goes
  unlink(link.c_str());
  ASSERT_TRUE(run_until([&] { return !line()->is_up(); }, ms(2000)));
  const int64_t dropped = clock.now();
  send("lost");  // a silent UART: the bytes go nowhere
  EXPECT_EQ(receive(1, ms(100)), "");
  // Plugged in again a little over a second later: picked up well before
  // another second has gone.
  EXPECT_FALSE(run_until([&] { return line()->is_up(); }, dropped + ms(1050) - clock.now()));

  Pty again;
  termios again_earlier = again.give_earlier_settings();
  ASSERT_EQ(symlink(again.name.c_str(), tmp.c_str()), 0);
  ASSERT_EQ(rename(tmp.c_str(), link.c_str()), 0);
  const int64_t back = clock.now();
  ASSERT_TRUE(run_until([&] { return line()->is_up(); }, ms(3000)));
  EXPECT_LE(clock.now() - back, ms(600));
  expect_1200_8n2_raw(again.settings());
  send("b");
  EXPECT_EQ(again.read(1), "b");
  again.write("c");
  EXPECT_EQ(receive(1), "c");

  ports.reset();
  EXPECT_TRUE(same_settings(again.settings(), again_earlier));
  unlink(link.c_str());
  rmdir(dir);
}

TEST_F(TtyTest, LineNamedByItsPtyNumberIsNotReopenedOnceDropped) {
  wire(pty.name);  // /dev/pts/N itself
  program_1200_8n2();
  send("a");
  EXPECT_EQ(pty.read(1), "a");
  const std::string name = pty.name;
  pty.shut();
  ASSERT_TRUE(run_until([&] { return !line()->is_up(); }, ms(2000)));

  // The number goes to whoever opens a pty next: a new terminal window.
  std::vector<std::unique_ptr<Pty>> opened;
  Pty* window = nullptr;
  for (int i = 0; i < 512 && !window; ++i) {
    opened.push_back(std::make_unique<Pty>());
    if (opened.back()->name == name) window = opened.back().get();
  }
  if (!window) GTEST_SKIP() << name << " was taken by another program";
  termios window_settings = window->give_earlier_settings();
  EXPECT_FALSE(run_until([&] { return line()->is_up(); }, ms(2500)));
  send("g");
  EXPECT_EQ(window->read(1, 100), "");
  EXPECT_TRUE(same_settings(window->settings(), window_settings));
  EXPECT_FALSE(exclusive(window->slave));
}

// A program on a pty of its own: the pty is its session's controlling terminal.
struct Session {
  int master = -1;
  pid_t pid = -1;
  std::string name;
  explicit Session(const std::function<void()>& exec_in_child) {
    char buf[128];
    pid = forkpty(&master, buf, nullptr, nullptr);
    if (pid == 0) {
      close_range(3, ~0u, 0);  // the test's other ptys are not this program's
      exec_in_child();
      _exit(127);
    }
    if (pid > 0) name = buf;
  }
  ~Session() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }
  // The settings as a program on the pty sees them.
  termios settings() const {
    termios t{};
    int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY);
    tcgetattr(fd, &t);
    ::close(fd);
    return t;
  }
  std::string output(size_t n, int timeout_ms = 5000) const { return Pty::read_fd(master, n, timeout_ms); }
};

// A shell's window, its prompt waiting.
struct ShellWindow : Session {
  ShellWindow()
      : Session([] {
          setenv("PS1", "$ ", 1);
          execl("/bin/sh", "sh", "-i", static_cast<char*>(nullptr));
        }) {
    ready = shows("$ ");
  }
  // The shell still takes what is typed and answers it.
  bool answers() {
    (void)!::write(master, "echo $((6*7))\n", 14);
    return shows("\n42") && shows("$ ");
  }
  bool shows(const std::string& text) {
    for (std::string got; got.find(text) == std::string::npos;) {
      std::string more = output(1, 5000);
      if (more.empty()) return false;
      got += more;
    }
    return true;
  }
  bool ready = false;
};

TEST_F(TtyTest, ASessionsTerminalIsNeverTaken) {
  ShellWindow shell;
  ASSERT_TRUE(shell.ready);
  const termios shell_settings = shell.settings();

  // At start: one line, and the program ends.
  {
    Child child(shell.name);
    int st = child.wait();
    ASSERT_NE(st, -1);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    std::string msg = child.stderr_text();
    EXPECT_NE(msg.find("COM1: " + shell.name + " is the terminal of a session (sh, pid " +
                       std::to_string(shell.pid) + "), not the controller's serial line; set TAVMON_COM1"),
              std::string::npos)
        << msg;
    EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << msg;
    EXPECT_TRUE(same_settings(shell.settings(), shell_settings));
    EXPECT_TRUE(shell.answers());
  }

  // On a reopen: as if the line were still gone, until a line is there.
  char dir[] = "/tmp/tavtty.XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string link = std::string(dir) + "/ttyTAV", tmp = link + ".new";
  auto point = [&](const std::string& to) {
    ASSERT_EQ(symlink(to.c_str(), tmp.c_str()), 0);
    ASSERT_EQ(rename(tmp.c_str(), link.c_str()), 0);
  };
  point(pty.name);
  wire(link);
  program_1200_8n2();
  pty.shut();
  ASSERT_TRUE(run_until([&] { return !line()->is_up(); }, ms(2000)));
  point(shell.name);
  EXPECT_FALSE(run_until([&] { return line()->is_up(); }, ms(2500)));
  EXPECT_TRUE(same_settings(shell.settings(), shell_settings));
  send("g");
  EXPECT_EQ(Pty::read_fd(shell.master, 1, 100), "");
  EXPECT_TRUE(shell.answers());

  Pty again;
  point(again.name);
  EXPECT_TRUE(run_until([&] { return line()->is_up(); }, ms(2500)));
  expect_1200_8n2_raw(again.settings());
  ports.reset();
  unlink(link.c_str());
  rmdir(dir);
}

TEST(TtyOwnTerminal, TheProgramsOwnTerminalIsRefused) {
  for (std::string wiring : {"/dev/tty", "own"}) {
    SCOPED_TRACE(wiring);
    Session run([&] {
      std::string com1 = wiring == "own" ? ttyname(0) : wiring;
      setenv("TAVMON_COM1", com1.c_str(), 1);
      execl(TAV_BINARY_DIR "/tests/tool_uartline", "tool_uartline", static_cast<char*>(nullptr));
    });
    ASSERT_GT(run.pid, 0);
    std::string out = run.output(4096, 2000);
    int st = linetest::wait_exit(run.pid, 5000);
    ASSERT_NE(st, -1) << "still running: " << out;
    run.pid = -1;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << ": " << out;
    EXPECT_NE(out.find(" is the terminal this program runs in, not the controller's serial line"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("ready"), std::string::npos) << out;
  }
}

TEST_F(TtyTest, DeviceHeldByAnotherProgramIsRefused) {
  Child holder(pty.name);
  ASSERT_TRUE(holder.ready());
  Child second(pty.name);
  int st = second.wait();
  ASSERT_NE(st, -1);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
  EXPECT_EQ(linetest::Pty::read_fd(second.out, 6, 100), "");  // it never got going
  std::string msg = second.stderr_text();
  EXPECT_NE(msg.find("COM1: " + pty.name + " is in use by another program (tool_uartline, pid " +
                     std::to_string(holder.pid) + ")"),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find("Close the other program"), std::string::npos) << msg;
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << msg;  // one message
  expect_1200_8n2_raw(pty.settings());  // the holder's settings were not touched
}

// The message a TtyLine gives when it cannot open.
std::string open_message(const std::string& path, int com = 1) {
  host::TtyLine line(path, com);
  std::string err;
  EXPECT_FALSE(line.open(0, &err));
  return err;
}

TEST_F(TtyTest, OpenFailuresSayWhatWentWrongAndHowToFixIt) {
  std::string missing = open_message("/dev/ttyNOSUCH9");
  EXPECT_NE(missing.find("COM1: /dev/ttyNOSUCH9 does not exist"), std::string::npos) << missing;
  EXPECT_NE(missing.find("cable or USB adapter"), std::string::npos) << missing;
  EXPECT_NE(missing.find("set TAVMON_COM1"), std::string::npos) << missing;
  EXPECT_NE(open_message("/dev/ttyNOSUCH9", 2).find("set TAVMON_COM2"), std::string::npos);

  char file[] = "/tmp/tavnotty.XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string notty = open_message(file);
  EXPECT_NE(notty.find(std::string(file) + " is not a serial device"), std::string::npos) << notty;
  unlink(file);

  // Permission: the device belongs to dialout and we are not in it.
  const group* dialout = getgrnam("dialout");
  ASSERT_NE(dialout, nullptr);
  std::string denied;
  if (geteuid() == 0) {
    ASSERT_EQ(chown(pty.name.c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(chmod(pty.name.c_str(), 0660), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
      gid_t none = 65534;
      if (setgroups(1, &none) != 0 || setresgid(none, none, none) != 0 || setresuid(none, none, none) != 0)
        _exit(2);
      std::string m = open_message(pty.name);
      (void)!write(p[1], m.data(), m.size());
      _exit(0);
    }
    ::close(p[1]);
    denied = Pty::read_fd(p[0], 4096, 5000);
    ::close(p[0]);
    waitpid(pid, nullptr, 0);
  } else {
    ASSERT_EQ(chmod(pty.name.c_str(), 0), 0);
    denied = open_message(pty.name);
  }
  EXPECT_NE(denied.find("permission denied on " + pty.name), std::string::npos) << denied;
  if (geteuid() == 0) {
    EXPECT_NE(denied.find("sudo usermod -aG dialout $USER"), std::string::npos) << denied;
    EXPECT_NE(denied.find("log out and in again"), std::string::npos) << denied;
  }
}

}  // namespace
