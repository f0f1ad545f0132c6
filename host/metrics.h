#pragma once
// The plant's state for Prometheus: an HTTP endpoint (prometheus-cpp's)
// that serves /metrics and nothing else, and takes no input that could
// reach the controller. The program thread only publishes a copy of the
// state; a scrape builds its text from the latest copy on the server's
// own thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace prometheus {
class Exposer;
}

namespace host {

// What the records beside the screen know of the plant.
struct PlantState {
  bool have_report = false;  // a complete report has come
  uint8_t report[8] = {};    // the latest complete report
  bool comms_up = false;
  int activity = 0;
  bool kw_shown = false;  // the KW UNUSED figure is on the screen
  float kw = 0;
  int loads = 0;  // managed loads listed (0: none known)
  int16_t watts[15] = {};
  char names[15][3 * 28 + 1] = {};  // UTF-8, without the underscores of an unnamed row
  uint64_t polls = 0, complete = 0, short_replies = 0, timeouts = 0, reopens = 0;
};

// "PORT", ":PORT" or "HOST:PORT" as the listening address civetweb
// takes; the host is loopback unless given, and only an IPv4 address or
// localhost. Empty with *why filled in when it does not parse.
std::string metrics_listen_address(const std::string& arg, std::string* why);

class MetricsEndpoint {
 public:
  MetricsEndpoint();
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // Listens on `address` (as metrics_listen_address gives it). On failure
  // fills *error with one line for the operator and returns false.
  bool start(const std::string& address, std::string* error);
  // The port listened on (0 before start).
  int port() const;

  // Called on the program thread: copies `s`, no allocation.
  void publish(const PlantState& s);

  class Collector;

 private:
  std::shared_ptr<Collector> collector_;
  std::unique_ptr<prometheus::Exposer> exposer_;
};

}  // namespace host
