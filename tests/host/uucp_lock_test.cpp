#include "host/uucp_lock.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "line_fixture.h"
#include "tests/support/loopback.h"

namespace {

namespace fs = std::filesystem;
using linetest::Child;
using linetest::ms;
using linetest::Pty;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ascii_pid(long pid) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%10ld\n", pid);
  return buf;
}

// A process that is alive for the test, named "sleep".
struct Sleeper {
  pid_t pid = fork();
  Sleeper() {
    if (pid == 0) {
      execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until exec is done its name is ours.
    for (int i = 0; i < 500 && host::UucpLock::describe_process(pid).rfind("sleep,", 0) != 0; ++i) usleep(10000);
  }
  ~Sleeper() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

// A live process whose pid has a newline as its low byte, which the four
// bytes of a binary lock then hold.
struct NewlinePid {
  pid_t pid = -1;
  NewlinePid() {
    for (int i = 0; i < 2048 && pid < 0; ++i) {
      const pid_t p = fork();
      if (p == 0) {
        pause();
        _exit(0);
      }
      if (p > 0 && (p & 0xff) == '\n') {
        pid = p;
      } else if (p > 0) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
      }
    }
  }
  ~NewlinePid() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

long dead_pid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

// Lock files in a folder of the test's own, never the machine's.
struct LockTest : ::testing::Test, linetest::RealMachine {
  fs::path dir;
  std::string saved_env;
  bool had_env = false;
  Pty pty;

  void SetUp() override {
    char tmpl[] = "/tmp/tavlock.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    if (const char* e = std::getenv("TAVMON_LOCK_DIR")) saved_env = e, had_env = true;
    setenv("TAVMON_LOCK_DIR", dir.c_str(), 1);
    ASSERT_FALSE(pty.name.empty());
  }
  void TearDown() override {
    ports.reset();
    if (had_env)
      setenv("TAVMON_LOCK_DIR", saved_env.c_str(), 1);
    else
      unsetenv("TAVMON_LOCK_DIR");
    fs::remove_all(dir);
  }
  fs::path lock_of(const std::string& device) const { return dir / ("LCK.." + host::UucpLock::lock_name(device)); }
};

TEST(UucpLockName, IsThePathAfterDevWithSlashesMadeUnderscores) {
  EXPECT_EQ(host::UucpLock::lock_name("/dev/ttyUSB0"), "ttyUSB0");
  EXPECT_EQ(host::UucpLock::lock_name("/dev/pts/5"), "pts_5");
  EXPECT_EQ(host::UucpLock::lock_name("/dev/serial/by-id/usb-FTDI-if00"), "serial_by-id_usb-FTDI-if00");
}

TEST_F(LockTest, HeldWithOurPidWhileThePortIsOpenAndRemovedAtClose) {
  wire(pty.name);
  EXPECT_FALSE(fs::exists(lock_of(pty.name)));  // not before the program's first access
  support::open_1200_8n2();
  ASSERT_TRUE(line()->is_up());
  EXPECT_EQ(slurp(lock_of(pty.name)), ascii_pid(getpid()));
  EXPECT_EQ(fs::status(lock_of(pty.name)).permissions() & fs::perms::others_read, fs::perms::others_read);
  ports->close_all();
  EXPECT_FALSE(fs::exists(lock_of(pty.name)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);  // no leftovers
}

TEST_F(LockTest, WhatALockFoundBeforeUsSays) {
  Sleeper live;
  int32_t bin = live.pid;
  NewlinePid nl;
  ASSERT_GT(nl.pid, 0);
  int32_t bin_nl = nl.pid;
  struct Case {
    const char* what;
    std::string contents;
    long holder;  // 0: the lock is stale and ours replaces it
  } cases[] = {
      {"a live process, ASCII", ascii_pid(live.pid), live.pid},
      {"a live process, no padding", std::to_string(live.pid), live.pid},
      {"a live process, binary", std::string(reinterpret_cast<const char*>(&bin), 4), live.pid},
      {"a live process, binary, a newline byte in it", std::string(reinterpret_cast<const char*>(&bin_nl), 4), nl.pid},
      {"a process that is gone", ascii_pid(dead_pid()), 0},
      {"our own pid (a leftover of an earlier process)", ascii_pid(getpid()), 0},
      {"no pid at all", "garbage\n", 0},
      {"nothing (empty)", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(lock_of(pty.name), std::ios::binary) << c.contents;
    host::UucpLock lock;
    long holder = 0;
    std::string file;
    bool got = lock.acquire(pty.name, &holder, &file);
    if (c.holder) {
      EXPECT_FALSE(got);
      EXPECT_EQ(holder, c.holder);
      EXPECT_EQ(file, lock_of(pty.name).string());
      EXPECT_EQ(slurp(lock_of(pty.name)), c.contents);  // theirs, untouched
      EXPECT_EQ(lock.held(), "");
    } else {
      EXPECT_TRUE(got);
      EXPECT_EQ(lock.held(), lock_of(pty.name).string());
      EXPECT_EQ(slurp(lock_of(pty.name)), ascii_pid(getpid()));
      lock.release();
      EXPECT_FALSE(fs::exists(lock_of(pty.name)));
    }
    fs::remove(lock_of(pty.name));
  }
}

TEST_F(LockTest, ALinkToTheDeviceMeetsTheDevicesLockAndLocksTheDevice) {
  fs::path link = dir / "by-id-adapter";
  fs::create_symlink(pty.name, link);
  {
    host::UucpLock lock;
    long holder = 0;
    std::string file;
    ASSERT_TRUE(lock.acquire(link.string(), &holder, &file));
    EXPECT_EQ(lock.held(), lock_of(pty.name).string());
  }
  EXPECT_FALSE(fs::exists(lock_of(pty.name)));

  Sleeper live;
  std::ofstream(lock_of(pty.name)) << ascii_pid(live.pid);
  host::UucpLock lock;
  long holder = 0;
  std::string file;
  EXPECT_FALSE(lock.acquire(link.string(), &holder, &file));
  EXPECT_EQ(holder, live.pid);
}

TEST_F(LockTest, ALiveLockRefusesThePortNamingItsProcessAndLeavesTheDeviceAlone) {
  termios earlier = pty.give_earlier_settings();
  Sleeper live;
  std::ofstream(lock_of(pty.name)) << ascii_pid(live.pid);
  Child c(pty.name);  // inherits TAVMON_LOCK_DIR
  int st = c.wait();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 1);
  std::string msg = c.stderr_text();
  EXPECT_NE(msg.find("COM1: " + pty.name + " is in use by another program (sleep, pid " + std::to_string(live.pid) +
                     "), which holds the lock file " + lock_of(pty.name).string()),
            std::string::npos)
      << msg;
  EXPECT_TRUE(linetest::same_settings(pty.settings(), earlier));
  EXPECT_EQ(slurp(lock_of(pty.name)), ascii_pid(live.pid));
}

TEST_F(LockTest, TwoOfUsOnOnePortTheSecondIsRefusedByTheLock) {
  Child first(pty.name);
  ASSERT_TRUE(first.ready());
  EXPECT_EQ(slurp(lock_of(pty.name)), ascii_pid(first.pid));
  Child second(pty.name);
  EXPECT_EQ(second.wait(), 1 << 8);
  EXPECT_NE(second.stderr_text().find("(tool_uartline, pid " + std::to_string(first.pid) + "), which holds the lock"),
            std::string::npos);
  kill(first.pid, SIGTERM);
  first.wait();
  EXPECT_FALSE(fs::exists(lock_of(pty.name)));  // removed on an orderly end by signal
}

TEST_F(LockTest, ADroppedLineGivesItsLockUpAndTakesItAgainToReopen) {
  // Through a link, so that the line is reopened; the link then points at
  // another pty, as a name under /dev/serial may after a replug.
  fs::create_directory(dir / "links");
  const fs::path link = dir / "links" / "ttyTAV";
  auto point = [&](const std::string& to) {
    fs::remove(link);
    fs::create_symlink(to, link);
  };
  point(pty.name);
  wire(link.string());
  support::open_1200_8n2();
  const std::string first = pty.name;
  EXPECT_EQ(slurp(lock_of(first)), ascii_pid(getpid()));
  pty.shut();
  ASSERT_TRUE(run_until([&] { return !line()->is_up(); }, ms(2000)));
  EXPECT_FALSE(fs::exists(lock_of(first)));  // its number may go to someone else now

  Pty again;  // often under the very same number
  Sleeper live;
  std::ofstream(lock_of(again.name)) << ascii_pid(live.pid);
  point(again.name);
  EXPECT_FALSE(run_until([&] { return line()->is_up(); }, ms(2500)));
  EXPECT_EQ(slurp(lock_of(again.name)), ascii_pid(live.pid));  // theirs, untouched
  fs::remove(lock_of(again.name));
  ASSERT_TRUE(run_until([&] { return line()->is_up(); }, ms(2500)));
  EXPECT_EQ(slurp(lock_of(again.name)), ascii_pid(getpid()));
  send("x");
  EXPECT_EQ(again.read(1), "x");
  ports.reset();
  EXPECT_FALSE(fs::exists(lock_of(again.name)));
}

TEST_F(LockTest, WithoutAWritableFolderThePortIsUsedUnlocked) {
  setenv("TAVMON_LOCK_DIR", (dir / "missing").c_str(), 1);
  wire(pty.name);
  support::open_1200_8n2();
  EXPECT_TRUE(line()->is_up());
  send("x");
  EXPECT_EQ(pty.read(1), "x");
}

// A serial server's port on loopback that takes connections and says nothing.
struct Listener {
  uint16_t port = 0;
  int fd = support::listen_loopback({.backlog = 8}, &port);
  ~Listener() { stop(); }
  void stop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::string at(const char* host = "127.0.0.1") const { return std::string(host) + ":" + std::to_string(port); }
  std::string lock() const { return "LCK..tcp_127.0.0.1_" + std::to_string(port); }
};

TEST_F(LockTest, TwoOfUsOnOneServerPortTheSecondIsRefusedByTheLock) {
  // The port is the same whatever the wiring or the name of the host.
  struct Case {
    const char *first, *second, *second_host;
  } cases[] = {
      {"tcp:", "tcp:", "127.0.0.1"},
      {"tcp:", "rfc2217:", "localhost"},
      {"rfc2217:", "tcp:", "127.0.0.1"},  // a server that does not answer telnet: the first waits a little
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " then " + c.second + c.second_host);
    Listener server;
    ASSERT_NE(server.port, 0);
    Child first(c.first + server.at());
    ASSERT_TRUE(first.ready());
    EXPECT_EQ(slurp(dir / server.lock()), ascii_pid(first.pid));
    const std::string wiring = c.second + server.at(c.second_host);
    Child second(wiring);
    EXPECT_EQ(second.wait(), 1 << 8);
    const std::string msg = second.stderr_text();
    EXPECT_NE(msg.find("COM1: " + wiring + " is in use by another program (tool_uartline, pid " +
                       std::to_string(first.pid) + "), which holds the lock file " + (dir / server.lock()).string() +
                       ". Close the other program, then start again."),
              std::string::npos)
        << msg;
    kill(first.pid, SIGTERM);
    first.wait();
    EXPECT_FALSE(fs::exists(dir / server.lock()));
  }
}

TEST_F(LockTest, AServerPortsLockIsHeldThroughItsRestartsAndAStaleOneTakenOver) {
  Listener server;
  ASSERT_NE(server.port, 0);
  std::ofstream(dir / server.lock()) << ascii_pid(dead_pid());
  wire("tcp:" + server.at());
  support::open_1200_8n2();
  ASSERT_TRUE(line()->is_up());
  EXPECT_EQ(slurp(dir / server.lock()), ascii_pid(getpid()));

  server.stop();  // the server goes: the port stays ours until it is back
  ASSERT_TRUE(run_until([&] { return !line()->is_up(); }, ms(2000)));
  EXPECT_EQ(slurp(dir / server.lock()), ascii_pid(getpid()));
  ports->close_all();
  EXPECT_FALSE(fs::exists(dir / server.lock()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
}

TEST(ServerLockName, IsTheAddressAndPort) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(7000);
  inet_pton(AF_INET, "192.168.1.20", &v4.sin_addr);
  EXPECT_EQ(host::server_lock_name(reinterpret_cast<sockaddr*>(&v4), sizeof v4), "tcp_192.168.1.20_7000");
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(2217);
  inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  EXPECT_EQ(host::server_lock_name(reinterpret_cast<sockaddr*>(&v6), sizeof v6), "tcp_[::1]_2217");
}

}  // namespace
