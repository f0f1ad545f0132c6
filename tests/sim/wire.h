// A PC end for the simulated controller: sends bytes at line pace and
// collects what comes back, in controller time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/controller.h"

namespace simtest {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000 * kMs;

struct Reply {
  std::vector<uint8_t> bytes;
  std::vector<int64_t> times;  // arrival of each byte
  size_t size() const { return bytes.size(); }
};

struct Wire {
  sim::Controller c;
  int64_t t = 0;  // time of the PC's last action
  sim::PlantState at_request;  // the plant as the last request found it

  explicit Wire(const sim::Options& o = {}) : c(o) { c.advance(0); }

  // Sends the bytes back to back, then takes every reply byte that arrives
  // within `window` of the last one sent.
  Reply send(const std::string& s, int64_t window = 500 * kMs) {
    for (unsigned char b : s) {
      t += sim::Controller::kCharNs;
      c.receive(b, t);
    }
    at_request = c.plant();
    return collect(window);
  }
  Reply send(std::initializer_list<uint8_t> bytes, int64_t window = 500 * kMs) {
    return send(std::string(bytes.begin(), bytes.end()), window);
  }

  Reply collect(int64_t window) {
    Reply r;
    const int64_t until = t + window;
    uint8_t b;
    while (c.next_output_time() <= until) {
      const int64_t at = c.next_output_time();
      if (!c.take_output(at, &b)) break;
      r.bytes.push_back(b);
      r.times.push_back(at);
      t = std::max(t, at);
    }
    return r;
  }

  // Lets the plant run for a while with no traffic.
  void wait(int64_t ns) {
    t += ns;
    c.advance(t);
  }

  std::vector<uint8_t> poll() { return send("g").bytes; }
};

}  // namespace simtest
