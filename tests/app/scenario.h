#pragma once
// Running TAVMON, or pieces of its driver, on an emulated PC in virtual
// time: serial lines whose far end is a script or the simulated
// controller, keys and checkpoints at given times, and a look at the
// screen, the wire and the machine afterwards.
//
//   Scenario s;
//   FakeTav tav;                       // a scripted controller
//   s.wire(1, tav);                    // COM1's far end
//   s.at(2 * kSec, [&] { EXPECT_EQ(s.text(1, 24, 34), "..."); });
//   s.key(3 * kSec, 27);               // ESC
//   int status = s.run({});            // argv after the program name
//
// Each Scenario runs in a fresh temporary working directory and starts
// from tav::reset_program_state().
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/TAVC2_00.h"
#include "pc/clock.h"
#include "pc/serial_line.h"
#include "host/serial_ports.h"
#include "pc/machine.h"
#include "pc/platform.h"
#include "sim/controller.h"

namespace scen {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000 * kMs;
constexpr int64_t kCharNs = 11LL * kSec / 1200;  // one 8N2 character at 1200 bit/s

struct WireByte {
  int64_t t;  // when the byte had fully arrived at the other end
  uint8_t b;
  pc::LineFormat fmt;  // the UART's format in force when it went
};

// The far end of a serial line. It records what the PC sends and answers
// through `respond` (a script) or `sim` (the simulated controller); bytes
// can also be pushed onto the line unasked.
class TestLine final : public pc::SerialLine {
 public:
  // Called for every byte that arrives from the PC; returns the reply.
  using Responder = std::function<std::vector<uint8_t>(uint8_t byte, int64_t t)>;
  Responder respond;
  std::unique_ptr<sim::Controller> sim;
  std::function<void(uint8_t byte)> on_send;  // sees each byte as it starts to go
  std::function<void(bool dtr, bool rts)> on_modem;  // the modem-control outputs as the UART sets them
  int64_t turnaround = 3 * kMs;
  // Replies reach the PC in one piece once their last byte is in, as a
  // serial server hands over what the wire brought.
  bool bursts = false;

  std::vector<WireByte> sent;      // PC -> far end
  std::vector<WireByte> received;  // far end -> PC
  std::vector<pc::LineFormat> formats;
  int opens = 0, closes = 0;

  bool open(int64_t, std::string*) override {
    ++opens;
    return true;
  }
  void close() override { ++closes; }
  void set_format(const pc::LineFormat& f) override {
    format_ = f;
    formats.push_back(f);
  }
  void set_modem(bool dtr, bool rts) override {
    if (on_modem) on_modem(dtr, rts);
  }
  void send(uint8_t byte, int64_t, int64_t done) override {
    if (on_send) on_send(byte);
    sent.push_back({done, byte, format_});
    if (sim) {
      sim->receive(byte, done);
      return;
    }
    if (!respond) return;
    std::vector<uint8_t> reply = respond(byte, done);
    int64_t t = std::max(done + turnaround, free_);
    for (uint8_t b : reply) {
      t += kCharNs;
      out_.push_back({t, b});
    }
    if (!reply.empty()) free_ = t;
    if (bursts && !reply.empty()) {
      out_.resize(out_.size() - reply.size());
      burst_at(t, reply);
    }
  }
  // Bytes that reach the PC together at time t.
  void burst_at(int64_t t, const std::vector<uint8_t>& bytes) { bursts_.emplace(t, bytes); }
  // Bytes on the line from time t on, back to back, whatever the PC does.
  void push_at(int64_t t, const std::vector<uint8_t>& bytes) {
    t = std::max(t, free_);
    for (uint8_t b : bytes) {
      t += kCharNs;
      out_.push_back({t, b});
    }
    free_ = t;
  }
  int64_t next_deadline() override {
    if (sim) return sim->next_output_time();
    const int64_t burst = bursts_.empty() ? pc::kNever : bursts_.begin()->first;
    return out_.empty() ? burst : std::min(burst, out_.front().t);
  }
  void service(int64_t now, short) override {
    uint8_t b;
    if (sim) {
      for (int64_t at = sim->next_output_time(); sim->take_output(now, &b); at = sim->next_output_time()) {
        received.push_back({now, b, format_});
        deliver(&b, 1, at);
      }
      return;
    }
    while (!out_.empty() && out_.front().t <= now) {
      const Out o = out_.front();
      out_.pop_front();
      received.push_back({now, o.b, format_});
      deliver(&o.b, 1, o.t);
    }
    while (!bursts_.empty() && bursts_.begin()->first <= now) {
      const int64_t at = bursts_.begin()->first;
      const std::vector<uint8_t> burst = std::move(bursts_.begin()->second);
      bursts_.erase(bursts_.begin());
      for (uint8_t v : burst) received.push_back({now, v, format_});
      deliver(burst.data(), burst.size(), at);
    }
  }
  std::string describe() const override { return "test"; }

  // The bytes the PC sent, as a string.
  std::string sent_text() const {
    std::string s;
    for (const WireByte& w : sent) s += char(w.b);
    return s;
  }
  int count_sent(uint8_t b) const {
    int n = 0;
    for (const WireByte& w : sent) n += w.b == b;
    return n;
  }

 private:
  struct Out {
    int64_t t;
    uint8_t b;
  };
  std::deque<Out> out_;
  std::multimap<int64_t, std::vector<uint8_t>> bursts_;
  int64_t free_ = 0;
  pc::LineFormat format_{};
};

// A scripted TAV controller: 'g' answers `status` (cut after `cut` bytes
// when >= 0), 'c' answers `config` (cut after `config_cut`), each 'X'
// cycle answers the count and then the size bytes; 'T x' and 'V a v' are
// taken without a reply.
// `silent` answers nothing. `on_g` sees every status request.
struct FakeTav {
  std::array<uint8_t, 8> status{0x40, 0x00, 0x00, 0x00, 0x80, 0xE0, 0x00, 0x00};
  std::array<uint8_t, 8> config{53, 10, 30, 20, 30, 0, 0, 0};
  int loads = 15;
  std::vector<uint8_t> sizes = std::vector<uint8_t>(15, 50);
  std::deque<int> x_script;  // when not empty, 'X' answers these first (-1: no answer)
  int cut = -1;
  int config_cut = -1;
  bool silent = false;
  std::function<void(int n)> on_g;  // n: how many 'g' came before this one

  int g_count = 0;
  int x_pos = 0;
  int data_left = 0;  // data bytes still to come of a 'T' or 'V'

  std::vector<uint8_t> operator()(uint8_t b, int64_t) {
    if (data_left > 0) {
      --data_left;
      return {};
    }
    if (b == 'T') data_left = 1;
    if (b == 'V') data_left = 2;
    if (b == 'g' && on_g) on_g(g_count);
    if (b == 'g') ++g_count;
    if (silent) return {};
    switch (b) {
      case 'g': {
        std::vector<uint8_t> r(status.begin(), status.end());
        if (cut >= 0 && cut < 8) r.resize(size_t(cut));
        return r;
      }
      case 'c': {
        std::vector<uint8_t> r(config.begin(), config.end());
        if (config_cut >= 0 && config_cut < 8) r.resize(size_t(config_cut));
        return r;
      }
      case 'X': {
        if (!x_script.empty()) {
          int v = x_script.front();
          x_script.pop_front();
          if (v < 0) return {};
          return {uint8_t(v)};
        }
        if (x_pos == 0) {
          x_pos = 1;
          return {uint8_t(loads)};
        }
        uint8_t v = sizes[size_t(x_pos - 1)];
        x_pos = x_pos == loads ? 0 : x_pos + 1;
        return {v};
      }
      default:
        return {};
    }
  }
};

// A fresh working directory for the scenario's files.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tavmon-test-XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
    old_ = std::filesystem::current_path();
    if (!path_.empty()) std::filesystem::current_path(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::filesystem::path old_;
};

// What the program must leave as it found: vectors, the 8259 mask and
// each UART's registers.
struct MachineSnapshot {
  pc::Isr vec[4];  // 0x0B, 0x0C, 0x0D, 0x1C
  uint8_t imr;
  struct Uart {
    uint8_t ier, lcr, mcr;
    uint16_t divisor;
    bool operator==(const Uart&) const = default;
  } uart[2];
  bool operator==(const MachineSnapshot& o) const {
    for (int i = 0; i < 4; ++i)
      if (vec[i] != o.vec[i]) return false;
    return imr == o.imr && uart[0] == o.uart[0] && uart[1] == o.uart[1];
  }
};

// A machine with COM1 and COM2 behind TestLines, and timed events.
class Rig : public pc::EventSource {
 public:
  pc::VirtualClock clock;
  pc::Machine machine{clock};
  pc::MachineScope scope{machine};
  std::array<host::PortSetup, 3> setups;  // change before start()
  TestLine* line[3] = {};                 // COM1-COM3 far ends, owned by ports
  std::unique_ptr<host::SerialPorts> ports;
  TempDir dir;
  std::function<void()> every_poll;  // at each status request, before at_poll's
  const int64_t t0;                  // the clock's time when the rig was made

  // `uptime`: the host and the machine have been up that long when it starts.
  explicit Rig(int64_t uptime = 0) : clock(1700000000, uptime), machine(clock, uptime), t0(uptime) {
    tav::reset_program_state();
    for (int i = 0; i < 2; ++i) {
      auto l = std::make_unique<TestLine>();
      line[i] = l.get();
      setups[size_t(i)].line = std::move(l);
    }
    setups[2].present = false;
    for (TestLine* l : {line[0], line[1]})
      l->on_send = [this](uint8_t b) {
        if (b != 'g') return;
        if (every_poll) every_poll();
        run_poll_events();
      };
    machine.add_source(this);
  }
  ~Rig() override {
    machine.remove_source(this);
    ports.reset();  // before the machine
  }

  // Far end of COM `com` (1 or 2) is a scripted controller / the simulator.
  void wire(int com, FakeTav& tav) {
    line[com - 1]->respond = [&tav](uint8_t b, int64_t t) { return tav(b, t); };
  }
  sim::Controller& wire_sim(int com, const sim::Options& o = {}) {
    line[com - 1]->sim = std::make_unique<sim::Controller>(o);
    line[com - 1]->sim->advance(clock.now());
    return *line[com - 1]->sim;
  }

  // Maps the UARTs (once).
  void start() {
    if (!ports) ports = std::make_unique<host::SerialPorts>(machine, std::move(setups));
  }
  pc::Uart8250* uart(int com) {
    start();
    return ports->uart(com);
  }

  // Runs fn at virtual time t (from the machine's service points).
  void at(int64_t t, std::function<void()> fn) { events_.emplace(t, std::move(fn)); }
  // Runs fn as the first status request at or after time t goes out: the
  // screen then shows every poll before it completely.
  void at_poll(int64_t t, std::function<void()> fn) { poll_events_.emplace(t, std::move(fn)); }
  void key(int64_t t, uint8_t ch, uint8_t scan = 0) {
    at(t, [this, ch, scan] { machine.keyboard.push(pc::Keystroke{ch, scan}); });
  }
  // Lets virtual time pass (for driver tests outside a program run).
  void run_until(int64_t t) { machine.sleep_until(t); }

  size_t pending_poll_checkpoints() const { return poll_events_.size(); }

  int64_t next_deadline() override { return events_.empty() ? pc::kNever : events_.begin()->first; }
  void service(int64_t now, short) override {
    while (!events_.empty() && events_.begin()->first <= now) {
      auto fn = std::move(events_.begin()->second);
      events_.erase(events_.begin());
      fn();
    }
  }

  // The screen.
  const pc::Cell& cell(int col, int row) const { return machine.video.at(col, row); }
  std::string text(int col, int row, int n) const {
    std::string s;
    for (int i = 0; i < n; ++i) s += char(cell(col + i, row).ch);
    return s;
  }
  // The colours of n cells are all fg on bg (blinking or not).
  ::testing::AssertionResult colours(int col, int row, int n, int fg, int bg, bool blink = false) const {
    for (int i = 0; i < n; ++i) {
      const pc::Cell& c = cell(col + i, row);
      if (c.fg != fg || c.bg != bg || c.blink != blink)
        return ::testing::AssertionFailure()
               << "cell (" << col + i << "," << row << ") is " << int(c.fg) << " on " << int(c.bg)
               << (c.blink ? " blinking" : "") << ", expected " << fg << " on " << bg << (blink ? " blinking" : "");
    }
    return ::testing::AssertionSuccess();
  }

  // Registers read the way a test bench would (DLAB dance for the divisor).
  MachineSnapshot snapshot() {
    start();
    MachineSnapshot s{};
    const int v[4] = {0x0B, 0x0C, 0x0D, 0x1C};
    for (int i = 0; i < 4; ++i) s.vec[i] = machine.getvect(v[i]);
    s.imr = machine.pic().imr;
    for (int i = 0; i < 2; ++i) {
      const uint16_t b = i == 0 ? 0x3F8 : 0x2F8;
      auto& u = s.uart[i];
      u.ier = machine.in(uint16_t(b + 1));
      u.lcr = machine.in(uint16_t(b + 3));
      u.mcr = machine.in(uint16_t(b + 4));
      machine.out(uint16_t(b + 3), uint8_t(u.lcr | 0x80));
      u.divisor = uint16_t(machine.in(b) | machine.in(uint16_t(b + 1)) << 8);
      machine.out(uint16_t(b + 3), u.lcr);
    }
    return s;
  }

 private:
  void run_poll_events() {
    while (!poll_events_.empty() && poll_events_.begin()->first <= machine.now()) {
      auto fn = std::move(poll_events_.begin()->second);
      poll_events_.erase(poll_events_.begin());
      fn();
    }
  }
  std::multimap<int64_t, std::function<void()>> events_;
  std::multimap<int64_t, std::function<void()>> poll_events_;
};

// The whole program.
class Scenario : public Rig {
 public:
  using Rig::Rig;
  int signal = 0;
  int64_t limit = 120 * kSec;  // after t0: a program still running then is ended and fails the test
  bool timed_out = false;

  // argv after the program's name.
  int run(const std::vector<std::string>& args) {
    start();
    at(t0 + limit, [this] {
      timed_out = true;
      pc::Machine::request_termination(SIGTERM);
    });
    std::vector<std::string> store{"tavmon"};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = pc::run_program(tav::main, int(store.size()), argv.data(), &signal);
    EXPECT_FALSE(timed_out) << "the program was still running at the time limit";
    EXPECT_EQ(pending_poll_checkpoints(), 0u) << "checkpoints set for polls that never came";
    return status;
  }
};

}  // namespace scen
