// CPU of the configuration box's wait when the record cannot be read (it
// reads keys and polls nothing), against the program's idle waits, in
// real time with the screen on a pty:
//  - halt() alone, the machine's idle wait, with the terminal attached;
//  - TAVMON's main loop with a controller that answers nothing (each pass
//    one request and one receive timeout);
//  - TAVMON in the configuration box, the record cut short, waiting for ESC.
// Goal: the last no more than the first.
//   bench_cfig_wait_cpu [SECONDS]    (default 5 per run)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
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

bench::ScreenPty g_pty;

using bench::thread_cpu_ns;

long thread_wakeups() {
  long n = 0;
  if (FILE* f = std::fopen("/proc/thread-self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
    std::fclose(f);
  }
  return n;
}

// 'g' answered in full (unless silent), 'c' cut after 7 bytes, 'X' 15
// loads of 50 units; counts what the PC sent.
class ScriptLine final : public support::ScriptedLine {
 public:
  ScriptLine() : ScriptedLine(Dating::kUndated) {}
  bool silent = false;
  long sent = 0;

  void send(uint8_t byte, int64_t, int64_t done) override {
    ++sent;
    if (silent) return;
    std::vector<uint8_t> r;
    switch (byte) {
      case 'g':
        r = {0x00, 0x40, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x19};
        break;
      case 'c':
        r = {53, 10, 30, 20, 30, 0, 0};
        break;
      case 'X':
        r = {uint8_t(x_ == 0 ? 15 : 50)};
        x_ = x_ == 15 ? 0 : x_ + 1;
        break;
      default:
        break;
    }
    reply(done, r);
  }

 private:
  int x_ = 0;
};

struct Figures {
  int64_t cpu_ns = 0, wall_ns = 0;
  long wakeups = 0;
  void print(const char* what) const {
    const double s = double(wall_ns) / double(kSec);
    std::printf("%-46s %.2f s, CPU %.4f s = %.3f %% of one core, %.1f wake-ups/s\n", what, s,
                double(cpu_ns) / double(kSec), 100.0 * double(cpu_ns) / double(wall_ns), double(wakeups) / s);
  }
};

// On the program thread: presses keys at given times and takes the CPU
// and wake-up counts at the start and the end of the measured window.
class Driver final : public pc::EventSource {
 public:
  struct Key {
    int64_t t;
    pc::Keystroke k;
  };
  std::deque<Key> keys;
  int64_t from = 0, to = 0;
  Figures fig;
  std::function<void()> at_from, at_to;

  int64_t next_deadline() override {
    int64_t d = keys.empty() ? pc::kNever : keys.front().t;
    if (!started_) d = std::min(d, from);
    if (!ended_) d = std::min(d, to);
    return d;
  }
  void service(int64_t now, short) override {
    while (!keys.empty() && keys.front().t <= now) {
      pc::machine().keyboard.push(keys.front().k);
      keys.pop_front();
    }
    if (!started_ && now >= from) {
      started_ = true;
      if (at_from) at_from();
      c0_ = thread_cpu_ns();
      w0_ = thread_wakeups();
      t0_ = now;
    }
    if (started_ && !ended_ && now >= to) {
      ended_ = true;
      fig.cpu_ns = thread_cpu_ns() - c0_;
      fig.wakeups = thread_wakeups() - w0_;
      fig.wall_ns = now - t0_;
      if (at_to) at_to();
    }
  }

 private:
  bool started_ = false, ended_ = false;
  int64_t c0_ = 0, t0_ = 0;
  long w0_ = 0;
};

void user_tick() {}

Figures bare_halt(double seconds) {
  host::RealClock clock;
  pc::Machine m(clock);
  pc::MachineScope scope(m);
  pc::setvect(0x1C, user_tick);
  host::Terminal term(bench::pty_terminal(g_pty.slave));
  term.attach(m);
  pc::textmode(pc::C80);
  pc::clrscr();
  pc::cprintf("%s", "waiting");
  pc::halt();
  Figures f;
  const int64_t t0 = m.now(), c0 = thread_cpu_ns();
  const long w0 = thread_wakeups();
  while (m.now() < t0 + int64_t(seconds * double(kSec))) pc::halt();
  f.cpu_ns = thread_cpu_ns() - c0;
  f.wakeups = thread_wakeups() - w0;
  f.wall_ns = m.now() - t0;
  term.restore();
  return f;
}

// TAVMON for `seconds` measured from 2 s in; with `open_box`, C is pressed
// at 1 s and the box's ESC comes after the window.
Figures tavmon(bool silent, bool open_box, double seconds, bool* ok) {
  tav::reset_program_state();
  host::RealClock clock;
  pc::Machine m(clock);
  pc::MachineScope scope(m);
  auto line = std::make_unique<ScriptLine>();
  ScriptLine* script = line.get();
  script->silent = silent;
  std::array<host::PortSetup, 3> setups;
  setups[0].line = std::move(line);
  setups[2].present = false;
  host::SerialPorts ports(m, std::move(setups));
  host::Terminal term(bench::pty_terminal(g_pty.slave));
  term.attach(m);

  const int64_t start = clock.now();
  Driver d;
  d.from = start + 2 * kSec;
  d.to = d.from + int64_t(seconds * double(kSec));
  if (open_box) d.keys.push_back({start + 1 * kSec, {'c', 0x2E}});
  d.keys.push_back({d.to + 200 * kMs, {27, 0x01}});
  if (open_box) d.keys.push_back({d.to + 1200 * kMs, {27, 0x01}});
  long sent_from = 0, sent_to = 0;
  bool message = false;
  d.at_from = [&] {
    sent_from = script->sent;
    const char* want = " Configuration not available. Bad ";
    message = true;
    for (int i = 0; want[i]; ++i) message = message && m.video.at(41 + i, 16).ch == uint8_t(want[i]);
  };
  d.at_to = [&] { sent_to = script->sent; };
  m.add_source(&d);
  char name[] = "tavmon";
  char* argv[] = {name, nullptr};
  const int status = pc::run_program(tav::main, 1, argv);
  m.remove_source(&d);
  term.restore();
  if (open_box) {
    std::printf("  (box showing the not-available message: %s; bytes sent while waiting: %ld)\n",
                message ? "yes" : "NO", sent_to - sent_from);
    *ok = message && sent_to == sent_from && status == 0;
  } else {
    *ok = status == 0;
  }
  return d.fig;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 5.0;
  host::prepare_process();
  if (!g_pty.open()) return 1;
  std::printf("Waiting CPU in real time, screen on an 80 x 25 pty, %.0f s per run\n\n", seconds);
  bool ok1 = true, ok2 = true;
  const Figures idle = bare_halt(seconds);
  idle.print("halt() alone, terminal attached:");
  const Figures down = tavmon(true, false, seconds, &ok1);
  down.print("TAVMON main loop, controller silent:");
  const Figures box = tavmon(false, true, seconds, &ok2);
  box.print("TAVMON config box, record not available:");
  const double a = double(idle.cpu_ns) / double(idle.wall_ns), b = double(box.cpu_ns) / double(box.wall_ns);
  std::printf("\nconfig box wait / halt() alone: %.2f  (goal <= 1, within the noise of a few microseconds per wake-up)\n",
              a > 0 ? b / a : 0.0);
  return ok1 && ok2 ? 0 : 1;
}
