#include "sim/plant.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr double kDt = Plant::kStepNs / 1e9;
constexpr int64_t kSec = 1000000000;

constexpr double kGateMax = 12000;        // throttle fully open, W at nominal head
constexpr double kThrottleRate = 400;     // W per second of actuator run
constexpr int kManualPulses = 4;          // one operator request is worth this many control pulses
constexpr double kHzPerW = 0.004;         // speed error per watt of imbalance
constexpr double kSpeedTau = 0.8;         // s
constexpr double kSpeedOkHz = 0.5;        // OK lamp band
constexpr double kPhaseHz = 1.0;          // phase lost beyond this
constexpr double kReserveW = 100;         // ballast kept in hand when managing loads
constexpr double kHeatTau = 120;          // s, ballast heater
constexpr int64_t kLoadOnHold = 3 * kSec;
constexpr int64_t kLoadOffHold = 2 * kSec;
constexpr int64_t kDumpHold = 10 * kSec;
constexpr int64_t kWarmup = 300 * kSec;

// What each managed load really takes, W; a 7-load unit has the first seven.
constexpr std::array<double, 15> kTrueLoads = {1500, 600, 1000, 500, 300, 800, 1200, 400,
                                               700,  250, 550,  900, 350, 650, 450};

double overhead_of(uint8_t trip) {
  // The factors the PC applies to the size bytes; the plant uses the same so
  // that the watts on the screen are what it switches.
  if (trip < 130) return 1.6755;
  if (trip == 130) return 1.35;
  return 0.88;
}

}  // namespace

Plant::Plant(int loads, uint64_t seed) : loads_(loads == 7 ? 7 : 15), rng_(seed) {
  // 0 us finetune, water up below 600 W, down above 3600 W, 5120 W ballast,
  // 0.5 s pulses, 15 s residence time, dump when no power is left.
  cfg_ = {53, 30, 180, 20, 30, 0, 5, 0};
  true_w_ = kTrueLoads;
  const double unit = unit_w();
  for (int i = 0; i < 15; ++i) {
    sizes_[size_t(i)] = static_cast<uint8_t>(std::clamp(std::lround(true_w_[size_t(i)] / unit), 0L, 255L));
  }

  p_.gate_w = 7000;
  p_.head = head_target_ = 1.0;
  p_.user_w = 2000;
  user_target_ = 2000;
  p_.time_ns = -kWarmup;
  user_next_change_ = p_.time_ns;
  head_next_change_ = p_.time_ns;
  auto_water_next_ = p_.time_ns;
  loads_next_ = p_.time_ns;
  protect_next_ = p_.time_ns;
  p_.setpoint_hz = p_.freq_hz = 60;
  while (p_.time_ns < 0) step();
}

double Plant::unit_w() const { return cfg_[kCfgWattStep] / overhead_of(cfg_[kCfgDumpTrip]); }

double Plant::ballast_max() const { return 255.0 * cfg_[kCfgWattStep]; }

double Plant::managed_sum(int n) const {
  double s = 0;
  for (int i = 0; i < n; ++i) s += true_w_[size_t(i)];
  return s;
}

// The next load if the controller believes it fits in the ballast it has,
// else 0.
int Plant::next_fit() const {
  if (p_.loads_on >= loads_) return 0;
  // A load goes on only if the ballast left stays well inside the water
  // thresholds, so that switching does not start the throttle.
  const double lower = static_cast<double>(cfg_[kCfgWaterUp]) * cfg_[kCfgWattStep];
  const double upper = static_cast<double>(cfg_[kCfgWaterDown]) * cfg_[kCfgWattStep];
  const double keep = std::max(lower + kReserveW, (lower + upper) / 2);
  const double stored = sizes_[size_t(p_.loads_on)] * unit_w();
  return p_.ballast_w - stored >= keep ? p_.loads_on + 1 : 0;
}

void Plant::start_throttle(int dir, int64_t ns) {
  if (ns <= 0) return;
  p_.throttle = dir;
  throttle_left_ = ns;
}

void Plant::step() {
  const int64_t now = p_.time_ns + kStepNs;
  p_.time_ns = now;
  const double step_w = cfg_[kCfgWattStep];
  const double lower = cfg_[kCfgWaterUp] * step_w;
  const double upper = cfg_[kCfgWaterDown] * step_w;
  const int64_t pulse = static_cast<int64_t>(cfg_[kCfgPulse]) * kSec / 60;
  const unsigned r = 256u * cfg_[kCfgResidenceHigh] + cfg_[kCfgResidenceLow];
  const int64_t settle = r ? static_cast<int64_t>(r) * 3 * kSec : 10 * kSec;

  // The users: a target that jumps now and then, mostly approached slowly,
  // with a little flicker.
  if (now >= user_next_change_) {
    user_target_ = 600 + rng_.uniform() * 4400;
    if (rng_.below(5) == 0) p_.user_w = user_target_;  // a big machine switched at once
    user_next_change_ = now + (20 + rng_.below(41)) * kSec;
  }
  p_.user_w += (user_target_ - p_.user_w) * kDt / 15.0 + (rng_.uniform() - 0.5) * 30.0;
  p_.user_w = std::clamp(p_.user_w, 200.0, 8000.0);

  // The stream: its head drifts between dry and wet spells.
  if (now >= head_next_change_) {
    head_target_ = 0.75 + rng_.uniform() * 0.30;
    head_next_change_ = now + (120 + rng_.below(181)) * kSec;
  }
  p_.head += (head_target_ - p_.head) * kDt / 60.0;

  // The throttle actuator.
  if (p_.throttle != 0) {
    const int64_t run = std::min(throttle_left_, kStepNs);
    p_.gate_w = std::clamp(p_.gate_w + p_.throttle * kThrottleRate * (double(run) / 1e9), 0.0, kGateMax);
    throttle_left_ -= run;
    const bool at_end = (p_.throttle > 0 && p_.gate_w >= kGateMax) || (p_.throttle < 0 && p_.gate_w <= 0);
    if (throttle_left_ <= 0 || at_end) {
      p_.throttle = 0;
      throttle_left_ = 0;
    }
  }

  p_.water_w = p_.gate_w * p_.head;

  // The ballast takes whatever the users and managed loads leave, within its
  // size; what it cannot take or give moves the speed.
  p_.managed_w = managed_sum(p_.loads_on);
  const double excess = p_.water_w - p_.user_w - p_.managed_w;
  p_.ballast_w = std::clamp(excess, 0.0, ballast_max());
  p_.generated_w = p_.user_w + p_.managed_w + p_.ballast_w;
  const double imbalance = p_.water_w - p_.generated_w;

  const int ft_us = 2 * cfg_[kCfgFinetune] - 106;
  p_.setpoint_hz = 1e6 / (1e6 / 60.0 + ft_us);
  const double f0 = p_.setpoint_hz;
  const double target = std::clamp(f0 + imbalance * kHzPerW, 0.5 * f0, 1.5 * f0);
  p_.freq_hz += (target - p_.freq_hz) * kDt / kSpeedTau + (rng_.uniform() - 0.5) * 0.04;

  if (p_.freq_hz > f0 * 1.10) p_.overspeed = true;
  else if (p_.freq_hz < f0 * 1.04) p_.overspeed = false;

  const double frac = ballast_max() > 0 ? p_.ballast_w / ballast_max() : 0.0;
  p_.ballast_temp_c += (25 + 100 * frac - p_.ballast_temp_c) * kDt / kHeatTau;
  if (p_.ballast_temp_c > 105) p_.overheat = true;
  else if (p_.ballast_temp_c < 95) p_.overheat = false;

  activity_ += (std::fabs(p_.ballast_w - ballast_prev_) / kDt - activity_) * kDt / 5.0;
  ballast_prev_ = p_.ballast_w;

  const bool speed_ok = std::fabs(p_.freq_hz - f0) <= kSpeedOkHz;
  const bool speed_lo = p_.freq_hz < f0 - kSpeedOkHz;

  if (p_.setup_running) {
    // Load setup: loads on one after another; each one's size is the drop
    // it makes in the ballast reading.
    if (now >= setup_next_) {
      // A reading at either end of the ballast's range tells nothing.
      const double reading = step_w > 0 ? std::round(p_.ballast_w / step_w) * step_w : 0;
      const bool in_range = reading > 0 && reading < 255 * step_w;
      if (!setup_measured_) {
        if (setup_stage_ > loads_ || !in_range) {
          p_.setup_running = false;
          p_.loads_on = 0;
          loads_next_ = now + kLoadOnHold;
        } else {
          setup_before_ = reading;
          p_.loads_on = setup_stage_;
          setup_measured_ = true;
          setup_next_ = now + kSec / 2;
        }
      } else {
        if (!in_range) {
          // The load took more than there was: its size cannot be told.
          p_.setup_running = false;
          p_.loads_on = 0;
          loads_next_ = now + kLoadOnHold;
        } else {
          const long units = std::lround((setup_before_ - reading) / unit_w());
          sizes_[size_t(setup_stage_ - 1)] = static_cast<uint8_t>(std::clamp(units, 0L, 255L));
          setup_measured_ = false;
          ++setup_stage_;
          setup_next_ = now + 3 * kSec / 2;
        }
      }
    }
  } else {
    // Managed loads: dump on the configured condition, shed when the ballast
    // runs dry, add the next one when it fits.
    const uint8_t trip = cfg_[kCfgDumpTrip];
    bool dump;
    if (trip <= 129) dump = p_.ballast_w <= 0 && excess < 0;
    else if (trip == 130) dump = speed_lo;
    else dump = p_.freq_hz < 7812.5 / trip;
    if (dump && p_.loads_on > 0) {
      p_.loads_on = 0;
      loads_next_ = now + kDumpHold;
    } else if (now >= loads_next_) {
      if (p_.loads_on > 0 && p_.ballast_w < kReserveW) {
        --p_.loads_on;
        loads_next_ = now + kLoadOffHold;
      } else if (speed_ok && next_fit()) {
        ++p_.loads_on;
        loads_next_ = now + kLoadOnHold;
      }
    }

    // Water: protection first, then the two thresholds, one pulse at a time.
    if (p_.throttle == 0) {
      // An overheated ballast only calls for less water while it is still
      // carrying much of the load.
      const bool protect = p_.overspeed || (p_.overheat && frac > 0.5);
      if (protect) {
        if (now >= protect_next_ && p_.gate_w > 0) {
          start_throttle(-1, pulse);
          protect_next_ = now + pulse + kSec;
          auto_water_next_ = now + pulse + settle;
        }
      } else if (now >= auto_water_next_) {
        int dir = 0;
        if (p_.ballast_w < lower && p_.gate_w < kGateMax) dir = 1;
        else if (p_.ballast_w > upper && !next_fit() && p_.gate_w > 0) dir = -1;
        if (dir) {
          start_throttle(dir, pulse);
          auto_water_next_ = now + pulse + settle;
        }
      }
    }
  }

  // Switching is instant for the ballast: it takes up the change at once.
  p_.managed_w = managed_sum(p_.loads_on);
  p_.ballast_w = std::clamp(p_.water_w - p_.user_w - p_.managed_w, 0.0, ballast_max());
  p_.generated_w = p_.user_w + p_.managed_w + p_.ballast_w;
}

void Plant::advance(int64_t t_ns) {
  if (!started_) {
    started_ = true;
    origin_ = t_ns;
  }
  const int64_t t = t_ns - origin_;
  while (p_.time_ns + kStepNs <= t) step();
}

std::array<uint8_t, 8> Plant::status() const {
  std::array<uint8_t, 8> s{};
  const double step_w = cfg_[kCfgWattStep];
  const double f0 = p_.setpoint_hz;
  s[0] = p_.throttle < 0 ? 0x20 : p_.throttle > 0 ? 0x60 : 0x00;
  s[1] = step_w > 0 ? static_cast<uint8_t>(std::clamp(std::lround(p_.ballast_w / step_w), 0L, 255L)) : 0;
  s[2] = static_cast<uint8_t>(std::lround(p_.gate_w / kGateMax * 255));  // gate opening
  s[3] = static_cast<uint8_t>((p_.overheat ? 0x08 : 0) | (p_.overspeed ? 0x10 : 0));
  const bool ok = std::fabs(p_.freq_hz - f0) <= kSpeedOkHz;
  s[4] = ok ? 0x00 : 0x80;  // adjusting kW when the speed is held, else adjusting speed
  uint8_t speed = ok ? 0xC0 : p_.freq_hz < f0 ? 0x80 : 0x40;
  uint8_t phase = std::fabs(p_.freq_hz - f0) < kPhaseHz ? 0x20 : 0x00;
  s[5] = static_cast<uint8_t>(speed | phase | (p_.loads_on << 1));
  s[6] = static_cast<uint8_t>(std::clamp(std::lround(40 + activity_ / 10), 0L, 255L));
  s[7] = static_cast<uint8_t>(std::clamp(std::lround(p_.ballast_temp_c), 0L, 255L));
  return s;
}

void Plant::request_water(int dir) {
  const int64_t pulse = static_cast<int64_t>(cfg_[kCfgPulse]) * kSec / 60;
  const unsigned r = 256u * cfg_[kCfgResidenceHigh] + cfg_[kCfgResidenceLow];
  const int64_t settle = r ? static_cast<int64_t>(r) * 3 * kSec : 10 * kSec;
  // Less water needs something to spare; more needs room at the gate.
  const bool can = dir < 0 ? p_.ballast_w >= kReserveW && p_.gate_w > 0 : p_.gate_w < kGateMax;
  if (can && !p_.setup_running) {
    start_throttle(dir, kManualPulses * pulse);
    auto_water_next_ = p_.time_ns + kManualPulses * pulse + settle;
  }
}

void Plant::request_setup() {
  // Firmly locked on: the speed held, and the ballast able to take what
  // the managed loads give back when they all go off.
  const bool locked = std::fabs(p_.freq_hz - p_.setpoint_hz) <= kSpeedOkHz &&
                      p_.ballast_w > 0 && p_.ballast_w + p_.managed_w < ballast_max();
  if (locked && !p_.setup_running) {
    p_.setup_running = true;
    p_.loads_on = 0;
    p_.managed_w = 0;
    setup_stage_ = 1;
    setup_measured_ = false;
    setup_next_ = p_.time_ns + 2 * kSec;
  }
}

}  // namespace sim
