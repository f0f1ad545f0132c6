// TAVMON polling in real time while its terminal takes no output, then
// catching up:
//  - polls per second while the terminal is stalled and afterwards,
//    against the line's limit;
//  - the program thread's CPU while the terminal is stalled;
//  - how often the output had to wait, and the most bytes held back;
//  - once the terminal reads again: how long until it has the current
//    picture, and how many bytes that took (one picture, not the backlog).
//
//   bench_terminal_stall [SECONDS]    (the stall; default 10)
//
// The controller is scripted: reports that change every lamp at every poll.
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "app/TAVC2_00.h"
#include "bench/screen_pty.h"
#include "bench/thread_cpu.h"
#include "host/clock.h"
#include "host/serial_ports.h"
#include "host/session.h"
#include "host/terminal.h"
#include "pc/machine.h"
#include "pc/platform.h"
#include "pc/serial_line.h"
#include "sim/controller.h"
#include "tests/support/scripted_line.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000 * kMs;

// 'g' answers report A and B in turn, 'c' a record, 'X' 15 loads of 50 units.
class AlternatingLine final : public support::ScriptedLine {
 public:
  AlternatingLine() : ScriptedLine(Dating::kUndated) {}
  std::vector<int64_t> polls;  // when each 'g' had gone

  void send(uint8_t byte, int64_t, int64_t done) override {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    static const std::vector<uint8_t> a{0x20, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00};
    static const std::vector<uint8_t> b{0x60, 0xF0, 0xFF, 0x18, 0x80, 0x7E, 0xFF, 0xFF};
    std::vector<uint8_t> r;
    if (byte == 'g') {
      polls.push_back(done);
      r = (polls.size() & 1) ? a : b;
    } else if (byte == 'c') {
      r = {53, 10, 30, 20, 30, 0, 0, 0};
    } else if (byte == 'X') {
      r = {uint8_t(x_ == 0 ? 15 : 50)};
      x_ = x_ == 15 ? 0 : x_ + 1;
    } else if (byte == 'T' || byte == 'V') {
      skip_ = byte == 'T' ? 1 : 2;
    }
    reply(done, r);
  }

 private:
  int skip_ = 0, x_ = 0;
};

using bench::thread_cpu_ns;

// Calls a function every `step` from a given time on, until it returns true.
class Every final : public pc::EventSource {
 public:
  Every(int64_t from, std::function<int64_t(int64_t)> step, std::function<bool(int64_t)> f)
      : t_(from), step_(std::move(step)), f_(std::move(f)) {}
  int64_t next_deadline() override { return t_; }
  void service(int64_t now, short) override {
    if (now < t_) return;
    t_ = f_(now) ? pc::kNever : now + step_(now);
  }

 private:
  int64_t t_;
  std::function<int64_t(int64_t)> step_;
  std::function<bool(int64_t)> f_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const int64_t stall = int64_t(seconds) * kSec;
  host::prepare_process();

  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    std::perror("openpty");
    return 1;
  }
  char dir[] = "/tmp/tavstall-XXXXXX";
  if (!mkdtemp(dir) || chdir(dir) != 0) return 1;  // MGMTLABL.DAT goes there

  tav::reset_program_state();
  host::RealClock clock;
  pc::Machine m(clock);
  pc::MachineScope scope(m);
  const int64_t t0 = clock.now();

  auto owned = std::make_unique<AlternatingLine>();
  AlternatingLine& line = *owned;
  std::array<host::PortSetup, 3> setups;
  setups[0].line = std::move(owned);
  setups[2].present = false;
  host::SerialPorts ports(m, std::move(setups));

  host::Terminal term(bench::pty_terminal(slave));
  term.attach(m);

  std::atomic<long> bytes_after{0};
  std::atomic<int64_t> reading_since{0};
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::nanoseconds(stall));
    reading_since = clock.now();
    char buf[8192];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0) bytes_after += n;
  });

  size_t most_pending = 0;
  int64_t cpu_from = 0, cpu_t0 = 0;
  double cpu_share = 0;
  long waits_in_stall = 0;
  int64_t caught_up = 0;
  long bytes_to_catch_up = 0;
  // Seldom while stalled, so as not to wake the program itself; often afterwards.
  auto step = [&](int64_t now) { return now < t0 + stall ? std::min(kSec, t0 + stall - now) : kMs; };
  Every watch(t0 + 2 * kSec, step, [&](int64_t now) {
    if (cpu_from == 0) cpu_from = thread_cpu_ns(), cpu_t0 = now;
    most_pending = std::max(most_pending, term.output_pending());
    if (now < t0 + stall) return false;
    if (waits_in_stall == 0 && now >= t0 + stall) {
      waits_in_stall = term.output_waits();
      cpu_share = double(thread_cpu_ns() - cpu_from) / double(now - cpu_t0);
    }
    if (reading_since.load() != 0 && term.output_pending() == 0 && caught_up == 0) {
      caught_up = now;
      bytes_to_catch_up = bytes_after.load();
    }
    if (now >= t0 + stall + 3 * kSec) {
      m.keyboard.push(pc::Keystroke{27, 0x01});
      return true;
    }
    return false;
  });
  m.add_source(&watch);

  char name[] = "tavmon";
  char* args[] = {name, nullptr};
  const int status = pc::run_program(tav::main, 1, args);
  m.remove_source(&watch);
  term.restore();
  close(slave);
  reader.join();
  close(master);

  auto rate = [&](int64_t from, int64_t to) {
    long n = std::count_if(line.polls.begin(), line.polls.end(), [&](int64_t t) { return t >= from && t < to; });
    return double(n) * double(kSec) / double(to - from);
  };
  const double limit = double(kSec) / double(9 * sim::Controller::kCharNs + sim::Controller::kTurnaroundNs);
  const double in_stall = rate(t0 + 2 * kSec, t0 + stall), after = rate(t0 + stall, t0 + stall + 3 * kSec);
  std::printf("TAVMON with its terminal (an 80 x 25 pty, xterm-256color) unread for %d s, every lamp changing at every poll\n",
              seconds);
  std::printf("  polls per second while stalled  %.3f of a line limit of %.3f: %.2f %%  (goal >= 99 %%)\n", in_stall,
              limit, 100.0 * in_stall / limit);
  std::printf("  polls per second afterwards     %.3f: %.2f %%\n", after, 100.0 * after / limit);
  std::printf("  CPU of the program thread while stalled %.3f %% of one core (bench_tavmon_poll: the same polling with a reading terminal)\n",
              100.0 * cpu_share);
  std::printf("  output waits during the stall   %ld; most bytes held back %zu\n", waits_in_stall, most_pending);
  if (caught_up)
    std::printf("  terminal had the current picture %.1f ms after it read again, %ld bytes\n",
                double(caught_up - reading_since.load()) / 1e6, bytes_to_catch_up);
  else
    std::printf("  terminal never caught up\n");
  std::printf("  exit status %d\n", status);
  return 0;
}
