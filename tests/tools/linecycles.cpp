// The whole program in real time on a line that fails and comes back,
// CYCLES times (default 100) in each way it fails in the field:
//
//   tool_linecycles [CYCLES] [tcp|rfc2217|replug ...]
//
//   tcp       a raw TCP serial server killed and started again
//   rfc2217   a telnet (RFC 2217) serial server likewise
//   replug    a USB adapter unplugged and plugged back: the symlink the
//             program was given removed, then made again to a new pty
//
// The far end is the simulated controller in a server process of its own
// (this tool again, --serve), killed with SIGKILL to take the line away.
// Each cycle waits for live reports, takes the line away, waits for
// "communications down", gives it back after an outage that varies from
// cycle to cycle, and times the first live report after that; then checks
// that the line was set up again (the new pty at 1200 8N2 raw; the RFC 2217
// server asked for 1200 8N2 on the new connection). The ways run at once,
// each in a child of its own in a scratch folder (its MGMTLABL.DAT and lock
// files). Per way: the tally, the worst and median recovery, and the
// program's descriptors, RSS and threads before and after. Exit status 0
// when every cycle came back within 1 s, set up again, and nothing leaked.
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/TAVC2_00.h"
#include "host/clock.h"
#include "host/serial_ports.h"
#include "pc/machine.h"
#include "pc/platform.h"
#include "sim/controller.h"
#include "tests/support/loopback.h"
#include "tests/support/proc.h"

namespace {

constexpr int64_t kMs = 1000000;

int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}
int open_fds() { return count_entries("/proc/self/fd") - 3; }  // ".", ".." and the listing's own
int threads() { return count_entries("/proc/self/task") - 2; }

using support::rss_kb;

// ---------------------------------------------------------------- the server processes

// The simulated controller at the far end of a byte stream, served until
// the process is killed.
class FarEnd {
 public:
  virtual ~FarEnd() = default;
  void serve() {
    host::RealClock clock;
    for (;;) {
      pollfd p = poll_request();
      const int64_t d = fd_ >= 0 ? controller_.next_output_time() : pc::kNever;
      clock.wait(d, &p, 1);
      service(clock.now(), p.revents);
    }
  }

 protected:
  virtual pollfd poll_request() { return pollfd{fd_, POLLIN, 0}; }
  virtual void service(int64_t now, short revents) {
    if (fd_ < 0) return;
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close_stream();  // the program went
        return;
      }
      for (ssize_t i = 0; i < n; ++i) from_line(buf[i], now);
    }
    uint8_t b;
    while (controller_.take_output(now, &b)) to_line(b);
  }
  // The stream's own bytes: the controller's, unless the protocol has more.
  virtual void from_line(uint8_t b, int64_t now) { controller_.receive(b, now); }
  virtual void to_line(uint8_t b) { put(&b, 1); }
  void put(const uint8_t* p, size_t n) { (void)!::write(fd_, p, n); }
  void close_stream() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    controller_.line_reset();
  }

  int fd_ = -1;
  sim::Controller controller_;
};

// On a listening socket, one client at a time.
class TcpServer : public FarEnd {
 public:
  explicit TcpServer(int listener) : listener_(listener) {}

 protected:
  pollfd poll_request() override { return fd_ >= 0 ? FarEnd::poll_request() : pollfd{listener_, POLLIN, 0}; }
  void service(int64_t now, short revents) override {
    if (fd_ >= 0) {
      FarEnd::service(now, revents);
    } else if (revents & POLLIN) {
      fd_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd_ >= 0) accepted();
    }
  }
  virtual void accepted() {}

 private:
  int listener_;
};

// The same with telnet and the COM-PORT-OPTION: it agrees to binary,
// suppress-go-ahead and the option, and answers each setting with the
// value asked. Once a connection has asked for all four of speed, data
// size, parity and stop size, they go to `report` as one line.
class Rfc2217Server final : public TcpServer {
 public:
  Rfc2217Server(int listener, int report) : TcpServer(listener), report_(report) {}

 private:
  enum : uint8_t { SE = 240, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254, IAC = 255 };
  enum class In { Data, Iac, Verb, Sub, SubIac };

  void accepted() override {
    in_ = In::Data;
    us_ = him_ = {};
    asked_ = {};
    seen_ = 0;
  }
  void from_line(uint8_t c, int64_t now) override {
    switch (in_) {
      case In::Data:
        if (c == IAC)
          in_ = In::Iac;
        else
          controller_.receive(c, now);
        return;
      case In::Iac:
        in_ = In::Data;
        if (c == IAC) {
          controller_.receive(c, now);
        } else if (c >= WILL) {
          verb_ = c;
          in_ = In::Verb;
        } else if (c == SB) {
          sub_.clear();
          in_ = In::Sub;
        }
        return;
      case In::Verb:
        in_ = In::Data;
        negotiate(c);
        return;
      case In::Sub:
        if (c == IAC)
          in_ = In::SubIac;
        else
          sub_.push_back(c);
        return;
      case In::SubIac:
        if (c == SE) {
          in_ = In::Data;
          subnegotiation();
        } else {
          sub_.push_back(c);  // IAC IAC: one 0xFF
          in_ = In::Sub;
        }
        return;
    }
  }
  void to_line(uint8_t b) override {
    const uint8_t twice[2] = {IAC, IAC};
    if (b == IAC)
      put(twice, 2);
    else
      put(&b, 1);
  }
  void negotiate(uint8_t opt) {
    const bool ours = opt == 0 || opt == 3;  // binary, suppress-go-ahead
    if (verb_ == WILL) {
      if (!ours && opt != 44) {
        reply(DONT, opt);
      } else if (!him_[opt]) {
        him_[opt] = true;
        reply(DO, opt);
      }
    } else if (verb_ == DO) {
      if (!ours) {
        reply(WONT, opt);
      } else if (!us_[opt]) {
        us_[opt] = true;
        reply(WILL, opt);
      }
    }
  }
  void reply(uint8_t verb, uint8_t opt) {
    const uint8_t b[3] = {IAC, verb, opt};
    put(b, 3);
  }
  void subnegotiation() {
    if (sub_.size() < 3 || sub_[0] != 44 || sub_[1] < 1 || sub_[1] > 5) return;
    const uint8_t cmd = sub_[1];
    uint32_t v = 0;
    for (size_t i = 2; i < sub_.size(); ++i) v = v << 8 | sub_[i];
    std::vector<uint8_t> out{IAC, SB, 44, uint8_t(cmd + 100)};
    for (size_t i = 2; i < sub_.size(); ++i) {
      out.push_back(sub_[i]);
      if (sub_[i] == IAC) out.push_back(IAC);
    }
    out.push_back(IAC);
    out.push_back(SE);
    put(out.data(), out.size());
    if (cmd > 4) return;
    asked_[cmd - 1] = v;
    seen_ |= 1 << (cmd - 1);
    if (seen_ == 0xF) {
      const std::string line = std::to_string(asked_[0]) + " " + std::to_string(asked_[1]) + " " +
                               std::to_string(asked_[2]) + " " + std::to_string(asked_[3]) + "\n";
      (void)!::write(report_, line.data(), line.size());
      seen_ = 0;
    }
  }

  int report_;
  In in_ = In::Data;
  uint8_t verb_ = 0;
  std::vector<uint8_t> sub_;
  std::array<bool, 256> us_{}, him_{};
  std::array<uint32_t, 4> asked_{};
  int seen_ = 0;
};

// On a pty's master end.
class PtyServer final : public FarEnd {
 public:
  explicit PtyServer(int master) { fd_ = master; }
};

// ---------------------------------------------------------------- the ways, from the program's side

// A server process on `fd` (its copy is ours no more).
pid_t spawn(const char* kind, int fd, int report) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    fcntl(fd, F_SETFD, 0);
    fcntl(report, F_SETFD, 0);
    execl("/proc/self/exe", "tool_linecycles", "--serve", kind, std::to_string(fd).c_str(),
          std::to_string(report).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fd);
  return pid;
}

class Way {
 public:
  virtual ~Way() = default;
  virtual const char* what() const = 0;  // "tcp server killed and restarted"
  virtual std::string wiring() const = 0;
  virtual bool start() = 0;  // false: not possible yet (the port not free)
  virtual void stop() = 0;
  // What is wrong with how the line was set up again ("" when nothing).
  virtual std::string check_setup() { return ""; }

 protected:
  void kill_server() {
    if (server_ <= 0) return;
    kill(server_, SIGKILL);
    waitpid(server_, nullptr, 0);
    server_ = -1;
  }
  pid_t server_ = -1;
};

class TcpWay : public Way {
 public:
  explicit TcpWay(bool rfc2217) : rfc2217_(rfc2217) {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) report_ = p[0], report_w_ = p[1];
  }
  ~TcpWay() override {
    kill_server();
    ::close(report_);
    ::close(report_w_);
  }
  const char* what() const override {
    return rfc2217_ ? "rfc2217 server killed and restarted" : "tcp server killed and restarted";
  }
  std::string wiring() const override {
    return std::string(rfc2217_ ? "rfc2217" : "tcp") + ":127.0.0.1:" + std::to_string(port_);
  }
  bool start() override {
    // The same port each time: the program reconnects to what it knew.
    const int l = support::listen_loopback(
        {.port = port_, .backlog = 4, .reuse_address = true, .socket_flags = SOCK_CLOEXEC | SOCK_NONBLOCK}, &port_);
    if (l < 0) return false;
    char old[512];
    while (::read(report_, old, sizeof old) > 0) {
    }  // the last connection's
    server_ = spawn(rfc2217_ ? "rfc2217" : "tcp", l, report_w_);
    return true;
  }
  void stop() override { kill_server(); }
  std::string check_setup() override {
    if (!rfc2217_) return "";
    char buf[512];
    const ssize_t n = ::read(report_, buf, sizeof buf - 1);
    if (n <= 0) return "the new connection asked for no settings";
    buf[n] = 0;
    std::string last(buf, size_t(n) - 1);
    last = last.substr(last.rfind('\n') + 1);
    if (last != "1200 8 1 2") return "the server was asked for " + last + " (speed, data size, parity, stop size)";
    return "";
  }

 private:
  bool rfc2217_;
  uint16_t port_ = 0;
  int report_ = -1, report_w_ = -1;
};

// A USB adapter behind a name udev gives it: a symlink to a pty, which
// goes with the adapter and comes back pointing at a new one.
class AdapterWay final : public Way {
 public:
  explicit AdapterWay(const std::string& dir) : link_(dir + "/ttyTAV"), tmp_(dir + "/.ttyTAV.new") {}
  ~AdapterWay() override { stop(); }
  const char* what() const override { return "adapter unplugged and plugged back"; }
  std::string wiring() const override { return link_; }
  bool start() override {
    int master;
    char name[128];
    if (openpty(&master, &slave_, name, nullptr, nullptr) != 0) return false;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // What a new device has: not the program's settings.
    termios t;
    tcgetattr(slave_, &t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cflag &= ~tcflag_t(CSTOPB);
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_oflag |= OPOST;
    tcsetattr(slave_, TCSANOW, &t);
    server_ = spawn("pty", master, 2);
    // As udev makes its links: whole, by a rename.
    unlink(tmp_.c_str());
    if (symlink(name, tmp_.c_str()) != 0 || rename(tmp_.c_str(), link_.c_str()) != 0) {
      stop();
      return false;
    }
    return true;
  }
  void stop() override {
    unlink(link_.c_str());
    kill_server();  // the master end closes: the program's end hangs up
    if (slave_ >= 0) ::close(slave_);  // held till now so that the master never sees a hang-up
    slave_ = -1;
  }
  std::string check_setup() override {
    termios t;
    if (tcgetattr(slave_, &t) != 0) return std::string("tcgetattr: ") + std::strerror(errno);
    if (cfgetospeed(&t) != B1200 || cfgetispeed(&t) != B1200) return "not at 1200 bit/s";
    if ((t.c_cflag & CSIZE) != CS8 || !(t.c_cflag & CSTOPB) || (t.c_cflag & PARENB)) return "not 8N2";
    if (!(t.c_cflag & CLOCAL) || !(t.c_cflag & CREAD) || (t.c_cflag & CRTSCTS)) return "modem or flow control on";
    if ((t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) || (t.c_oflag & OPOST) ||
        (t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | INPCK)) || t.c_cc[VMIN] != 1 || t.c_cc[VTIME] != 0)
      return "not raw";
    return "";
  }

 private:
  std::string link_, tmp_;
  int slave_ = -1;
};

enum class Phase { WaitUp, WaitDown, Restarting, WaitBack, Done };

struct Tally {
  int done = 0, late = 0, not_set_up = 0;
  std::vector<int64_t> took, down;  // recovery; from the line's going to "communications down"
  std::string setup_error;
  int fds_start = -1, fds_end = -1, threads_start = 0, threads_end = 0;
  long rss_start = 0, rss_end = 0;
};

// Drives the cycles from the machine's service points, every 5 ms.
class Cycles final : public pc::EventSource {
 public:
  Cycles(pc::Machine& m, Way& far, int n) : m_(m), far_(far), n_(n) {}
  Tally t;

  int64_t next_deadline() override { return next_; }
  void service(int64_t now, short) override {
    if (now < next_) return;
    next_ = now + 5 * kMs;
    // Up: a report has been decoded and the last one was complete.
    const bool up = tav::old_comm_disp != -1 && tav::comm_disp != 8;
    if (since_ == 0) since_ = now;
    switch (phase_) {
      case Phase::WaitUp:
        if (!up || now < since_ + 500 * kMs) {
          if (!up) since_ = now;
          return;
        }
        if (t.fds_start < 0) {
          t.fds_start = open_fds();
          t.rss_start = rss_kb();
          t.threads_start = threads();
        }
        far_.stop();
        taken_ = now;
        phase_ = Phase::WaitDown;
        return;
      case Phase::WaitDown:
        if (up) return;
        t.down.push_back(now - taken_);
        // Outages of 0.3-1.3 s, so that the line's return falls anywhere
        // between two of the program's attempts to reopen it (a second
        // apart at most).
        restart_at_ = now + (300 + (t.done * 137) % 1000) * kMs;
        phase_ = Phase::Restarting;
        return;
      case Phase::Restarting:
        if (now < restart_at_) return;
        if (!far_.start()) return;  // again in 5 ms
        back_ = now;
        phase_ = Phase::WaitBack;
        return;
      case Phase::WaitBack: {
        if (!up) {
          if (now - back_ > 10000 * kMs) {
            std::fprintf(stderr, "%s: cycle %d: no live report 10 s after the line came back\n", far_.what(),
                         t.done + 1);
            finish();
          }
          return;
        }
        const int64_t took = now - back_;
        t.took.push_back(took);
        t.late += took > 1000 * kMs;
        if (std::string e = far_.check_setup(); !e.empty()) {
          if (!t.not_set_up++) t.setup_error = "cycle " + std::to_string(t.done + 1) + ": " + e;
        }
        if (++t.done == n_) {
          finish();
          return;
        }
        since_ = now;
        phase_ = Phase::WaitUp;
        return;
      }
      case Phase::Done:
        return;
    }
  }

 private:
  void finish() {
    t.fds_end = open_fds();
    t.rss_end = rss_kb();
    t.threads_end = threads();
    phase_ = Phase::Done;
    next_ = pc::kNever;
    m_.keyboard.push(pc::Keystroke{27, 0x01});
  }
  pc::Machine& m_;
  Way& far_;
  int n_;
  Phase phase_ = Phase::WaitUp;
  int64_t next_ = 0, since_ = 0, taken_ = 0, restart_at_ = 0, back_ = 0;
};

// One way, in the scratch folder `dir`: its tally line on stdout.
int run_way(const std::string& way, int n, const std::string& dir) {
  if (chdir(dir.c_str()) != 0) return 2;
  setenv("TAVMON_LOCK_DIR", dir.c_str(), 1);
  std::unique_ptr<Way> w;
  if (way == "replug")
    w = std::make_unique<AdapterWay>(dir);
  else
    w = std::make_unique<TcpWay>(way == "rfc2217");
  Way& far = *w;
  if (!far.start()) {
    std::fprintf(stderr, "linecycles: %s: cannot start the far end: %s\n", way.c_str(), std::strerror(errno));
    return 2;
  }

  host::RealClock clock;
  pc::Machine machine(clock);
  pc::MachineScope scope(machine);
  std::array<host::PortSetup, 3> wiring;
  wiring[0].wiring = far.wiring();
  wiring[1].wiring = "none";
  wiring[2].present = false;
  int status;
  Tally t;
  {
    host::SerialPorts ports(machine, std::move(wiring));
    Cycles cycles(machine, far, n);
    machine.add_source(&cycles);
    tav::reset_program_state();
    char name[] = "tavmon";
    char* args[] = {name, nullptr};
    status = pc::run_program(tav::main, 1, args, nullptr);
    machine.remove_source(&cycles);
    t = cycles.t;
  }
  far.stop();

  auto stats = [](std::vector<int64_t> v, double* worst, double* median) {
    std::sort(v.begin(), v.end());
    *worst = v.empty() ? 0 : double(v.back()) / kMs;
    *median = v.empty() ? 0 : double(v[v.size() / 2]) / kMs;
  };
  double worst, median, down_worst, down_median;
  stats(t.took, &worst, &median);
  stats(t.down, &down_worst, &down_median);
  const bool leak = t.fds_end != t.fds_start || t.threads_end != t.threads_start;
  std::printf("%s: %d of %d cycles back, %d later than 1 s, %d not set up again; recovery worst %.0f ms, "
              "median %.0f ms (down shown after %.0f ms, worst %.0f); fds %d -> %d; RSS %ld -> %ld kB; "
              "threads %d -> %d\n",
              far.what(), t.done, n, t.late, t.not_set_up, worst, median, down_median, down_worst, t.fds_start,
              t.fds_end, t.rss_start, t.rss_end, t.threads_start, t.threads_end);
  if (!t.setup_error.empty()) std::printf("  first set-up fault: %s\n", t.setup_error.c_str());
  std::fflush(stdout);
  return status == 0 && t.done == n && t.late == 0 && t.not_set_up == 0 && !leak ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--serve") == 0) {
    const std::string kind = argv[2];
    const int fd = std::atoi(argv[3]), report = std::atoi(argv[4]);
    std::unique_ptr<FarEnd> far;
    if (kind == "tcp")
      far = std::make_unique<TcpServer>(fd);
    else if (kind == "rfc2217")
      far = std::make_unique<Rfc2217Server>(fd, report);
    else
      far = std::make_unique<PtyServer>(fd);
    far->serve();
  }
  int n = 100;
  std::vector<std::string> ways;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "tcp" || a == "rfc2217" || a == "replug")
      ways.push_back(a);
    else if (std::atoi(a.c_str()) > 0)
      n = std::atoi(a.c_str());
    else {
      std::fprintf(stderr, "usage: tool_linecycles [CYCLES] [tcp|rfc2217|replug ...]\n");
      return 2;
    }
  }
  if (ways.empty()) ways = {"tcp", "rfc2217", "replug"};

  struct Child {
    pid_t pid;
    int out;
    std::string dir;
  };
  std::vector<Child> children;
  for (const std::string& way : ways) {
    char tmpl[] = "/tmp/tavcycles.XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::perror("linecycles: mkdtemp");
      return 2;
    }
    int p[2];
    if (pipe(p) != 0) return 2;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      for (const Child& other : children) ::close(other.out);
      ::close(p[0]);
      dup2(p[1], 1);
      ::close(p[1]);
      std::exit(run_way(way, n, tmpl));
    }
    ::close(p[1]);
    children.push_back({pid, p[0], tmpl});
  }
  int failed = 0;
  for (Child& c : children) {
    std::string text;
    char buf[512];
    ssize_t r;
    while ((r = ::read(c.out, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR))
      if (r > 0) text.append(buf, size_t(r));
    ::close(c.out);
    int st = 0;
    waitpid(c.pid, &st, 0);
    std::fputs(text.c_str(), stdout);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      ++failed;
      if (!WIFEXITED(st)) std::printf("  (ended by signal %d)\n", WTERMSIG(st));
    }
    std::error_code ec;
    std::filesystem::remove_all(c.dir, ec);
  }
  return failed ? 1 : 0;
}
