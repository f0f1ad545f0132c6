#include "host/plant_record.h"

#include <cstdio>
#include <cstring>

#include "host/plant_report.h"
#include "host/serial_ports.h"
#include "pc/cp437.h"

namespace host {

PlantRecord::PlantRecord(pc::Machine& m, SerialPorts* ports) : m_(m), ports_(ports) {
  m_.plant_recorder = this;
  m_.add_source(this);
}

PlantRecord::~PlantRecord() {
  flush();
  m_.remove_source(this);
  if (m_.plant_recorder == this) m_.plant_recorder = nullptr;
}

bool PlantRecord::start_metrics(const std::string& address, std::string* error) {
  metrics_ = std::make_unique<MetricsEndpoint>();
  if (!metrics_->start(address, error)) {
    metrics_.reset();
    return false;
  }
  metrics_->publish(st_);
  return true;
}

bool PlantRecord::open_log(const std::string& path, std::string* error) {
  if (!log_.open(path, error)) return false;
  next_rotation_check_ = m_.now() + kRotationCheckNs;
  return true;
}

void PlantRecord::status(const unsigned char* report, int number, int activity) {
  ++st_.polls;
  if (number >= 8)
    ++st_.complete;
  else if (number > 0)
    ++st_.short_replies;
  else
    ++st_.timeouts;
  const bool up = activity != 8;
  if (up && number >= 8) {
    std::memcpy(st_.report, report, 8);
    st_.have_report = true;
  }
  st_.comms_up = up;
  st_.activity = activity;
  dirty_ = true;
  if (!log_.is_open()) return;

  const Link before = link_;
  if (!up) {
    link_ = Link::Down;
    if (before == Link::Down) return;
    char note[24];
    if (number == 0)
      std::snprintf(note, sizeof note, "no reply");
    else
      std::snprintf(note, sizeof note, "%d of 8 bytes", number);
    line("comms_lost", note);
    return;
  }
  if (!st_.have_report) return;
  link_ = Link::Up;
  const bool changed = before != Link::Up || std::memcmp(logged_, st_.report, 8) != 0 ||
                       logged_activity_ != activity || logged_kw_shown_ != st_.kw_shown ||
                       (st_.kw_shown && logged_kw_ != st_.kw);
  if (changed) line(before == Link::Down ? "comms_back" : "report");
  const bool alarm[2] = {report::overheat(st_.report), report::overspeed(st_.report)};
  const char* names[2] = {"overheat", "overspeed"};
  for (int i = 0; i < 2; ++i) {
    if (alarm[i] == alarm_[i]) continue;
    alarm_[i] = alarm[i];
    char note[24];
    std::snprintf(note, sizeof note, "%s %s", names[i], alarm[i] ? "on" : "off");
    line("alarm", note);
  }
}

void PlantRecord::kw(float kw) {
  st_.kw_shown = kw >= 0;
  st_.kw = st_.kw_shown ? kw : 0;
  dirty_ = true;
}

void PlantRecord::loads(int count, const int16_t* watts, const unsigned char* names, int stride) {
  st_.loads = count < 0 ? 0 : count > 15 ? 15 : count;
  for (int i = 0; i < 15; ++i) {
    st_.watts[i] = i < st_.loads ? watts[i] : 0;
    // A row is the number (2), three blanks and the 28 cells of the name.
    const unsigned char* row = names + size_t(i) * size_t(stride);
    int first = 5, last = stride < 33 ? stride : 33;
    while (first < last && row[first] == ' ') ++first;
    for (int j = first; j < last; ++j)
      if (row[j] == 0) last = j;
    while (last > first && (row[last - 1] == '_' || row[last - 1] == ' ')) --last;
    char* out = st_.names[i];
    size_t o = 0;
    for (int j = first; j < last; ++j) {
      const char32_t c = pc::cp437::to_unicode(row[j]);
      if (c < 0x80) {
        out[o++] = char(c);
      } else if (c < 0x800) {
        out[o++] = char(0xC0 | (c >> 6));
        out[o++] = char(0x80 | (c & 0x3F));
      } else {
        out[o++] = char(0xE0 | (c >> 12));
        out[o++] = char(0x80 | ((c >> 6) & 0x3F));
        out[o++] = char(0x80 | (c & 0x3F));
      }
    }
    out[o] = 0;
  }
  dirty_ = true;
}

void PlantRecord::line(const char* event, const char* note) {
  if (npending_ == sizeof pending_ / sizeof pending_[0]) flush();
  TrendEntry& e = pending_[npending_++];
  e.wall_ns = m_.clock().wall_ns();
  e.event = event;
  std::snprintf(e.note, sizeof e.note, "%s", note);
  e.comms = st_.comms_up;
  e.activity = st_.activity;
  e.have_report = st_.comms_up && st_.have_report;
  std::memcpy(e.report, st_.report, 8);
  e.kw_shown = st_.kw_shown;
  e.kw = st_.kw;
  if (e.have_report) std::memcpy(logged_, st_.report, 8);
  logged_activity_ = st_.activity;
  logged_kw_shown_ = st_.kw_shown;
  logged_kw_ = st_.kw;
  last_line_ = m_.now();
}

void PlantRecord::flush() {
  for (size_t i = 0; i < npending_; ++i) log_.write(pending_[i]);
  npending_ = 0;
}

void PlantRecord::before_wait() {
  if (ports_) {
    for (int i = 0; i < 3; ++i) {
      pc::SerialLine* l = ports_->line(i + 1);
      const bool up = l && l->is_up();
      if (up && !line_up_[i] && line_seen_up_[i]) {
        ++st_.reopens;
        dirty_ = true;
      }
      if (up) line_seen_up_[i] = true;
      line_up_[i] = up;
    }
  }
  if (metrics_ && dirty_) {
    metrics_->publish(st_);
    dirty_ = false;
  }
  if (!log_.is_open()) return;
  const int64_t now = m_.now();
  if (link_ != Link::Unknown && now - last_line_ >= kQuietLineNs)
    line(link_ == Link::Up ? "unchanged" : "down");
  flush();
  if (now >= next_rotation_check_) {
    next_rotation_check_ = now + kRotationCheckNs;
    // A new file starts with the state as it stands, at the next wait.
    if (log_.check_rotation()) last_line_ = now - kQuietLineNs;
  }
}

}  // namespace host
