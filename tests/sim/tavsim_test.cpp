// tavsim as a client sees it, on a pty and on TCP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/controller.h"

// The serving tests start the built simulator as a process of its own, take the address it serves
// on from the first line of its stdout, then talk to it through a terminal or socket descriptor. A
// Child holds the pid and both pipe ends, so a test that stops at a failed assertion still leaves
// no process behind. The reads work against a time limit, so a simulator that stays silent gives a
// short result and a failed expectation, not a hang. Tests that expect a clean end send a signal
// first and then wait for the exit status.
extern char** environ;

namespace {

const char* const kTavsim = TAV_BINARY_DIR "/sim/tavsim";

using Clock = std::chrono::steady_clock;

// Owns the process and the read ends of its pipes. Copies are barred because two owners would kill
// and close the same things twice.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // The test for a positive pid matters: kill() with -1 would signal every process this user may
    // signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }

  // Exit status, or -1 if it has not ended within the time.
  int wait_exit(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      int st = 0;
      const pid_t r = waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        // Once reaped, the pid may be given to another process, so the destructor must not see it.
        // On a timeout it stays set and the destructor does the killing.
        pid = -1;
        // Death by a signal is told apart from a normal exit: SIGTERM (15) that nobody handled
        // gives 143, not 0.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
};

// Returns void because the ASSERT macros need it; the process comes back through `c`.
void spawn(Child& c, const std::vector<std::string>& args) {
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kTavsim));
  // These pointers lead into the caller's strings, which must stay alive until posix_spawn()
  // returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(&c.pid, kTavsim, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write ends closed, a read sees end of file as soon as the child is gone.
  close(out[1]);
  close(err[1]);
  // Stored before the result is checked, so the Child closes them even if the start failed.
  c.out = out[0];
  c.err = err[0];
  ASSERT_EQ(rc, 0) << "cannot start " << kTavsim;
}

// Reads up to n bytes, or until nothing more comes within the time.
std::vector<uint8_t> read_for(int fd, size_t n, int ms) {
  std::vector<uint8_t> v;
  // One deadline covers the whole call, however many pieces the bytes come in.
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (v.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    uint8_t buf[64];
    // Never asks for more than is still wanted: bytes past n stay in the descriptor for the next
    // call.
    const ssize_t r = read(fd, buf, std::min(sizeof buf, n - v.size()));
    if (r <= 0) break;
    v.insert(v.end(), buf, buf + r);
  }
  return v;
}

// Goes byte by byte so that nothing after the newline is consumed. The limit applies to each byte,
// and on a timeout or end of file the part read so far is returned.
std::string read_line(int fd, int ms) {
  std::string s;
  while (true) {
    const auto b = read_for(fd, 1, ms);
    if (b.empty() || b[0] == '\n') return s;
    s += static_cast<char>(b[0]);
  }
}

std::string read_all(int fd) {
  const auto v = read_for(fd, 4096, 2000);
  return std::string(v.begin(), v.end());
}

void put(int fd, const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

long cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  // The second field, the command name in parentheses, may itself hold spaces or parentheses.
  // Counting therefore starts after the last ')', at field 3; 14 and 15 are user and system time
  // in clock ticks.
  std::istringstream is(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && is >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

int connect_to(const std::string& hostport) {
  const auto colon = hostport.rfind(':');
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
  inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &sin.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(Tavsim, ServesOnAPtyAtLinePace) {
  ASSERT_EQ(access(kTavsim, X_OK), 0) << kTavsim << " is not built";
  Child c;
  spawn(c, {"--seed", "3"});
  const std::string path = read_line(c.out, 5000);
  ASSERT_EQ(path.rfind("/dev/", 0), 0u) << "first line: " << path;

  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios tio;
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  // Without raw mode the terminal layer would hold input back until a newline and could echo or
  // translate bytes.
  cfmakeraw(&tio);
  tcsetattr(fd, TCSANOW, &tio);

  const auto t0 = Clock::now();
  put(fd, "g");
  const auto g = read_for(fd, 8, 2000);
  const auto took = Clock::now() - t0;
  EXPECT_EQ(g.size(), 8u);
  // The request's character, the turnaround and eight reply characters
  // at 1200 bit/s take 85.5 ms; a pty alone would be instant.
  EXPECT_GE(took, std::chrono::microseconds(85500));

  put(fd, "cX");
  const auto cx = read_for(fd, 9, 2000);
  ASSERT_EQ(cx.size(), 9u);
  // The expected bytes come from a controller with default options, so --seed must not change the
  // configuration.
  const auto cfg = sim::Controller{}.config();
  EXPECT_TRUE(std::equal(cfg.begin(), cfg.end(), cx.begin()));
  EXPECT_EQ(cx[8], 15);

  // Waiting for the next byte costs nothing.
  const long before = cpu_ticks(c.pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // At the usual 100 ticks a second, 5 ticks are 50 ms of processor time in the second slept.
  EXPECT_LE(cpu_ticks(c.pid) - before, 5) << "busy while idle";

  close(fd);
  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait_exit(3000), 0);
}

TEST(Tavsim, ServesOneTcpClientAfterAnother) {
  ASSERT_EQ(access(kTavsim, X_OK), 0) << kTavsim << " is not built";
  Child c;
  // Port 0 lets the kernel pick a free port, so the printed line is the only way to learn it.
  spawn(c, {"--tcp", "127.0.0.1:0", "--loads", "7"});
  const std::string where = read_line(c.out, 5000);
  ASSERT_EQ(where.rfind("127.0.0.1:", 0), 0u) << "first line: " << where;

  // The second round proves that the simulator accepts again after a client has closed.
  for (int client = 0; client < 2; ++client) {
    const int fd = connect_to(where);
    ASSERT_GE(fd, 0) << "client " << client;
    put(fd, "cX");
    const auto r = read_for(fd, 9, 2000);
    ASSERT_EQ(r.size(), 9u) << "client " << client;
    EXPECT_EQ(r[8], 7);
    put(fd, "g");
    EXPECT_EQ(read_for(fd, 8, 2000).size(), 8u);
    close(fd);
  }
  kill(c.pid, SIGINT);
  EXPECT_EQ(c.wait_exit(3000), 0);
}

struct FaultCase {
  const char* name;
  std::vector<std::string> args;
  size_t early;  // bytes of a 'g' reply within 250 ms
  size_t total;  // within 1.5 s
};

class TavsimFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TavsimFaults, OptionsReachTheController) {
  ASSERT_EQ(access(kTavsim, X_OK), 0) << kTavsim << " is not built";
  Child c;
  std::vector<std::string> args = {"--tcp", "127.0.0.1:0"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  spawn(c, args);
  const int fd = connect_to(read_line(c.out, 5000));
  ASSERT_GE(fd, 0);
  put(fd, "g");
  // An undisturbed reply is complete after about 86 ms, well inside this window, and the read then
  // returns at once.
  const auto early = read_for(fd, 8, 250);
  EXPECT_EQ(early.size(), GetParam().early);
  // Asks for up to 8 more bytes although the reply has only 8, so that surplus shows: the noise
  // case must give 8 early and a ninth here.
  EXPECT_EQ(early.size() + read_for(fd, 8, 1250).size(), GetParam().total);
  close(fd);
  kill(c.pid, SIGTERM);
  EXPECT_EQ(c.wait_exit(3000), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, TavsimFaults,
                         ::testing::Values(FaultCase{"silent", {"--silent"}, 0, 0},
                                           FaultCase{"cut", {"--cut", "3"}, 3, 3},
                                           FaultCase{"late", {"--late=500"}, 0, 8},
                                           FaultCase{"noise", {"--noise", "1000"}, 8, 9}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tavsim, BadOptionsExitTwoWithAReason) {
  ASSERT_EQ(access(kTavsim, X_OK), 0) << kTavsim << " is not built";
  // Among these are values just out of range: 70000 exceeds the highest port, 65535, and
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},        {"--loads", "8"},      {"--loads"},          {"--seed", "x1"},
      {"--cut", "-1"},    {"--tcp", "1.2.3.4:5"}, {"--tcp", "127.0.0.1"}, {"--tcp", "127.0.0.1:70000"},
      {"--silent=yes"},   {"stray"},             {"--message", "short"}, {"--late", "3600001"},
      {"--x-wrong"},      {"--seed", "9223372036854775808"}};
  for (const auto& args : cases) {
    Child c;
    spawn(c, args);
    EXPECT_EQ(c.wait_exit(3000), 2) << args[0];
    EXPECT_NE(read_all(c.err).find("tavsim: "), std::string::npos) << args[0];
    // A client takes the first line of stdout for the address, so a refusal must leave it empty.
    EXPECT_EQ(read_all(c.out), "") << args[0];
  }
  Child h;
  spawn(h, {"--help"});
  EXPECT_EQ(h.wait_exit(3000), 0);
  const std::string help = read_all(h.out);
  EXPECT_NE(help.find("--tcp"), std::string::npos);
  EXPECT_NE(help.find("--message KIND"), std::string::npos);
}

}  // namespace
