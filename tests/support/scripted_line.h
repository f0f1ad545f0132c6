#pragma once
// The far end of an emulated serial line, for the tests and the
// benchmarks: what it puts on the line for the PC waits in a queue, each
// byte with the time it has fully arrived, and is handed over once due.
// A far end derives from it and answers what the PC sends in send().
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "pc/serial_line.h"

namespace support {

// One 8N2 character at 1200 bit/s: the pace of every scripted reply.
constexpr int64_t kCharNs = 11LL * 1000000000LL / 1200;

class ScriptedLine : public pc::SerialLine {
 public:
  // What the UART is told of a byte's arrival: the time it was due, or
  // nothing (as of the pass that hands it over, as a descriptor's line).
  enum class Dating { kDue, kUndated };

  explicit ScriptedLine(Dating dating = Dating::kDue) : dating_(dating) {}

  // From the end of a request to the start of its reply.
  int64_t turnaround = 3000000;
  // Replies reach the PC in one piece once their last byte is in, as a
  // serial server hands over what the wire brought.
  bool bursts = false;

  bool open(int64_t, std::string*) override { return true; }
  std::string describe() const override { return "script"; }

  // The answer to a byte whose last stop bit went at `done`: after the
  // turnaround and whatever is still on the line, at the line's pace.
  void reply(int64_t done, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    if (!bursts) {
      push_at(done + turnaround, bytes);
      return;
    }
    free_ = std::max(done + turnaround, free_) + int64_t(bytes.size()) * kCharNs;
    burst_at(free_, bytes);
  }
  // Bytes on the line from time t on, back to back, whatever the PC does.
  void push_at(int64_t t, const std::vector<uint8_t>& bytes) {
    t = std::max(t, free_);
    for (uint8_t b : bytes) out_.push_back({t += kCharNs, b});
    free_ = t;
  }
  // Bytes each in by time t, one after another, without the line's pace.
  void arrive(int64_t t, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) out_.push_back({t, b});
  }
  // Bytes that reach the PC together at time t.
  void burst_at(int64_t t, const std::vector<uint8_t>& bytes) { bursts_.emplace(t, bytes); }

  int64_t next_deadline() override {
    const int64_t burst = bursts_.empty() ? pc::kNever : bursts_.begin()->first;
    return out_.empty() ? burst : std::min(burst, out_.front().t);
  }
  void service(int64_t now, short) override {
    while (!out_.empty() && out_.front().t <= now) {
      const Out o = out_.front();
      out_.pop_front();
      handing_over(now, &o.b, 1);
      deliver(&o.b, 1, dated(o.t));
    }
    while (!bursts_.empty() && bursts_.begin()->first <= now) {
      const int64_t at = bursts_.begin()->first;
      const std::vector<uint8_t> burst = std::move(bursts_.begin()->second);
      bursts_.erase(bursts_.begin());
      handing_over(now, burst.data(), burst.size());
      deliver(burst.data(), burst.size(), dated(at));
    }
  }

 protected:
  // Sees what goes to the PC in the service pass at `now`.
  virtual void handing_over(int64_t now, const uint8_t* data, size_t n) { (void)now, (void)data, (void)n; }

 private:
  int64_t dated(int64_t due) const { return dating_ == Dating::kDue ? due : kArrivedNow; }

  struct Out {
    int64_t t;
    uint8_t b;
  };
  Dating dating_;
  std::deque<Out> out_;
  std::multimap<int64_t, std::vector<uint8_t>> bursts_;
  int64_t free_ = 0;  // when the line is free of what is queued on it
};

}  // namespace support
