#include "host/tty_line.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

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
  EXPECT_EQ(in(5) & 0x02, 0);  // paced into RBR: no overrun
}

TEST_F(TtyTest, BytesFromBeforeTheOpenAreNotReceived) {
  pty.write("stale\n");
  wire(pty.name);
  program_1200_8n2();
  pty.write("fresh");
  EXPECT_EQ(receive(5), "fresh");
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
    termios t = host::TtyLine::with_format(base, host::LineFormat{c.divisor, c.lcr});
    SCOPED_TRACE((host::LineFormat{c.divisor, c.lcr}.describe()));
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

  pty.shut();  // unplugged
  ASSERT_TRUE(run_until([&] { return !line()->is_up(); }, ms(2000)));
  int64_t dropped = clock.now();
  send("lost");  // a silent UART: the bytes go nowhere
  EXPECT_EQ(receive(1, ms(100)), "");

  Pty again;
  termios again_earlier = again.give_earlier_settings();
  ASSERT_EQ(symlink(again.name.c_str(), tmp.c_str()), 0);
  ASSERT_EQ(rename(tmp.c_str(), link.c_str()), 0);
  ASSERT_TRUE(run_until([&] { return line()->is_up(); }, ms(3000)));
  int64_t took = clock.now() - dropped;
  EXPECT_GE(took, ms(900));  // not before the second is up
  EXPECT_LE(took, ms(2500));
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
