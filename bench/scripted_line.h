#pragma once
// The far end of a benchmark's serial line: a controller whose replies
// come at the pace of a 1200 bit/s wire, after its turnaround. A
// benchmark derives from it and answers each byte in send().
#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "pc/serial_line.h"
#include "sim/controller.h"

namespace bench {

class PacedLine : public pc::SerialLine {
 public:
  bool open(int64_t, std::string*) override { return true; }
  int64_t next_deadline() override { return out_.empty() ? pc::kNever : out_.front().t; }
  void service(int64_t now, short) override {
    while (!out_.empty() && out_.front().t <= now) {
      uint8_t v = out_.front().b;
      out_.pop_front();
      deliver(&v, 1);
    }
  }
  std::string describe() const override { return "script"; }

 protected:
  // Queues `r` as the answer to a byte that had gone at `done`.
  void reply(int64_t done, const std::vector<uint8_t>& r) {
    int64_t t = std::max(done + sim::Controller::kTurnaroundNs, free_);
    for (uint8_t v : r) out_.push_back({t += sim::Controller::kCharNs, v});
    if (!r.empty()) free_ = t;
  }

 private:
  struct Out {
    int64_t t;
    uint8_t b;
  };
  std::deque<Out> out_;
  int64_t free_ = 0;
};

}  // namespace bench
