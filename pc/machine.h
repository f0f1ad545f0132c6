#pragma once
// The emulated PC: I/O port space, 8259 interrupt controller, interrupt
// vector table, BIOS timer tick, video memory and keyboard buffer, all on
// one thread. Interrupts are delivered only at well-defined points: while
// the program waits (halt) and when it enters a platform call.
#include <poll.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <vector>

#include "pc/clock.h"
#include "pc/io_device.h"
#include "pc/keyboard.h"
#include "pc/pic8259.h"
#include "pc/video.h"

namespace pc {

class PlantRecorder;
using Isr = void (*)();

// 65536 / 1193182 s in ns, kept as a fraction so ticks never drift.
// Products of a time and a rate are split into quotient and remainder:
// taken whole they pass 64 bits after about two hours of uptime.
inline constexpr int64_t kPitHz = 1193182;
inline constexpr int64_t kTickDivisor = 65536;
inline constexpr int64_t kNsPerSec = 1000000000;
// When tick k falls, in ns after the machine started: floor(k * 65536 / 1193182 s).
constexpr int64_t tick_time(int64_t k) {
  const int64_t pit = k * kTickDivisor;  // PIT input clocks: far from 64 bits while the result fits
  return pit / kPitHz * kNsPerSec + pit % kPitHz * kNsPerSec / kPitHz;
}
// How many ticks have fallen at t ns after the start (t >= 0): the largest
// k with tick_time(k) <= t, that is floor(((t + 1) * 1193182 - 1) / 65536e9).
constexpr int64_t ticks_at(int64_t t) {
  const uint64_t u = uint64_t(t) + 1;  // t = INT64_MAX included
  const int64_t pit_s = int64_t(u / kNsPerSec) * kPitHz;  // PIT clocks in the whole seconds
  const int64_t rest = pit_s % kTickDivisor * kNsPerSec + int64_t(u % kNsPerSec) * kPitHz;
  const int64_t k = pit_s / kTickDivisor;
  return rest == 0 ? k - 1 : k + (rest - 1) / (kTickDivisor * kNsPerSec);
}

// Anything with work at a given time or when a file descriptor is ready:
// devices with timing (a UART's transmitter), host lines, the terminal,
// scripted test input.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // Earliest monotonic time at which service() has work; kNever if none.
  virtual int64_t next_deadline() { return kNever; }
  // A descriptor to watch (fd < 0: none).
  virtual pollfd poll_request() { return pollfd{-1, 0, 0}; }
  // Called at each service point; revents is what poll saw (0 if not polled).
  virtual void service(int64_t now, short revents) = 0;
  // Called once before the machine blocks (the terminal mirrors the screen here).
  virtual void before_wait() {}
};

// Thrown by exit() and by a termination request; the program's entry
// wrapper catches it, runs the exit hooks and restores the host.
struct ProgramExit {
  int status = 0;
  int signal = 0;  // non-zero when a signal asked the program to end
};

class Machine {
 public:
  // `uptime`: how long the machine has been running when it is made (its
  // tick count and tick phase are those of a machine started that long ago).
  explicit Machine(Clock& clock, int64_t uptime = 0);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  Clock& clock() { return clock_; }
  int64_t now() const { return clock_.now(); }

  // I/O space: a port with no device reads 0xFF.
  void map_io(uint16_t first, uint16_t count, IoDevice* dev);
  void unmap_io(IoDevice* dev);
  uint8_t in(uint16_t port);
  void out(uint16_t port, uint8_t value);

  // Interrupts.
  Pic& pic() { return pic_; }
  void set_irq_line(int irq, bool level) { pic_.set_line(irq, level); }
  Isr getvect(int n) const { return vectors_[n & 0xFF]; }
  void setvect(int n, Isr isr) { vectors_[n & 0xFF] = isr; }
  void enable();
  void disable() { if_ = false; }
  // Software interrupt: the handler runs with interrupts off, as INT does.
  void call_vector(int n);
  // A hardware interrupt's handler is running (it has not returned yet).
  bool in_hardware_interrupt() const { return hw_handlers_ > 0; }

  // Event sources (kept in registration order).
  void add_source(EventSource* s);
  void remove_source(EventSource* s);

  // A platform call's entry: run what is due, then deliver what is pending.
  void poll();
  // Wait for the next event (a tick, a device, a key, `until`), using no
  // CPU, then service and deliver. Throws ProgramExit on a termination request.
  void halt(int64_t until = kNever);
  // Wait until `deadline` has passed, halting meanwhile.
  void sleep_until(int64_t deadline);

  // Platform calls entered so far (one per poll), so that the BIOS can tell
  // a loop that does nothing but test for a keystroke.
  uint64_t entries() const { return entries_; }
  // Halts entered so far: each is the program leaving the machine to its
  // devices until something happens.
  uint64_t waits() const { return waits_; }
  uint64_t idle_key_test = ~uint64_t(0);  // entries() when a key test last found none

  // BIOS timer ticks since the machine started (wider than the BIOS data
  // area's count, which wraps daily: this one never wraps).
  uint64_t bios_ticks() const { return bios_ticks_; }
  int64_t next_tick_time() const { return t0_ + tick_time(next_tick_); }

  Video video;
  KeyBuffer keyboard;
  // Shift flags read on demand (the terminal may ask the Linux console).
  std::function<uint8_t()> shift_source;
  // Who hears what the program decodes (pc/plant.h); none by default.
  PlantRecorder* plant_recorder = nullptr;

  // Run once at the end whatever the way out (ESC, exit(), a signal).
  void at_exit(std::function<void()> hook) { exit_hooks_.push_back(std::move(hook)); }
  void run_exit_hooks();

  // Async-signal-safe: the next poll/halt on the program thread ends the program.
  static void request_termination(int sig) { pending_signal_ = sig; }
  static int pending_signal() { return pending_signal_; }

 private:
  friend void bios_timer_isr();
  static constexpr size_t kMaxSources = 32;
  void service_due(int64_t now);
  // Services each listed source still registered that is due at `now` or
  // whose descriptor had events (revents per source; null: none polled).
  void service_listed(int64_t now, EventSource* const* list, size_t n, uint64_t gen, const short* revents);
  size_t snapshot_sources(EventSource** list) const;
  bool still_registered(EventSource* s, uint64_t gen) const;
  void run_timer(int64_t now);
  void deliver();
  void check_termination();

  Clock& clock_;
  Pic pic_;
  Isr vectors_[256];
  IoDevice* io_[65536] = {};
  std::vector<EventSource*> sources_;
  uint64_t sources_gen_ = 0;  // changes when a source is added or removed
  std::vector<std::function<void()>> exit_hooks_;
  bool if_ = true;
  int64_t t0_;
  int64_t next_tick_ = 1;
  uint64_t bios_ticks_ = 0;
  int delivering_ = 0;
  int hw_handlers_ = 0;
  uint64_t deliveries_ = 0;
  uint64_t entries_ = 0;
  uint64_t waits_ = 0;
  static volatile std::sig_atomic_t pending_signal_;
};

// The current machine: the platform calls act on it.
Machine& machine();
// Installs a machine as the current one for its lifetime.
class MachineScope {
 public:
  explicit MachineScope(Machine& m);
  ~MachineScope();
  MachineScope(const MachineScope&) = delete;
  MachineScope& operator=(const MachineScope&) = delete;

 private:
  Machine* prev_;
};

// The BIOS's defaults, so tests can tell a vector put back from one left hooked.
void bios_timer_isr();      // vector 0x08: counts the tick, calls 0x1C, end of interrupt
void bios_user_tick_isr();  // vector 0x1C: does nothing
void bios_irq_isr();        // other hardware lines: end of interrupt only
void bios_iret_isr();       // everything else

}  // namespace pc
