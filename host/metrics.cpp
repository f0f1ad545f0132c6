#include "host/metrics.h"

#include <arpa/inet.h>
#if TAV_HAVE_METRICS
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#endif

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <vector>

#include "host/plant_report.h"

namespace host {

std::string metrics_listen_address(const std::string& arg, std::string* why) {
  std::string host = "127.0.0.1", port = arg;
  const size_t colon = arg.rfind(':');
  if (colon != std::string::npos) {
    host = arg.substr(0, colon);
    port = arg.substr(colon + 1);
    if (host.empty()) host = "127.0.0.1";
  }
  char* end = nullptr;
  const unsigned long p = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end || p < 1 || p > 65535) {
    *why = "'" + port + "' is not a port number (1-65535)";
    return "";
  }
  if (host == "localhost") host = "127.0.0.1";
  unsigned char buf[4];
  if (!host.empty() && host.front() == '[') {
    // The HTTP server under prometheus-cpp is built here without IPv6.
    *why = "IPv6 addresses are not served; give an IPv4 address or localhost";
    return "";
  }
  if (inet_pton(AF_INET, host.c_str(), buf) != 1) {
    *why = "'" + host + "' is not an IPv4 address or localhost";
    return "";
  }
  return host + ":" + std::to_string(p);
}

#if TAV_HAVE_METRICS

class MetricsEndpoint::Collector final : public prometheus::Collectable {
 public:
  void publish(const PlantState& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = s;
  }

  std::vector<prometheus::MetricFamily> Collect() const override {
    PlantState s;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      s = state_;
    }
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> out;
    auto family = [&](const char* name, const char* help, MetricType type) -> prometheus::MetricFamily& {
      out.push_back({name, help, type, {}});
      return out.back();
    };
    auto sample = [](prometheus::MetricFamily& f, double v, std::vector<prometheus::ClientMetric::Label> labels = {}) {
      prometheus::ClientMetric m;
      m.label = std::move(labels);
      if (f.type == MetricType::Counter)
        m.counter.value = v;
      else
        m.gauge.value = v;
      f.metric.push_back(std::move(m));
    };
    auto counter = [&](const char* name, const char* help, uint64_t v) {
      sample(family(name, help, MetricType::Counter), double(v));
    };
    auto gauge = [&](const char* name, const char* help, double v) {
      sample(family(name, help, MetricType::Gauge), v);
    };

    counter("tavmon_polls_total", "Status reports requested from the controller.", s.polls);
    counter("tavmon_poll_replies_complete_total", "Status requests answered with all 8 bytes.", s.complete);
    counter("tavmon_poll_replies_short_total", "Status requests answered with 1 to 7 bytes.", s.short_replies);
    counter("tavmon_poll_timeouts_total", "Status requests that no byte answered within the receive timeout.",
            s.timeouts);
    counter("tavmon_line_reopens_total", "Times the serial line came back after it had dropped.", s.reopens);
    gauge("tavmon_comms_up", "1 while the controller answers (the screen is not showing communications down).",
          s.comms_up ? 1 : 0);
    gauge("tavmon_activity_code", "The activity line's code (8: communications down).", s.activity);
    if (s.kw_shown)
      gauge("tavmon_unused_power_watts", "Power going to the ballast: the KW UNUSED average of the last 25 reports.",
            double(s.kw) * 1000.0);

    auto name_labels = [&](int i) {
      return std::vector<prometheus::ClientMetric::Label>{{"load", std::to_string(i + 1)}, {"name", s.names[i]}};
    };
    if (s.loads > 0) {
      auto& f = family("tavmon_load_size_watts", "Size of each managed load, as the controller lists it.",
                       MetricType::Gauge);
      for (int i = 0; i < s.loads; ++i) sample(f, s.watts[i], name_labels(i));
    }

    // The lamps, while the screen shows them.
    if (!s.comms_up || !s.have_report) return out;
    const uint8_t* r = s.report;
    auto& speed = family("tavmon_speed_lamp", "Speed lamps: 1 lit.", MetricType::Gauge);
    sample(speed, report::speed_lo(r), {{"lamp", "lo"}});
    sample(speed, report::speed_ok(r), {{"lamp", "ok"}});
    sample(speed, report::speed_hi(r), {{"lamp", "hi"}});
    gauge("tavmon_phase_lamp", "PHASE lamp: 1 lit.", report::phase_lamp(r));
    auto& mode = family("tavmon_throttle_mode", "Throttle mode: 1 for the mode in force (ADJ SPD or ADJ KW).",
                        MetricType::Gauge);
    sample(mode, report::adjust_speed(r), {{"mode", "speed"}});
    sample(mode, !report::adjust_speed(r), {{"mode", "kw"}});
    auto& thr = family("tavmon_throttle_lamp", "Throttle lamps DOWN and UP: 1 lit.", MetricType::Gauge);
    sample(thr, report::throttle_down(r), {{"lamp", "down"}});
    sample(thr, report::throttle_up(r), {{"lamp", "up"}});
    gauge("tavmon_overheat_alarm", "OVERHEAT lamp: 1 lit.", report::overheat(r));
    gauge("tavmon_overspeed_alarm", "OVERSPEED lamp: 1 lit.", report::overspeed(r));
    gauge("tavmon_ballast_level", "Ballast bar, 0 to 15.", report::ballast(r));
    gauge("tavmon_damping", "Damping figure, 0 to 51.", report::damping(r));
    gauge("tavmon_loads_on", "Managed loads switched on.", report::loads_on(r));
    if (s.loads > 0) {
      auto& f = family("tavmon_load_on", "Each managed load's lamp: 1 lit (switched on).", MetricType::Gauge);
      for (int i = 0; i < s.loads; ++i) sample(f, i < report::loads_on(r) ? 1 : 0, name_labels(i));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  PlantState state_;
};

MetricsEndpoint::MetricsEndpoint() : collector_(std::make_shared<Collector>()) {}
MetricsEndpoint::~MetricsEndpoint() = default;

bool MetricsEndpoint::start(const std::string& address, std::string* error) {
  // The server's threads take no signals: SIGINT, SIGTERM, SIGHUP and
  // SIGWINCH must reach the program's thread, to wake it from its wait.
  sigset_t all, old;
  sigfillset(&all);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  struct Restore {
    sigset_t* old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, old, nullptr); }
  } restore{&old};
  try {
    // One worker: a scrape a second needs no more, and it never competes
    // with the program's thread for a second core.
    exposer_ = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", "1"});
  } catch (const std::exception& e) {
    *error = "cannot serve metrics on " + address + ": " + e.what();
    return false;
  }
  exposer_->RegisterCollectable(collector_);
  return true;
}

int MetricsEndpoint::port() const {
  if (!exposer_) return 0;
  auto ports = exposer_->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

void MetricsEndpoint::publish(const PlantState& s) { collector_->publish(s); }

#else

}  // namespace host

namespace prometheus {
class Exposer {};
}  // namespace prometheus

namespace host {

class MetricsEndpoint::Collector {};

MetricsEndpoint::MetricsEndpoint() = default;
MetricsEndpoint::~MetricsEndpoint() = default;

bool MetricsEndpoint::start(const std::string& address, std::string* error) {
  *error = "cannot serve metrics on " + address +
           ": this tavmon was built without prometheus-cpp (install libprometheus-cpp-dev and build again)";
  return false;
}

int MetricsEndpoint::port() const { return 0; }

void MetricsEndpoint::publish(const PlantState&) {}

#endif

}  // namespace host
