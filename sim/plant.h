#pragma once
// The small hydro plant behind the simulated controller: the stream, the
// throttle, the generator with its ballast and managed loads, and the
// controller's own regulation of them, stepped at a fixed rate. Its
// settings (the configuration record and the load sizes) are what the
// protocol reads and writes.
#include <array>
#include <cstddef>
#include <cstdint>

#include "sim/rng.h"

namespace sim {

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

// Positions in the configuration record, the plant's settings: 'c' reads
// the record, 'V' writes byte 0 at address 0 and bytes 1-7 at 16-22.
enum ConfigByte : size_t {
  kCfgFinetune = 0,       // 53: none; each count more or less is 2 us per cycle
  kCfgWaterUp = 1,        // more water below this ballast level, in watt steps
  kCfgWaterDown = 2,      // less water above this one
  kCfgWattStep = 3,       // watts per count of the ballast level
  kCfgPulse = 4,          // one water control pulse, in 1/60 s
  kCfgResidenceHigh = 5,  // the residence time constant in 3 s units, high byte
  kCfgResidenceLow = 6,   // and low byte
  kCfgDumpTrip = 7,       // when the managed loads are all dumped
};

class Plant {
 public:
  // The model runs in fixed steps.
  static constexpr int64_t kStepNs = 100000000;

  // `loads`: 7 or 15 (anything else is 15). Made warmed up, as a plant
  // that has run for a while.
  Plant(int loads, uint64_t seed);

  // Let the plant run up to t_ns; the first call is plant time 0.
  void advance(int64_t t_ns);
  // The operator asks for less water (dir < 0) or more (dir > 0): a few
  // control pulses, if the plant has the room and no load setup runs.
  void request_water(int dir);
  // The operator starts the load setup: done only when the speed is held
  // firmly; each load's size is then measured one after another.
  void request_setup();

  // The status record as the controller reports it now.
  std::array<uint8_t, 8> status() const;
  int loads() const { return loads_; }
  std::array<uint8_t, 8>& config() { return cfg_; }
  const std::array<uint8_t, 8>& config() const { return cfg_; }
  std::array<uint8_t, 15>& sizes() { return sizes_; }  // size bytes of loads 1..15
  const std::array<uint8_t, 15>& sizes() const { return sizes_; }
  const std::array<double, 15>& true_load_w() const { return true_w_; }  // what each load really takes
  const PlantState& state() const { return p_; }
  // Watts of one unit of a load-size byte under the current configuration.
  double unit_w() const;

 private:
  void step();
  void start_throttle(int dir, int64_t ns);
  int next_fit() const;
  double managed_sum(int n) const;
  double ballast_max() const;

  int loads_;
  Rng rng_;
  std::array<uint8_t, 8> cfg_{};
  std::array<uint8_t, 15> sizes_{};
  std::array<double, 15> true_w_{};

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
