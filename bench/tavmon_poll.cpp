// TAVMON polling a live controller in real time, with its screen on a pty,
// against every wiring a user has: the built-in controller, a controller on
// a pty that paces its bytes like a 1200 bit/s wire (tavsim), and a serial
// server's raw TCP port in front of such a pty (ser2net, when installed),
// which hands over what the wire brought in bursts. For each:
//  - polls per second against the line's limit, from the far end's own
//    answer times (request -> last reply byte), so that it holds for any
//    controller;
//  - the program's own time from the last reply byte to its next request;
//  - wake-ups per second of the program's thread, against the bytes it
//    received, the requests it sent (the driver waits to see each leave
//    the UART) and the timer ticks: what the line forces;
//  - CPU of the program's thread, and of a bare thread waking as often as
//    the line forces, running beside it over the same window;
//  - the same per wake-up, with the program's time between its waits
//    (two clock reads a wait);
// and, through ser2net, the polls per second of a plain TCP client polling
// the same server (handing 'g' over one character time late, as a UART
// shifting it out would, and at once). Two scripted controllers give the
// bytes written to the terminal per poll.
//
//   bench_tavmon_poll [--records] [SECONDS [WIRING]]    (default 10 s per run)
//
// WIRING adds a run against an outside line (what TAVMON_COM1 takes).
// --records runs with the metrics endpoint (scraped once a second, as
// Prometheus would) and the trend log on, as tavmon --metrics --log does.
// SIGTERM or SIGINT ends it at once: the run under way stops, the helper
// processes are stopped, nothing more is printed.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/TAVC2_00.h"
#include "bench/screen_pty.h"
#include "bench/thread_cpu.h"
#include "host/clock.h"
#include "host/plant_record.h"
#include "host/restore.h"
#include "host/serial_line.h"
#include "host/serial_ports.h"
#include "host/session.h"
#include "host/terminal.h"
#include "pc/machine.h"
#include "pc/platform.h"
#include "sim/controller.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_line.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000 * kMs;

bench::ScreenPty g_pty;
bool g_records = false;

// Fetches /metrics once a second from its own thread, as a Prometheus
// server scraping the endpoint would.
class Scraper {
 public:
  explicit Scraper(int port) : port_(port), thread_([this] { loop(); }) {}
  ~Scraper() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  long scrapes() const { return scrapes_; }
  long bytes() const { return bytes_; }

 private:
  void loop() {
    std::unique_lock<std::mutex> l(m_);
    while (!cv_.wait_for(l, std::chrono::seconds(1), [this] { return stop_; })) {
      const std::string got = support::exchange(uint16_t(port_), "GET /metrics HTTP/1.0\r\n\r\n");
      if (got.empty()) continue;
      bytes_ += long(got.size());
      ++scrapes_;
    }
  }
  int port_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<long> scrapes_{0}, bytes_{0};
  std::thread thread_;
};


using bench::thread_cpu_ns;

// Times the calling thread went to sleep and was woken again.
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

// The real clock, counting the waits that slept: the program's own
// wake-ups. The thread's voluntary context switches count these and also
// every sleep inside the kernel (a pty's poll waits for the worker that
// moves the bytes in, and some of those waits sleep).
class CountingClock final : public pc::Clock {
 public:
  long sleeps = 0;
  int64_t now() const override { return real_.now(); }
  int64_t wall_seconds() const override { return real_.wall_seconds(); }
  int64_t outside = 0;  // ns from each wait's return to the next wait
  int wait(int64_t deadline, pollfd* fds, int nfds) override {
    const int64_t t = real_.now();
    if (returned_ > 0) outside += t - returned_;
    if (deadline > t) ++sleeps;
    const int r = real_.wait(deadline, fds, nfds);
    returned_ = real_.now();
    return r;
  }

 private:
  host::RealClock real_;
  int64_t returned_ = 0;
};
CountingClock* g_clock = nullptr;

// Watches a line: when each 'g' left, when the last byte of its reply
// came; the program thread's CPU and wake-ups and the terminal's bytes at
// each request.
class Watch {
 public:
  int64_t warmup_until = 0;
  std::vector<int64_t> gaps;     // last reply byte -> next request, ns
  std::vector<int64_t> answers;  // request -> last reply byte, ns
  long polls = 0;                // requests sent after the warm-up
  int64_t first_poll = 0, last_poll = 0;
  // Sampled at the first request after the warm-up and at the end only,
  // so that reading them costs the measured window nothing.
  struct Sample {
    int64_t t = 0, cpu = 0;
    long switches = 0, sleeps = 0, screen_bytes = 0, rx = 0, polls = 0;
    int64_t outside = 0;
  } first, end;

  // Read by the bare thread while the program runs: the bytes received
  // plus the requests sent so far, and when the window opened and closed.
  std::atomic<long> line_events{0};
  std::atomic<int64_t> window_open{0}, window_close{0};

  void sent(uint8_t b, int64_t now) {
    if (b != 'g') return;
    line_events.store(line_events.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (now >= warmup_until) {
      if (polls == 0) {
        first_poll = now;
        first = sample(now);
        window_open.store(now, std::memory_order_release);
      }
      last_poll = now;
      ++polls;
      if (reply_done_ > 0) gaps.push_back(now - reply_done_);
    }
    waiting_ = 8;
    reply_done_ = 0;
    request_at_ = now;
  }
  void received(size_t n, int64_t now) {
    rx_ += long(n);
    line_events.store(line_events.load(std::memory_order_relaxed) + long(n), std::memory_order_relaxed);
    if (waiting_ <= 0) return;
    waiting_ -= int(n);
    if (waiting_ > 0) return;
    reply_done_ = now;
    if (request_at_ >= warmup_until) answers.push_back(now - request_at_);
  }
  void finish(int64_t now) {
    if (polls > 0) end = sample(now);
    window_close.store(now, std::memory_order_release);
  }

 private:
  Sample sample(int64_t now) const {
    return Sample{now, thread_cpu_ns(), thread_wakeups(), g_clock ? g_clock->sleeps : 0, g_pty.bytes.load(), rx_, polls, g_clock ? g_clock->outside : 0};
  }
  int waiting_ = 0;
  int64_t reply_done_ = 0;
  int64_t request_at_ = 0;
  long rx_ = 0;
};

constexpr double kTicksPerSecond = double(pc::kPitHz) / double(pc::kTickDivisor);

// Puts the calling thread on one CPU (cpu < 0: leaves it be).
void pin_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
}

// The yardstick: a thread of this process, on the program's CPU, that does
// nothing but sleep to evenly spaced deadlines, as many a second as the
// line forces on the program: its bytes and requests (counted live from
// the Watch) plus the ticks. It runs beside the program and is measured
// over the same window, so both see the same load.
class BareThread {
 public:
  // `cpu` >= 0: the one CPU it runs on. `phase`: how far into each period
  // it wakes, so that two of them do not wake together.
  BareThread(Watch& w, int cpu, double phase = 0)
      : watch_(w), cpu_(cpu), phase_(phase), thread_([this] { loop(); }) {}
  ~BareThread() { join(); }
  // Ends it; its figures are in once this returns.
  void join() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  double cpu_share = 0, wakes_per_second = 0;

 private:
  static int64_t mono() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * kSec + ts.tv_nsec;
  }
  static int64_t cpu() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * kSec + ts.tv_nsec;
  }
  // Forced events a second since `t` (events then: `e`), once there is a
  // fair span to judge by; 0 before.
  double rate_since(int64_t t, long e, int64_t now) const {
    const double span = double(now - t) / double(kSec);
    if (span < 0.5) return 0;
    return double(watch_.line_events.load(std::memory_order_relaxed) - e) / span + kTicksPerSecond;
  }
  void loop() {
    pin_to(cpu_);
    prctl(PR_SET_TIMERSLACK, 1000UL);  // as the program's clock has it
    // Before the window: the rate of the run so far. In it: the window's
    // own, with the n-th wake at n / rate after the window opened, so that
    // the count keeps up with what the line forced whatever the rate did.
    int64_t ref_t = mono(), now = ref_t, next = now, t_first = 0, c_first = 0;
    long ref_e = watch_.line_events.load(std::memory_order_relaxed);
    double rate = kTicksPerSecond;
    long wakes = 0;
    while (!stop_.load(std::memory_order_relaxed) && !pc::Machine::pending_signal()) {
      if (t_first == 0 && watch_.window_open.load(std::memory_order_acquire) > 0) {
        t_first = ref_t = now;
        ref_e = watch_.line_events.load(std::memory_order_relaxed);
        c_first = cpu();
      } else if (t_first > 0 && watch_.window_close.load(std::memory_order_acquire) > 0) {
        break;
      }
      if (const double r = rate_since(ref_t, ref_e, now); r > 0) rate = r;
      next = t_first > 0 ? t_first + int64_t((double(wakes + 1) + phase_) * double(kSec) / rate)
                         : next + int64_t(double(kSec) / rate);
      timespec ts{time_t(next / kSec), long(next % kSec)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      now = mono();
      if (t_first > 0) ++wakes;
    }
    // Up to its last wake: the one that saw the window closed, or the
    // first after it was told to stop.
    if (t_first > 0 && now > t_first) {
      cpu_share = double(cpu() - c_first) / double(now - t_first);
      wakes_per_second = double(wakes) * double(kSec) / double(now - t_first);
    }
  }
  Watch& watch_;
  int cpu_;
  double phase_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Any line with a Watch between it and the UART.
class WatchedLine final : public pc::SerialLine, private pc::SerialLine::Receiver {
 public:
  WatchedLine(std::unique_ptr<pc::SerialLine> inner, Watch& w, pc::Clock& c)
      : inner_(std::move(inner)), watch_(w), clock_(c) {
    inner_->attach(this);
  }
  bool open(int64_t now, std::string* e) override { return inner_->open(now, e); }
  void close() override { inner_->close(); }
  void set_format(const pc::LineFormat& f) override { inner_->set_format(f); }
  void set_modem(bool d, bool r) override { inner_->set_modem(d, r); }
  uint8_t modem_inputs() override { return inner_->modem_inputs(); }
  void send(uint8_t b, int64_t now, int64_t done) override {
    watch_.sent(b, clock_.now());
    inner_->send(b, now, done);
  }
  int64_t next_deadline() override { return inner_->next_deadline(); }
  pollfd poll_request() override { return inner_->poll_request(); }
  void service(int64_t now, short rev) override { inner_->service(now, rev); }
  bool is_up() const override { return inner_->is_up(); }
  std::string describe() const override { return inner_->describe(); }

 private:
  void line_received(const uint8_t* d, size_t n, int64_t at) override {
    watch_.received(n, clock_.now());
    deliver(d, n, at);
  }
  std::unique_ptr<pc::SerialLine> inner_;
  Watch& watch_;
  pc::Clock& clock_;
};

// A controller that answers from a script: 'g' with report A or B in
// turn (or A always), 'c' a fixed record, 'X' 15 loads of 50 units.
class ScriptLine final : public support::ScriptedLine {
 public:
  ScriptLine() : ScriptedLine(Dating::kUndated) {}
  std::vector<uint8_t> a, b;
  bool alternate = false;

  void send(uint8_t byte, int64_t, int64_t done) override {
    if (data_left_ > 0) {
      --data_left_;
      return;
    }
    std::vector<uint8_t> r;
    switch (byte) {
      case 'g':
        r = (alternate && (g_++ & 1)) ? b : a;
        break;
      case 'c':
        r = {53, 10, 30, 20, 30, 0, 0, 0};
        break;
      case 'X':
        r = {uint8_t(x_ == 0 ? 15 : 50)};
        x_ = x_ == 15 ? 0 : x_ + 1;
        break;
      case 'T':
        data_left_ = 1;
        break;
      case 'V':
        data_left_ = 2;
        break;
      default:
        break;
    }
    reply(done, r);
  }

 private:
  int data_left_ = 0;
  int g_ = 0, x_ = 0;
};

// Ends the measured window and presses ESC at a given time.
class EscAt final : public pc::EventSource {
 public:
  EscAt(int64_t t, Watch& w) : t_(t), watch_(w) {}
  int64_t next_deadline() override { return t_; }
  void service(int64_t now, short) override {
    if (now < t_) return;
    t_ = pc::kNever;
    watch_.finish(now);
    pc::machine().keyboard.push(pc::Keystroke{27, 0x01});
  }

 private:
  int64_t t_;
  Watch& watch_;
};

struct Result {
  Watch watch;
  double cpu_share = 0;      // of one core, over the measured window
  double bytes_per_poll = 0;
  double wakeups_per_second = 0;   // waits that slept
  double switches_per_second = 0;  // voluntary context switches
  double bytes_per_second = 0;
  double requests_per_second = 0;
  double forced_per_second = 0;  // bytes + requests + ticks, counted over the window
  double us_per_wake = 0, outside_us_per_wake = 0;  // the program's CPU, and its time between waits
  double bare_share = 0, bare_wakes_per_second = 0;  // the yardstick, over the same window
  double control_share = 0;  // a second one just like it: how far two equal threads differ
  int status = 0;
  int signal = 0;
  std::string records;  // with --records: what the endpoint and the log did
};

// Runs TAVMON on COM1 = `line` for `seconds`, the first 3 s not counted.
void run(std::unique_ptr<pc::SerialLine> line, int seconds, int slave, Result& res) {
  tav::reset_program_state();
  CountingClock clock;
  g_clock = &clock;
  pc::Machine m(clock);
  pc::MachineScope scope(m);
  const int64_t start = clock.now();
  res.watch.warmup_until = start + 3 * kSec;

  std::array<host::PortSetup, 3> setups;
  setups[0].line = std::make_unique<WatchedLine>(std::move(line), res.watch, clock);
  setups[2].present = false;
  host::SerialPorts ports(m, std::move(setups));
  std::unique_ptr<host::PlantRecord> record;
  std::unique_ptr<Scraper> scraper;
  char log_path[] = "/tmp/bench-tavmon-log-XXXXXX";
  if (g_records) {
    record = std::make_unique<host::PlantRecord>(m, &ports);
    std::string error;
    const int fd = mkstemp(log_path);
    if (fd >= 0) close(fd);
    if (!record->start_metrics("127.0.0.1:0", &error) || !record->open_log(log_path, &error)) {
      std::fprintf(stderr, "records: %s\n", error.c_str());
      std::exit(1);
    }
    scraper = std::make_unique<Scraper>(record->metrics_port());
  }


  host::Terminal term(bench::pty_terminal(slave));
  term.attach(m);

  EscAt esc(start + int64_t(seconds) * kSec, res.watch);
  m.add_source(&esc);

  char name[] = "tavmon";
  char* argv[] = {name, nullptr};
  {
    // The program and the yardsticks share one CPU of those allowed: the
    // same thread can cost half as much again on one CPU as on another in
    // the same second here, so threads on different CPUs do not compare.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    int cpu = -1;
    for (int c = 0; c < CPU_SETSIZE && cpu < 0; ++c)
      if (CPU_ISSET(c, &allowed)) cpu = c;
    pin_to(cpu);
    BareThread bare(res.watch, cpu), control(res.watch, cpu, 0.5);
    res.status = pc::run_program(tav::main, 1, argv, &res.signal);
    res.watch.window_close.store(clock.now(), std::memory_order_release);  // however it ended
    bare.join();
    control.join();
    sched_setaffinity(0, sizeof allowed, &allowed);
    res.bare_share = bare.cpu_share;
    res.bare_wakes_per_second = bare.wakes_per_second;
    res.control_share = control.cpu_share;
  }
  m.remove_source(&esc);
  term.restore();
  g_clock = nullptr;
  if (g_records) {
    record->flush();
    long lines = 0;
    if (FILE* f = std::fopen(log_path, "r")) {
      for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
      std::fclose(f);
    }
    res.records = "  metrics scraped " + std::to_string(scraper->scrapes()) + " times (" +
                  std::to_string(scraper->bytes() / std::max(1L, scraper->scrapes())) + " bytes each); log lines " +
                  std::to_string(lines);
    scraper.reset();
    record.reset();
    unlink(log_path);
  }


  const Watch::Sample &a = res.watch.first, &b = res.watch.end;
  const double span = double(b.t - a.t);
  if (span <= 0) return;
  res.cpu_share = double(b.cpu - a.cpu) / span;
  res.wakeups_per_second = double(b.sleeps - a.sleeps) * double(kSec) / span;
  res.switches_per_second = double(b.switches - a.switches) * double(kSec) / span;
  res.bytes_per_second = double(b.rx - a.rx) * double(kSec) / span;
  res.requests_per_second = double(b.polls - a.polls) * double(kSec) / span;
  // Ticks come whole: a window holds up to one more than its length times
  // the rate. The wake that closes the window (EscAt's) is the benchmark's.
  const double ticks = std::ceil(span / double(kSec) * kTicksPerSecond);
  res.forced_per_second = double(b.rx - a.rx + b.polls - a.polls) * double(kSec) / span +
                          (ticks + 1) * double(kSec) / span;
  if (b.sleeps > a.sleeps) {
    res.us_per_wake = double(b.cpu - a.cpu) / 1e3 / double(b.sleeps - a.sleeps);
    res.outside_us_per_wake = double(b.outside - a.outside) / 1e3 / double(b.sleeps - a.sleeps);
  }
  res.bytes_per_poll = b.polls > a.polls ? double(b.screen_bytes - a.screen_bytes) / double(b.polls - a.polls) : 0;
}

double percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return double(v[i]);
}

double polls_per_second(const Watch& w) {
  const double span_s = double(w.last_poll - w.first_poll) / double(kSec);
  return w.polls > 1 && span_s > 0 ? double(w.polls - 1) / span_s : 0;
}

// The most polls a second the far end allows: a request cannot go before
// the answer to the one before is in, nor sooner than one character time
// after it (the transmitter).
double line_limit(const Watch& w) {
  if (w.answers.empty()) return 0;
  double sum = 0;
  for (int64_t a : w.answers) sum += double(std::max<int64_t>(a, sim::Controller::kCharNs));
  return double(kSec) * double(w.answers.size()) / sum;
}

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

struct Row {
  std::string what;
  double polls = 0, limit = 0, median = 0, p99 = 0, max = 0, wakes = 0, switches = 0, forced = 0, cpu = 0, bare = 0;
};
std::vector<Row> g_rows;

void print_poll_figures(const std::string& label, const std::string& what, const Result& r) {
  const Watch& w = r.watch;
  Row row;
  row.what = label;
  row.polls = polls_per_second(w);
  row.limit = line_limit(w);
  row.median = percentile(w.gaps, 0.5) / 1e6;
  row.p99 = percentile(w.gaps, 0.99) / 1e6;
  row.max = w.gaps.empty() ? 0.0 : double(*std::max_element(w.gaps.begin(), w.gaps.end())) / 1e6;
  row.wakes = r.wakeups_per_second;
  row.switches = r.switches_per_second;
  row.forced = r.forced_per_second;
  row.cpu = 100.0 * r.cpu_share;
  row.bare = 100.0 * r.bare_share;
  std::printf("%s\n", what.c_str());
  std::printf("  polls measured            %ld over %.1f s (exit status %d)\n", w.polls,
              double(w.last_poll - w.first_poll) / double(kSec), r.status);
  std::printf("  polls per second          %.3f; the far end answers in %.3f ms (median), a limit of %.3f: %.2f %%\n",
              row.polls, percentile(w.answers, 0.5) / 1e6, row.limit, row.limit > 0 ? 100.0 * row.polls / row.limit : 0);
  std::printf("  last reply byte -> next request: median %.3f ms, p99 %.3f ms, max %.3f ms  (goal: median <= 0.2, p99 <= 1: %s)\n",
              row.median, row.p99, row.max, verdict(row.median <= 0.2 && row.p99 <= 1.0));
  std::printf("  wake-ups                  %.1f per second; bytes received %.1f + requests %.1f + ticks, window end %.1f = %.1f"
              "  (goal <=: %s)\n",
              row.wakes, r.bytes_per_second, r.requests_per_second, row.forced - r.bytes_per_second - r.requests_per_second,
              row.forced, verdict(row.wakes <= row.forced));
  std::printf("  voluntary context switches of the program thread %.1f per second\n", r.switches_per_second);
  std::printf("  CPU of the program thread %.3f %% of one core; a bare thread waking %.1f times a second: %.3f %%;"
              " ratio %.2f  (goal <= 1.5: %s)\n"
              "    (the bare thread runs beside the program on the same CPU, measured over the same window;\n"
              "     a second bare thread there, for the spread between equal threads: %.3f %%, ratio %.2f)\n",
              row.cpu, r.bare_wakes_per_second, row.bare, row.bare > 0 ? row.cpu / row.bare : 0,
              verdict(row.bare > 0 && row.cpu <= 1.5 * row.bare), 100.0 * r.control_share,
              row.bare > 0 ? 100.0 * r.control_share / row.bare : 0);
  std::printf("  per wake-up               the program %.1f us of CPU, %.1f us of it between waits (wall time);"
              " the bare thread %.1f us\n",
              r.us_per_wake, r.outside_us_per_wake,
              r.bare_wakes_per_second > 0 ? r.bare_share * 1e6 / r.bare_wakes_per_second : 0);
  std::printf("  bytes to the terminal     %.1f per poll\n", r.bytes_per_poll);
  if (!r.records.empty()) std::printf("%s\n", r.records.c_str());
  std::fflush(stdout);
  g_rows.push_back(row);
}

// ---------------------------------------------------------------- helpers

bool stop_requested() { return pc::Machine::pending_signal() != 0; }

// A helper process, stopped (SIGTERM, then waited for) when this goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts argv[0] (searched in PATH) with stdin and stderr on /dev/null
  // and stdout on a pipe (when `read_stdout`) or /dev/null.
  bool start(const std::vector<std::string>& args, bool read_stdout) {
    int fds[2] = {-1, -1};
    if (read_stdout && pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(read_stdout ? fds[1] : null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (read_stdout) {
      close(fds[1]);
      out_ = fds[0];
    }
    return true;
  }
  // The first line it prints, waiting at most `timeout_ms`.
  std::string first_line(int timeout_ms) {
    std::string line;
    char c;
    while (out_ >= 0) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) break;
      if (read(out_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }
  void stop() {
    if (out_ >= 0) close(out_);
    out_ = -1;
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

bool on_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    std::string d = dirs.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    pos = colon + 1;
  }
  return false;
}


void sleep_ns(int64_t ns) {
  timespec ts{time_t(ns / kSec), long(ns % kSec)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !stop_requested()) {
  }
}

// ser2net serving `device` (1200 8N2) raw on a loopback port; the port, or
// 0 when it did not come up. Only its own configuration is read.
int start_ser2net(Child& c, const std::string& device, const std::string& pidfile) {
  const int port = support::free_loopback_port();
  if (port == 0) return 0;
  const std::string yaml = "connection: &tavmon#  accepter: tcp,127.0.0.1," + std::to_string(port) +
                           "#  connector: serialdev," + device + ",1200n82,local#  options:#    kickolduser: true";
  if (!c.start({"ser2net", "-n", "-u", "-P", pidfile, "-Y", yaml}, false)) return 0;
  for (int i = 0; i < 150 && !stop_requested(); ++i) {
    int s = support::connect_loopback(uint16_t(port));
    if (s >= 0) {
      close(s);
      return port;
    }
    sleep_ns(20 * kMs);
  }
  return 0;
}

// A plain client polling through a TCP serial server for `seconds`, the
// first 3 s not counted: 'g', then the 8 reply bytes (or the program's
// receive timeout), then 'g' again, `late` after the last reply byte.
// Polls per second, or a negative value when it could not connect.
double client_polls(int port, int seconds, int64_t late) {
  const int s = support::connect_loopback(uint16_t(port), true);
  if (s < 0) return -1;
  host::RealClock clock;
  const int64_t t0 = clock.now(), warm = t0 + 3 * kSec, end = t0 + int64_t(seconds) * kSec;
  long polls = 0;
  int64_t first = 0, last = 0;
  while (!stop_requested()) {
    const int64_t now = clock.now();
    if (now >= end) break;
    const uint8_t g = 'g';
    if (send(s, &g, 1, MSG_NOSIGNAL) != 1) break;
    if (now >= warm) {
      if (polls++ == 0) first = now;
      last = now;
    }
    int got = 0;
    const int64_t give_up = now + 3 * pc::tick_time(1);
    while (got < 8 && !stop_requested()) {
      const int64_t left = give_up - clock.now();
      if (left <= 0) break;
      pollfd p{s, POLLIN, 0};
      timespec ts{time_t(left / kSec), long(left % kSec)};
      if (ppoll(&p, 1, &ts, nullptr) <= 0) continue;
      uint8_t buf[64];
      ssize_t r = recv(s, buf, sizeof buf, 0);
      if (r <= 0) break;
      got += int(r);
    }
    if (late > 0) sleep_ns(late);
  }
  close(s);
  return polls > 1 && last > first ? double(polls - 1) * double(kSec) / double(last - first) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--records") {
    g_records = true;
    --argc;
    ++argv;
  }
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 10;
  const std::string outside = argc > 2 ? argv[2] : "";

  host::prepare_process();
  if (!g_pty.open()) return 1;

  std::printf("TAVMON polling in real time, screen on an 80 x 25 pty (xterm-256color), %d s per run, first 3 s not counted\n",
              seconds);
  std::printf("metrics endpoint and trend log: %s\n\n", g_records ? "on (scraped once a second)" : "off");
  std::fflush(stdout);
  int signal = 0;
  auto measure = [&](const std::string& label, const std::string& what,
                     std::unique_ptr<pc::SerialLine> line) -> std::optional<double> {
    if (signal) return std::nullopt;
    Result r;
    run(std::move(line), seconds, g_pty.slave, r);
    if (r.signal || stop_requested()) {
      signal = r.signal ? r.signal : pc::Machine::pending_signal();
      return std::nullopt;
    }
    print_poll_figures(label, what, r);
    std::printf("\n");
    return polls_per_second(r.watch);
  };

  measure("sim", "controller: sim (the built-in one)", host::make_line("sim", 1));

  Child tavsim, ser2net;
  std::string pty;
  const std::string tavsim_path = TAV_BINARY_DIR "/mains/tavsim";
  if (access(tavsim_path.c_str(), X_OK) == 0 && tavsim.start({tavsim_path}, true)) pty = tavsim.first_line(3000);
  if (pty.empty()) {
    std::printf("controller on a pty: tavsim (%s) did not start; skipped\n\n", tavsim_path.c_str());
  } else {
    measure("tavsim on a pty, paced", "controller: tavsim on a pty, paced like a 1200 bit/s wire (" + pty + ")",
            host::make_line(pty, 1));
    char pidfile[] = "/tmp/bench-ser2net-XXXXXX";
    const int fd = mkstemp(pidfile);
    if (fd >= 0) close(fd);
    if (!on_path("ser2net")) {
      std::printf("ser2net is not installed: its runs are skipped\n\n");
    } else if (!signal) {
      const int port = start_ser2net(ser2net, pty, pidfile);
      if (port == 0) {
        if (!stop_requested()) std::printf("ser2net did not come up; its runs are skipped\n\n");
      } else {
        const std::string tcp = "tcp:127.0.0.1:" + std::to_string(port);
        auto tavmon = measure("ser2net raw TCP, tavsim's pty behind it",
                              "controller: tavsim's pty behind ser2net, raw TCP (" + tcp + ")", host::make_line(tcp, 1));
        if (tavmon) {
          const double late = client_polls(port, seconds, sim::Controller::kCharNs);
          const double at_once = stop_requested() ? 0 : client_polls(port, seconds, 0);
          if (!stop_requested()) {
            std::printf("a plain TCP client polling through the same ser2net\n");
            std::printf("  handing 'g' over one character time late: %.3f polls per second; TAVMON %.3f of it  (goal >= 0.97: %s)\n",
                        late, late > 0 ? *tavmon / late : 0, verdict(late > 0 && *tavmon >= 0.97 * late));
            std::printf("  handing 'g' over at once:                 %.3f polls per second; TAVMON %.3f of it\n\n", at_once,
                        at_once > 0 ? *tavmon / at_once : 0);
          }
        }
      }
      ser2net.stop();
    }
    unlink(pidfile);
  }
  tavsim.stop();

  if (!outside.empty()) measure(outside, "controller: " + outside, host::make_line(outside, 1));

  // Reports that differ in every lamp and bit pattern.
  const std::vector<uint8_t> a{0x20, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00};
  const std::vector<uint8_t> b{0x60, 0xF0, 0xFF, 0x18, 0x80, 0x7E, 0xFF, 0xFF};
  {
    auto line = std::make_unique<ScriptLine>();
    line->a = a;
    measure("scripted, the same report", "scripted controller, the same report every time", std::move(line));
  }
  {
    auto line = std::make_unique<ScriptLine>();
    line->a = a;
    line->b = b;
    line->alternate = true;
    measure("scripted, every lamp changing", "scripted controller, each report changing every lamp", std::move(line));
  }
  if (stop_requested() && !signal) signal = pc::Machine::pending_signal();
  if (signal) {
    tavsim.stop();
    ser2net.stop();
    std::fflush(stdout);
    host::die_by_signal(signal);
  }

  std::printf("%-44s %7s %7s %7s %6s %6s %7s %7s %7s %6s %6s\n", "", "polls/s", "limit", "gap med", "p99", "max",
              "wakes/s", "cswch/s", "forced", "CPU %", "bare %");
  for (const Row& r : g_rows)
    std::printf("%-44.44s %7.3f %7.3f %7.3f %6.3f %6.3f %7.1f %7.1f %7.1f %6.3f %6.3f\n", r.what.c_str(), r.polls,
                r.limit, r.median, r.p99, r.max, r.wakes, r.switches, r.forced, r.cpu, r.bare);
  return 0;
}
