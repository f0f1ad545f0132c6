// TAVMON polling a live controller in real time, with its screen on a pty:
//  - polls per second against the line's limit (1 + 8 characters of 11
//    bits at 1200 bit/s plus the controller's turnaround);
//  - the program's own time from the last reply byte to its next request;
//  - CPU of the program's thread, as a share of one core;
//  - bytes written to the terminal per poll, for reports that never change
//    and for reports that change every lamp.
//
//   bench_tavmon_poll [--records] [SECONDS [WIRING]]    (defaults: 10, sim)
//
// WIRING is what TAVMON_COM1 takes (sim, a tty such as tavsim's pty,
// tcp:HOST:PORT); the scripted runs always use a built-in script.
// --records runs with the metrics endpoint (scraped once a second, as
// Prometheus would) and the trend log on, as tavmon --metrics --log does.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/TAVC2_00.h"
#include "bench/screen_pty.h"
#include "host/clock.h"
#include "host/plant_record.h"
#include "host/serial_line.h"
#include "host/serial_ports.h"
#include "host/terminal.h"
#include "pc/machine.h"
#include "pc/platform.h"
#include "sim/controller.h"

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
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const char req[] = "GET /metrics HTTP/1.0\r\n\r\n";
        if (write(fd, req, sizeof req - 1) > 0) {
          char buf[4096];
          ssize_t n;
          while ((n = read(fd, buf, sizeof buf)) > 0) bytes_ += n;
          ++scrapes_;
        }
      }
      close(fd);
    }
  }
  int port_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<long> scrapes_{0}, bytes_{0};
  std::thread thread_;
};

// The program thread's CPU time, from the scheduler's own account (finer
// than getrusage's, which can be off by a tick).
int64_t thread_cpu_ns() {
  long long ns = 0;
  if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    if (std::fscanf(f, "%lld", &ns) != 1) ns = 0;
    std::fclose(f);
  }
  return ns;
}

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

// What waking alone costs here: a thread that does nothing but sleep to
// `per_second` evenly spaced deadlines, as a share of one core.
double bare_wakeup_share(double per_second, int seconds) {
  host::RealClock clock;
  const int64_t step = int64_t(double(kSec) / per_second);
  const int64_t t0 = clock.now();
  const int64_t c0 = thread_cpu_ns();
  for (int64_t t = t0 + step; t < t0 + int64_t(seconds) * kSec; t += step) clock.wait(t, nullptr, 0);
  return double(thread_cpu_ns() - c0) / double(clock.now() - t0);
}

// Watches a line: when each 'g' left, when the last byte of its reply
// came; the program thread's CPU and the terminal's bytes at each request.
class Watch {
 public:
  int64_t warmup_until = 0;
  std::vector<int64_t> gaps;  // last reply byte -> next request, ns
  long polls = 0;              // requests sent after the warm-up
  int64_t first_poll = 0, last_poll = 0;
  int64_t first_cpu = 0, last_cpu = 0;
  long first_bytes = 0, last_bytes = 0;
  long first_wakes = 0, last_wakes = 0;

  void sent(uint8_t b, int64_t now) {
    if (b != 'g') return;
    if (now >= warmup_until) {
      last_poll = now;
      last_cpu = thread_cpu_ns();
      last_bytes = g_pty.bytes.load();
      last_wakes = thread_wakeups();
      if (polls == 0) {
        first_poll = last_poll;
        first_cpu = last_cpu;
        first_bytes = last_bytes;
        first_wakes = last_wakes;
      }
      ++polls;
      if (reply_done_ > 0) gaps.push_back(now - reply_done_);
    }
    waiting_ = 8;
    reply_done_ = 0;
  }
  void received(size_t n, int64_t now) {
    if (waiting_ <= 0) return;
    waiting_ -= int(n);
    if (waiting_ <= 0) reply_done_ = now;
  }

 private:
  int waiting_ = 0;
  int64_t reply_done_ = 0;
};

// Any line with a Watch between it and the UART.
class WatchedLine final : public host::SerialLine, private host::SerialLine::Receiver {
 public:
  WatchedLine(std::unique_ptr<host::SerialLine> inner, Watch& w, host::Clock& c)
      : inner_(std::move(inner)), watch_(w), clock_(c) {
    inner_->attach(this);
  }
  bool open(int64_t now, std::string* e) override { return inner_->open(now, e); }
  void close() override { inner_->close(); }
  void set_format(const host::LineFormat& f) override { inner_->set_format(f); }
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
  void line_received(const uint8_t* d, size_t n) override {
    watch_.received(n, clock_.now());
    deliver(d, n);
  }
  std::unique_ptr<host::SerialLine> inner_;
  Watch& watch_;
  host::Clock& clock_;
};

// A controller that answers from a script: 'g' with report A or B in
// turn (or A always), 'c' a fixed record, 'X' 15 loads of 50 units.
class ScriptLine final : public host::SerialLine {
 public:
  std::vector<uint8_t> a, b;
  bool alternate = false;

  bool open(int64_t, std::string*) override { return true; }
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
    int64_t t = std::max(done + sim::Controller::kTurnaroundNs, free_);
    for (uint8_t v : r) {
      t += sim::Controller::kCharNs;
      out_.push_back({t, v});
    }
    if (!r.empty()) free_ = t;
  }
  int64_t next_deadline() override { return out_.empty() ? host::kNever : out_.front().t; }
  void service(int64_t now, short) override {
    while (!out_.empty() && out_.front().t <= now) {
      uint8_t v = out_.front().b;
      out_.pop_front();
      deliver(&v, 1);
    }
  }
  std::string describe() const override { return "script"; }

 private:
  struct Out {
    int64_t t;
    uint8_t b;
  };
  std::deque<Out> out_;
  int64_t free_ = 0;
  int data_left_ = 0;
  int g_ = 0, x_ = 0;
};

// Presses ESC at a given time.
class EscAt final : public pc::EventSource {
 public:
  explicit EscAt(int64_t t) : t_(t) {}
  int64_t next_deadline() override { return t_; }
  void service(int64_t now, short) override {
    if (now < t_) return;
    t_ = host::kNever;
    pc::machine().keyboard.push(pc::Keystroke{27, 0x01});
  }

 private:
  int64_t t_;
};

struct Result {
  Watch watch;
  double cpu_share = 0;      // of one core, over the measured window
  double bytes_per_poll = 0;
  double wakeups_per_second = 0;
  int status = 0;
  std::string records;  // with --records: what the endpoint and the log did
};

// Runs TAVMON on COM1 = `line` for `seconds`, the first 3 s not counted.
void run(std::unique_ptr<host::SerialLine> line, int seconds, int slave, Result& res) {
  tav::reset_program_state();
  host::RealClock clock;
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

  host::TerminalOptions o;
  o.in_fd = o.out_fd = slave;
  o.term = "xterm-256color";
  host::Terminal term(o);
  term.attach(m);

  EscAt esc(start + int64_t(seconds) * kSec);
  m.add_source(&esc);

  char name[] = "tavmon";
  char* argv[] = {name, nullptr};
  res.status = pc::run_program(tav::main, 1, argv);
  m.remove_source(&esc);
  term.restore();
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

  const Watch& w = res.watch;
  const double span = double(w.last_poll - w.first_poll);
  res.cpu_share = span > 0 ? double(w.last_cpu - w.first_cpu) / span : 0;
  res.wakeups_per_second = span > 0 ? double(w.last_wakes - w.first_wakes) * double(kSec) / span : 0;
  res.bytes_per_poll = w.polls > 1 ? double(w.last_bytes - w.first_bytes) / double(w.polls - 1) : 0;
}

double percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return double(v[i]);
}

void print_poll_figures(const char* what, const Result& r) {
  const Watch& w = r.watch;
  const double span_s = double(w.last_poll - w.first_poll) / double(kSec);
  const double rate = w.polls > 1 ? double(w.polls - 1) / span_s : 0;
  const double limit = double(kSec) / double(9 * sim::Controller::kCharNs + sim::Controller::kTurnaroundNs);
  std::printf("%s\n", what);
  std::printf("  polls measured           %ld over %.1f s (exit status %d)\n", w.polls, span_s, r.status);
  std::printf("  polls per second         %.3f of a line limit of %.3f: %.2f %%  (goal >= 99 %%)\n", rate, limit,
              100.0 * rate / limit);
  std::printf("  last reply byte -> next request: median %.3f ms, 99th percentile %.3f ms, max %.3f ms  (goal < 0.5 ms)\n",
              percentile(w.gaps, 0.5) / 1e6, percentile(w.gaps, 0.99) / 1e6,
              w.gaps.empty() ? 0.0 : double(*std::max_element(w.gaps.begin(), w.gaps.end())) / 1e6);
  std::printf("  CPU of the program thread %.3f %% of one core  (goal < 0.5 %%)\n", 100.0 * r.cpu_share);
  std::printf("  wake-ups of the program thread %.1f per second; a bare thread waking as often: %.3f %% of one core\n",
              r.wakeups_per_second, 100.0 * bare_wakeup_share(r.wakeups_per_second, 5));
  std::printf("  bytes to the terminal    %.1f per poll\n", r.bytes_per_poll);
  if (!r.records.empty()) std::printf("%s\n", r.records.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--records") {
    g_records = true;
    --argc;
    ++argv;
  }
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 10;
  const std::string wiring = argc > 2 ? argv[2] : "sim";

  if (!g_pty.open()) return 1;

  std::printf("TAVMON polling in real time, screen on an 80 x 25 pty (xterm-256color), %d s per run, first 3 s not counted\n",
              seconds);
  std::printf("metrics endpoint and trend log: %s\n\n", g_records ? "on (scraped once a second)" : "off");
  {
    Result r;
    run(host::make_line(wiring, 1), seconds, g_pty.slave, r);
    print_poll_figures(("controller: " + wiring).c_str(), r);
  }
  // Reports that differ in every lamp and bit pattern.
  const std::vector<uint8_t> a{0x20, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00};
  const std::vector<uint8_t> b{0x60, 0xF0, 0xFF, 0x18, 0x80, 0x7E, 0xFF, 0xFF};
  {
    auto line = std::make_unique<ScriptLine>();
    line->a = a;
    Result r;
    run(std::move(line), seconds, g_pty.slave, r);
    print_poll_figures("\nscripted controller, the same report every time", r);
  }
  {
    auto line = std::make_unique<ScriptLine>();
    line->a = a;
    line->b = b;
    line->alternate = true;
    Result r;
    run(std::move(line), seconds, g_pty.slave, r);
    print_poll_figures("\nscripted controller, each report changing every lamp", r);
  }
  return 0;
}
