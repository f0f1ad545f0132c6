// The whole program in real time on a TCP serial line whose server is
// killed and started again, CYCLES times (default 100):
//
//   tool_linecycles [CYCLES]
//
// The server is the simulated controller on a loopback port, served from
// the program's own thread. Each cycle waits for live reports, kills the
// server, waits for "communications down", starts it again on the same
// port and times the first live report after that. At the end: the tally,
// the worst and mean recovery, and the program's descriptors and RSS
// before and after. Exit status 0 when every cycle came back within 1 s
// and nothing leaked.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/TAVC2_00.h"
#include "host/clock.h"
#include "host/serial_ports.h"
#include "pc/machine.h"
#include "pc/platform.h"
#include "sim/controller.h"

namespace {

constexpr int64_t kMs = 1000000;

int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

long rss_kb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The simulated controller behind a listening socket, one client at a time.
class Server final : public pc::EventSource {
 public:
  uint16_t port = 0;

  bool start(uint16_t want) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(want);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0) {
      stop();
      return false;
    }
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return true;
  }
  void stop() {
    if (client_ >= 0) ::close(client_);
    if (listener_ >= 0) ::close(listener_);
    client_ = listener_ = -1;
    controller_.line_reset();
  }
  bool running() const { return listener_ >= 0; }

  int64_t next_deadline() override { return client_ >= 0 ? controller_.next_output_time() : pc::kNever; }
  pollfd poll_request() override {
    if (client_ >= 0) return pollfd{client_, POLLIN, 0};
    return pollfd{listener_, POLLIN, 0};
  }
  void service(int64_t now, short revents) override {
    if (client_ < 0 && listener_ >= 0 && (revents & POLLIN))
      client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client_ < 0) return;
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buf[256];
      const ssize_t n = ::read(client_, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        ::close(client_);
        client_ = -1;
        controller_.line_reset();
        return;
      }
      for (ssize_t i = 0; i < n; ++i) controller_.receive(buf[i], now);
    }
    uint8_t b;
    while (controller_.take_output(now, &b)) (void)!::send(client_, &b, 1, MSG_NOSIGNAL);
  }

 private:
  int listener_ = -1, client_ = -1;
  sim::Controller controller_;
};

enum class Phase { WaitUp, WaitDown, Restarting, WaitBack, Done };

// Drives the cycles from the machine's service points, every 5 ms.
class Cycles final : public pc::EventSource {
 public:
  Cycles(pc::Machine& m, Server& s, int n) : m_(m), s_(s), n_(n) {}
  int done = 0, late = 0;
  int64_t worst = 0, sum = 0;
  int fds_start = -1, fds_end = -1;
  long rss_start = 0, rss_end = 0;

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
        if (fds_start < 0) {
          fds_start = open_fds();
          rss_start = rss_kb();
        }
        s_.stop();
        phase_ = Phase::WaitDown;
        return;
      case Phase::WaitDown:
        if (up) return;
        restart_at_ = now + 300 * kMs;
        phase_ = Phase::Restarting;
        return;
      case Phase::Restarting:
        if (now < restart_at_) return;
        if (!s_.start(s_.port)) return;  // the port is not free yet: again in 5 ms
        back_ = now;
        phase_ = Phase::WaitBack;
        return;
      case Phase::WaitBack: {
        if (!up) {
          if (now - back_ > 10000 * kMs) {
            std::fprintf(stderr, "cycle %d: no live report 10 s after the server came back\n", done + 1);
            finish();
          }
          return;
        }
        const int64_t took = now - back_;
        worst = std::max(worst, took);
        sum += took;
        late += took > 1000 * kMs;
        ++done;
        if (done == n_) {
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
    fds_end = open_fds();
    rss_end = rss_kb();
    phase_ = Phase::Done;
    next_ = pc::kNever;
    m_.keyboard.push(pc::Keystroke{27, 0x01});
  }
  pc::Machine& m_;
  Server& s_;
  int n_;
  Phase phase_ = Phase::WaitUp;
  int64_t next_ = 0, since_ = 0, restart_at_ = 0, back_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100;
  host::RealClock clock;
  pc::Machine machine(clock);
  pc::MachineScope scope(machine);
  Server server;
  if (!server.start(0)) {
    std::perror("linecycles: server");
    return 2;
  }
  machine.add_source(&server);
  std::array<host::PortSetup, 3> wiring;
  wiring[0].wiring = "tcp:127.0.0.1:" + std::to_string(server.port);
  wiring[1].wiring = "none";
  wiring[2].present = false;
  host::SerialPorts ports(machine, std::move(wiring));
  Cycles cycles(machine, server, n);
  machine.add_source(&cycles);

  tav::reset_program_state();
  char name[] = "tavmon";
  char* args[] = {name, nullptr};
  const int status = pc::run_program(tav::main, 1, args, nullptr);
  machine.remove_source(&cycles);
  machine.remove_source(&server);
  server.stop();

  const bool leak = cycles.fds_end != cycles.fds_start;
  std::printf("tcp server killed and restarted: %d of %d cycles back, %d later than 1 s; "
              "recovery worst %.0f ms, mean %.0f ms; fds %d -> %d; RSS %ld -> %ld kB\n",
              cycles.done, n, cycles.late, double(cycles.worst) / kMs,
              cycles.done ? double(cycles.sum) / cycles.done / kMs : 0.0, cycles.fds_start, cycles.fds_end,
              cycles.rss_start, cycles.rss_end);
  return status == 0 && cycles.done == n && cycles.late == 0 && !leak ? 0 : 1;
}
