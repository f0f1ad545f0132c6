#include "host/sim_line.h"

#include <algorithm>
#include <cstdlib>

namespace host {

namespace {
bool whole(const std::string& v, long long lo, long long hi, long long* out) {
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end || n < lo || n > hi) return false;
  *out = n;
  return true;
}
}  // namespace

bool SimLine::parse_options(const std::string& text, sim::Options* out, std::string* error) {
  sim::Options o;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? text.size() : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string val = eq == std::string::npos ? "" : item.substr(eq + 1);
    long long n = 0;
    bool ok;
    if (key == "silent" && eq == std::string::npos) {
      o.faults.silent = ok = true;
    } else if (key == "loads") {
      ok = whole(val, 7, 15, &n) && (n == 7 || n == 15);
      o.loads = int(n);
    } else if (key == "seed") {
      ok = whole(val, 0, INT64_MAX, &n);
      o.seed = uint64_t(n);
    } else if (key == "cut") {
      ok = whole(val, 0, 1000, &n);
      o.faults.cut_after = int(n);
    } else if (key == "noise") {
      ok = whole(val, 0, 1000, &n);
      o.faults.noise_per_mille = int(n);
    } else if (key == "late") {
      ok = whole(val, 0, 60000, &n);
      o.faults.late_ns = n * 1000000;
    } else {
      *error = "unknown option '" + item + "' (options: loads=7|15, seed=N, silent, cut=K, noise=N, late=MS)";
      return false;
    }
    if (!ok) {
      *error = "bad value in '" + item + "'";
      return false;
    }
  }
  *out = o;
  return true;
}

SimLine::SimLine(const sim::Options& opt) : controller_(opt) {}

// The controller is told at once when the byte will have arrived; it acts
// as of that time, so the machine need not wake just to hand it over.
void SimLine::send(uint8_t byte, int64_t, int64_t done) {
  if (format_ok_) controller_.receive(byte, done);
}

int64_t SimLine::next_deadline() { return controller_.next_output_time(); }

void SimLine::service(int64_t now, short) {
  uint8_t b;
  for (int64_t at; at = controller_.next_output_time(), controller_.take_output(now, &b);)
    if (format_ok_) deliver(&b, 1, at);
}

}  // namespace host
