#pragma once
// The trend log: a CSV file to which each line is appended whole, in one
// write to a descriptor opened with O_APPEND, so that a crash or a kill
// leaves every earlier line intact. A new (or emptied) file gets the
// header first. When logrotate (or anyone) moves or removes the file, the
// next check_rotation() opens the name again; one emptied in place gets
// the header again.
#include <cstdint>
#include <string>

namespace host {

// One line's content.
struct TrendEntry {
  int64_t wall_ns = 0;
  const char* event = "";  // report, unchanged, alarm, comms_lost, comms_back, down
  char note[24] = {};      // alarms: "overheat on" and the like; a loss: what came
  bool comms = false;
  int activity = 0;
  bool have_report = false;
  uint8_t report[8] = {};
  bool kw_shown = false;
  float kw = 0;
};

class TrendLog {
 public:
  static const char kHeader[];

  TrendLog() = default;
  ~TrendLog();
  TrendLog(const TrendLog&) = delete;
  TrendLog& operator=(const TrendLog&) = delete;

  // Opens (or creates) `path` for appending; on failure fills *error with
  // one line for the operator and returns false.
  bool open(const std::string& path, std::string* error);
  void close();
  bool is_open() const { return fd_ >= 0; }

  // Appends one line. No allocation.
  void write(const TrendEntry& e);
  // Opens the name again if it no longer names the file being written,
  // or starts an emptied file with the header. Returns true when it did.
  bool check_rotation();

  // The line for `e`, without the newline, into buf; returns its length.
  static size_t format(const TrendEntry& e, char* buf, size_t size);

 private:
  bool open_fd(std::string* error);
  std::string path_;
  int fd_ = -1;
};

}  // namespace host
