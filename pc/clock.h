#pragma once
// The clock the emulated PC runs on: real (the demo, the terminal; the
// host's RealClock) or virtual (tests, where waiting jumps straight to the
// next event).
#include <poll.h>

#include <cstdint>

namespace pc {

inline constexpr int64_t kNever = INT64_MAX;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds.
  virtual int64_t now() const = 0;
  // Calendar time, whole seconds since 1970-01-01.
  virtual int64_t wall_seconds() const = 0;
  // Calendar time in nanoseconds since 1970-01-01.
  virtual int64_t wall_ns() const { return wall_seconds() * 1000000000; }
  // Block until `deadline` (monotonic ns) or until one of `fds` is ready.
  // Returns the number of ready fds (revents filled in), 0 on deadline,
  // -1 when interrupted by a signal.
  virtual int wait(int64_t deadline, pollfd* fds, int nfds) = 0;
  virtual bool is_virtual() const { return false; }
};

// Time moves only when the machine waits: wait() jumps to the deadline.
// File descriptors are not watched; everything virtual is scheduled.
class VirtualClock final : public Clock {
 public:
  // `start_ns`: the monotonic time it starts at (a host that has been up
  // that long); the calendar reads `wall_base_seconds` then.
  explicit VirtualClock(int64_t wall_base_seconds = 1700000000, int64_t start_ns = 0)
      : now_(start_ns), wall_base_(wall_base_seconds - start_ns / 1000000000) {}
  int64_t now() const override { return now_; }
  int64_t wall_seconds() const override { return wall_base_ + now_ / 1000000000; }
  int64_t wall_ns() const override { return wall_base_ * 1000000000 + now_; }
  int wait(int64_t deadline, pollfd* fds, int nfds) override;
  bool is_virtual() const override { return true; }
  void advance_to(int64_t t) { if (t > now_) now_ = t; }
  // Each wait ends this much after its deadline, as on a loaded host
  // whose process is woken late.
  int64_t oversleep = 0;

 private:
  int64_t now_ = 0;
  int64_t wall_base_;
};

}  // namespace pc
