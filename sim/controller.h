// The simulated plant controller: the serial command protocol over the
// plant model (sim/plant.h). Plain C++; knows nothing of the emulated PC.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

#include "sim/plant.h"

namespace sim {

struct Faults {
  bool silent = false;        // hears and answers nothing, as with a cut line
  int cut_after = -1;         // every reply cut after k bytes (-1: off)
  int noise_per_mille = 0;    // chance per reply of one extra random byte at a random place, in 1/1000
  int64_t late_ns = 0;        // replies delayed by this much beyond the normal turnaround
  bool x_ff = false;          // every 'X' answered with 0xFF
  int x_wrong_first = 0;      // this many wrong counts before the right one, at the start of each 'X' cycle
};

// Which information message the controller holds: the usual one, a longer
// one that leaves the reader no room for the configuration, or one that never
// sends its end byte (the text comes round again and again).
enum class MessageKind { standard, longer, endless };

struct Options {
  int loads = 15;             // 7 or 15
  uint64_t seed = 1;          // deterministic; the demo uses the default
  Faults faults;
  MessageKind message = MessageKind::standard;
};

class Controller {
 public:
  // One character at 1200 bit/s with 11 bits (8N2): 9.1667 ms.
  static constexpr int64_t kCharNs = 11LL * 1000000000LL / 1200;
  // From the end of a request's last byte to the start of the reply.
  static constexpr int64_t kTurnaroundNs = 3000000;
  // A half-received multi-byte command is dropped after this gap.
  static constexpr int64_t kCommandGapNs = 1000000000;

  explicit Controller(const Options& opt = {});

  // A byte from the PC has arrived completely at time t_ns (any monotonic ns
  // base; calls come with nondecreasing t).
  void receive(uint8_t byte, int64_t t_ns);
  // Time at which the next reply byte has completely arrived at the PC's end
  // (turnaround and 1200 bit/s pacing applied); INT64_MAX if none is queued.
  int64_t next_output_time() const;
  // Take the next reply byte if its time is <= now_ns.
  bool take_output(int64_t now_ns, uint8_t* byte);
  // Let the plant run up to t_ns (also done implicitly by receive/take_output).
  void advance(int64_t t_ns);
  void set_faults(const Faults& f);

  // The line was dropped (a TCP client left): queued replies and any
  // half-received command are forgotten.
  void line_reset();

  // Read access for tests and tools.
  int loads() const { return plant_.loads(); }
  std::array<uint8_t, 8> status() const { return plant_.status(); }  // what 'g' answers now
  const std::array<uint8_t, 8>& config() const { return plant_.config(); }
  const std::array<uint8_t, 15>& sizes() const { return plant_.sizes(); }  // size bytes of loads 1..15
  const std::array<double, 15>& true_load_w() const { return plant_.true_load_w(); }  // what each load really takes
  const PlantState& plant() const { return plant_.state(); }
  const std::string& message() const { return msg_; }        // the information message, end byte excluded
                                                             // (endless: one round of it)

  // Watts of one unit of a load-size byte under the current configuration.
  double unit_w() const { return plant_.unit_w(); }

 private:
  struct Out {
    int64_t t;
    uint8_t b;
  };
  void command(uint8_t b, int64_t t);
  void reply(const uint8_t* data, int n, int64_t t);

  Faults faults_;
  Rng fault_rng_;
  Plant plant_;
  std::string msg_;
  size_t msg_pos_ = 0;
  bool msg_endless_ = false;

  // protocol
  std::deque<Out> out_;
  int64_t line_free_ = INT64_MIN;  // when the controller's transmitter is free
  uint8_t pending_ = 0;            // first byte of a multi-byte command, or 0
  int pending_have_ = 0;           // data bytes of it received so far
  uint8_t pending_addr_ = 0;
  int64_t pending_t_ = 0;
  int x_pos_ = 0;                  // 0: next 'X' gives the count, k: size of load k
  int x_wrong_left_ = 0;
};

}  // namespace sim
