// The simulated plant controller: the serial command protocol over a small
// hydro plant model. Plain C++; knows nothing of the emulated PC.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>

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

// What the plant is doing, in watts and hertz (read access for tests).
struct PlantState {
  double gate_w = 0;          // throttle opening, as watts at nominal head (0..12000)
  double head = 1;            // the stream's head relative to nominal; wanders slowly
  double water_w = 0;         // power the water brings to the turbine: gate_w * head
  double generated_w = 0;     // electrical output: user + ballast + managed
  double user_w = 0;          // what the plant's users take
  double ballast_w = 0;       // what the ballast (dump) load takes
  double managed_w = 0;       // what the switched-on managed loads take
  double freq_hz = 60;        // generator frequency
  double setpoint_hz = 60;    // the frequency the controller holds (finetune applied)
  double ballast_temp_c = 25; // ballast heater temperature
  int loads_on = 0;           // managed loads 1..loads_on are on
  int throttle = 0;           // -1 reducing water, +1 increasing, 0 idle
  bool overheat = false;
  bool overspeed = false;
  bool setup_running = false; // automatic load setup in progress
  int64_t time_ns = 0;        // plant time since the first call
};

class Controller {
 public:
  // One character at 1200 bit/s with 11 bits (8N2): 9.1667 ms.
  static constexpr int64_t kCharNs = 11LL * 1000000000LL / 1200;
  // From the end of a request's last byte to the start of the reply.
  static constexpr int64_t kTurnaroundNs = 3000000;
  // A half-received multi-byte command is dropped after this gap.
  static constexpr int64_t kCommandGapNs = 1000000000;
  // The plant model runs in fixed steps.
  static constexpr int64_t kStepNs = 100000000;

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
  const Faults& faults() const { return faults_; }

  // The line was dropped (a TCP client left): queued replies and any
  // half-received command are forgotten.
  void line_reset();

  // Read access for tests and tools.
  int loads() const { return loads_; }
  std::array<uint8_t, 8> status() const;                     // what 'g' answers now
  const std::array<uint8_t, 8>& config() const { return cfg_; }
  const std::array<uint8_t, 15>& sizes() const { return sizes_; }  // size bytes of loads 1..15
  const std::array<double, 15>& true_load_w() const { return true_w_; }  // what each load really takes
  const PlantState& plant() const { return p_; }
  const std::string& message() const { return msg_; }        // the information message, end byte excluded
                                                             // (endless: one round of it)
  size_t queued_output() const { return out_.size(); }

  // Watts of one unit of a load-size byte under the current configuration.
  double unit_w() const;

 private:
  struct Out {
    int64_t t;
    uint8_t b;
  };
  class Rng {
   public:
    explicit Rng(uint64_t s) : s_(s) {}
    uint64_t next();
    double uniform();         // [0, 1)
    int below(int n);         // [0, n)
   private:
    uint64_t s_;
  };

  void command(uint8_t b, int64_t t);
  void reply(const uint8_t* data, int n, int64_t t);
  void step();
  void start_throttle(int dir, int64_t ns);
  int next_fit() const;
  double managed_sum(int n) const;
  double ballast_max() const;

  int loads_;
  Faults faults_;
  Rng plant_rng_;
  Rng fault_rng_;
  std::array<uint8_t, 8> cfg_{};
  std::array<uint8_t, 15> sizes_{};
  std::array<double, 15> true_w_{};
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

  // plant
  bool started_ = false;
  int64_t origin_ = 0;             // caller's time of plant time 0
  PlantState p_;
  double user_target_ = 0;
  int64_t user_next_change_ = 0;
  double head_target_ = 1;
  int64_t head_next_change_ = 0;
  int64_t throttle_left_ = 0;
  int64_t auto_water_next_ = 0;
  int64_t protect_next_ = 0;
  int64_t loads_next_ = 0;
  double ballast_prev_ = 0;
  double activity_ = 0;            // filtered ballast movement, for the damping byte
  int setup_stage_ = 0;            // load being measured (1..loads)
  int64_t setup_next_ = 0;
  double setup_before_ = 0;
  bool setup_measured_ = false;
};

}  // namespace sim
