#pragma once
// The records kept beside the screen: what the program hands out through
// pc/plant.h becomes the metrics endpoint's state and the trend log's
// lines. The program's calls only note what changed; the publishing and
// the writing wait for the machine's next wait (before_wait), when the
// next request is already on the wire.
#include <memory>
#include <string>

#include "host/metrics.h"
#include "host/trend_log.h"
#include "pc/machine.h"
#include "pc/plant.h"

namespace host {

class SerialPorts;

class PlantRecord final : public pc::PlantRecorder, public pc::EventSource {
 public:
  static constexpr int64_t kQuietLineNs = 60LL * 1000000000;    // a line at least this often
  static constexpr int64_t kRotationCheckNs = 10LL * 1000000000;  // looks for a moved log this often

  // `ports` (may be null) are watched for lines coming back.
  PlantRecord(pc::Machine& m, SerialPorts* ports);
  ~PlantRecord() override;
  PlantRecord(const PlantRecord&) = delete;
  PlantRecord& operator=(const PlantRecord&) = delete;

  // Each fills *error with one line for the operator on failure.
  bool start_metrics(const std::string& address, std::string* error);
  bool open_log(const std::string& path, std::string* error);
  int metrics_port() const { return metrics_ ? metrics_->port() : 0; }

  // Writes what is pending now (also done at every wait and at the end).
  void flush();

  // pc::PlantRecorder, on the program thread.
  void status(const unsigned char* report, int number, int activity) override;
  void kw(float kw) override;
  void loads(int count, const int16_t* watts, const unsigned char* names, int stride) override;

  // pc::EventSource
  void service(int64_t, short) override {}
  void before_wait() override;

 private:
  enum class Link { Unknown, Up, Down };
  void line(const char* event, const char* note = "");

  pc::Machine& m_;
  SerialPorts* ports_;
  std::unique_ptr<MetricsEndpoint> metrics_;
  TrendLog log_;
  PlantState st_;
  bool dirty_ = true;

  // The log's memory: what its last report line said.
  Link link_ = Link::Unknown;
  uint8_t logged_[8] = {};
  int logged_activity_ = -1;
  bool logged_kw_shown_ = false;
  float logged_kw_ = 0;
  bool alarm_[2] = {};  // overheat, overspeed as last logged
  int64_t last_line_ = 0;
  int64_t next_rotation_check_ = 0;

  TrendEntry pending_[16];
  size_t npending_ = 0;

  bool line_up_[3] = {}, line_seen_up_[3] = {};
};

}  // namespace host
