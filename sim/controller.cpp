/*
 * Turns request bytes into timed answers from a simulated plant. receive() first runs the plant up
 * to the byte's time, then either completes a command that takes more bytes or hands the byte to
 * command(), which sends its answer through reply() into a queue. take_output() releases each
 * queued byte once its time has come. Settings written by 'V' go straight into the plant's
 * records, so its next step already uses them.
 */
#include "sim/controller.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace sim {

namespace {

// Firmware identification: the first ten digits are version 2.14, date
// 09/17/2004, board 7. Two line breaks in all, so that the message ends on its
// third row and the reader still has room for the configuration.
constexpr char kMsgLine1[] = "TAV controller, id 2144091707\n";
constexpr char kMsgLine2[] = "Hydro governor";
constexpr uint8_t kIndent = 0x80;
// The longer message ends on row 10 of the screen, with one line too long for
// the box.
constexpr char kMsgMore[] =
    "\nSite notes:\x80" "intake screen cleaned weekly\x80" "ballast heaters in the tailrace"
    "\nService: ask the plant engineer before any technical setting is changed";

}  // namespace

// Faults draw from a generator of their own, so switching noise on leaves the plant's random
// course for a given seed unchanged.
Controller::Controller(const Options& opt)
    : faults_(opt.faults), fault_rng_(opt.seed ^ 0x5A5A5A5A5A5A5A5AULL), plant_(opt.loads, opt.seed) {
  msg_ = kMsgLine1;
  msg_ += kMsgLine2;
  msg_ += static_cast<char>(kIndent);
  msg_ += std::to_string(plant_.loads()) + " loads, simulated";
  if (opt.message == MessageKind::longer) msg_ += kMsgMore;
  if (opt.message == MessageKind::endless) {
    msg_ += '\n';
    msg_endless_ = true;
  }

  x_wrong_left_ = faults_.x_wrong_first;
}

void Controller::advance(int64_t t_ns) { plant_.advance(t_ns); }

void Controller::reply(const uint8_t* data, int n, int64_t t) {
  int m = n;
  // The cut comes before the noise, so a reply cut to nothing can still put one stray byte on the
  // line.
  if (faults_.cut_after >= 0) m = std::min(m, faults_.cut_after);
  std::vector<uint8_t> bytes(data, data + m);
  if (faults_.noise_per_mille > 0 && fault_rng_.below(1000) < faults_.noise_per_mille) {
    const int at = fault_rng_.below(m + 1);
    bytes.insert(bytes.begin() + at, static_cast<uint8_t>(fault_rng_.below(256)));
  }
  // A reply waits for the one still being sent, which keeps the queue in time order. On a free
  // line without added delay, a request at 0 has its first byte at 3000000 + 9166666 = 12166666
  // ns.
  int64_t end = std::max(t + kTurnaroundNs + faults_.late_ns, line_free_);
  for (uint8_t b : bytes) {
    end += kCharNs;
    out_.push_back({end, b});
  }
  line_free_ = std::max(line_free_, end);
}

void Controller::command(uint8_t b, int64_t t) {
  switch (b) {
    case 'g': {
      const auto s = status();
      reply(s.data(), 8, t);
      break;
    }
    case 'c':
      reply(plant_.config().data(), 8, t);
      x_pos_ = 0;
      x_wrong_left_ = faults_.x_wrong_first;
      break;
    case 'X': {
      uint8_t a;
      if (faults_.x_ff) {
        a = 0xFF;
      } else if (x_pos_ == 0) {
        if (x_wrong_left_ > 0) {
          --x_wrong_left_;
          // Both valid counts and 0xFF are drawn again, so the count is sure to be wrong; x_pos_
          // stays 0, and the next 'X' gets a count once more.
          do a = static_cast<uint8_t>(fault_rng_.below(256));
          while (a == 7 || a == 15 || a == 0xFF);
        } else {
          a = static_cast<uint8_t>(plant_.loads());
          x_pos_ = 1;
        }
      } else {
        a = plant_.sizes()[size_t(x_pos_ - 1)];
        // With 7 loads a cycle is eight requests, the count and seven sizes; the last takes x_pos_
        // to 8 and so back to 0.
        if (++x_pos_ > plant_.loads()) {
          x_pos_ = 0;
          x_wrong_left_ = faults_.x_wrong_first;
        }
      }
      reply(&a, 1, t);
      break;
    }
    case 'm': {
      uint8_t a = 0;
      if (msg_endless_ && msg_pos_ == msg_.size()) msg_pos_ = 0;  // round again, no end byte
      if (msg_pos_ < msg_.size()) a = static_cast<uint8_t>(msg_[msg_pos_++]);
      else msg_pos_ = 0;  // the end byte; the next 'm' starts over
      reply(&a, 1, t);
      break;
    }
    case 'z': {
      msg_pos_ = 0;
      const uint8_t a = 0;
      reply(&a, 1, t);
      break;
    }
    case 'V':
    case 'T':
    case 'L':
      pending_ = b;
      pending_have_ = 0;
      pending_t_ = t;
      break;
    default:
      break;
  }
}

void Controller::receive(uint8_t byte, int64_t t_ns) {
  advance(t_ns);
  if (faults_.silent) return;
  if (pending_ && t_ns - pending_t_ > kCommandGapNs) pending_ = 0;

  if (pending_ == 'V') {
    pending_t_ = t_ns;
    if (pending_have_ == 0) {
      pending_addr_ = byte;
      pending_have_ = 1;
      return;
    }
    pending_ = 0;
    const uint8_t a = pending_addr_;
    if (a == 0) plant_.config()[kCfgFinetune] = byte;
    else if (a <= plant_.loads()) plant_.sizes()[a - 1] = byte;
    else if (a >= 16 && a <= 22) plant_.config()[a - 15] = byte;  // bytes 1-7, at their position + 15
    return;
  }
  // Unlike the data of 'V', a second byte that does not fit is not swallowed: it goes on to
  // command(), so 'T' then 'g' still returns the status.
  if (pending_ == 'T') {
    pending_ = 0;
    if (byte == 'B' || byte == 'U') {
      plant_.request_water(byte == 'B' ? -1 : 1);
      return;
    }
  } else if (pending_ == 'L') {
    pending_ = 0;
    if (byte == 'S') {
      plant_.request_setup();
      return;
    }
  }
  command(byte, t_ns);
}

int64_t Controller::next_output_time() const { return out_.empty() ? INT64_MAX : out_.front().t; }

bool Controller::take_output(int64_t now_ns, uint8_t* byte) {
  advance(now_ns);
  if (out_.empty() || out_.front().t > now_ns) return false;
  *byte = out_.front().b;
  out_.pop_front();
  return true;
}

void Controller::line_reset() {
  out_.clear();
  line_free_ = INT64_MIN;
  pending_ = 0;
}

void Controller::set_faults(const Faults& f) {
  faults_ = f;
  if (f.silent) line_reset();
  // Past the count, a cycle runs on undisturbed; the new number is loaded when the next one
  // begins.
  if (x_pos_ == 0) x_wrong_left_ = f.x_wrong_first;
}

}  // namespace sim
