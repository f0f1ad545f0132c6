#include "host/trend_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/plant_report.h"

namespace host {

const char TrendLog::kHeader[] =
    "time,event,note,comms,activity,port_a,port_b,tstout,alarms,spi_hi,spi_lo,ad1,ad3,"
    "throttle,throttle_mode,speed,phase_lamp,overheat,overspeed,ballast,damping,loads_on,kw_unused\n";

TrendLog::~TrendLog() { close(); }

bool TrendLog::open(const std::string& path, std::string* error) {
  path_ = path;
  return open_fd(error);
}

bool TrendLog::open_fd(std::string* error) {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    if (error) *error = "cannot open the log " + path_ + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (error) *error = "the log " + path_ + " is not a regular file";
    return false;
  }
  close();
  fd_ = fd;
  if (st.st_size == 0) {
    if (::write(fd_, kHeader, sizeof kHeader - 1) < 0) {
      // A full disk: the lines that follow fail alike; nothing to do here.
    }
  }
  return true;
}

void TrendLog::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TrendLog::check_rotation() {
  if (path_.empty()) return false;
  struct stat by_name, open_file;
  if (fd_ >= 0 && fstat(fd_, &open_file) == 0 && stat(path_.c_str(), &by_name) == 0 &&
      by_name.st_dev == open_file.st_dev && by_name.st_ino == open_file.st_ino) {
    // Emptied in place (logrotate's copytruncate): the header again.
    if (open_file.st_size == 0) {
      while (::write(fd_, kHeader, sizeof kHeader - 1) < 0 && errno == EINTR) {
      }
      return true;
    }
    return false;
  }
  // Moved or removed: a failed open keeps the old file until the next check.
  return open_fd(nullptr);
}

namespace {

// Appends printf output to buf at *n, never past size.
__attribute__((format(printf, 4, 5))) void add(char* buf, size_t size, size_t* n, const char* fmt, ...) {
  if (*n >= size) return;
  va_list ap;
  va_start(ap, fmt);
  const int w = std::vsnprintf(buf + *n, size - *n, fmt, ap);
  va_end(ap);
  if (w > 0) *n = std::min(size - 1, *n + size_t(w));
}

}  // namespace

size_t TrendLog::format(const TrendEntry& e, char* buf, size_t size) {
  size_t n = 0;
  const time_t secs = time_t(e.wall_ns / 1000000000);
  const int ms = int(e.wall_ns % 1000000000 / 1000000);
  struct tm tm;
  localtime_r(&secs, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff / 60;
  add(buf, size, &n, "%s.%03d%c%02ld:%02ld,%s,%s,%d,%d", when, ms, off < 0 ? '-' : '+', (off < 0 ? -off : off) / 60,
      (off < 0 ? -off : off) % 60, e.event, e.note, e.comms ? 1 : 0, e.activity);
  if (e.have_report) {
    const uint8_t* r = e.report;
    for (int k = 0; k < 8; ++k) add(buf, size, &n, ",0x%02X", r[k]);
    const char* throttle = report::throttle_down(r) ? "down" : report::throttle_up(r) ? "up" : "none";
    const char* speed = report::speed_ok(r)   ? "ok"
                        : report::speed_lo(r) ? (report::speed_hi(r) ? "lo+hi" : "lo")
                                              : "hi";
    add(buf, size, &n, ",%s,%s,%s,%d,%d,%d,%d,%d,%d", throttle, report::adjust_speed(r) ? "speed" : "kw", speed,
        report::phase_lamp(r), report::overheat(r), report::overspeed(r), report::ballast(r), report::damping(r),
        report::loads_on(r));
  } else {
    add(buf, size, &n, ",,,,,,,,,,,,,,,,,");
  }
  if (e.kw_shown)
    add(buf, size, &n, ",%.1f", double(e.kw));
  else
    add(buf, size, &n, ",");
  return n;
}

void TrendLog::write(const TrendEntry& e) {
  if (fd_ < 0) return;
  // Emptied in place since the last line (logrotate's copytruncate):
  // the header first again.
  struct stat st;
  if (fstat(fd_, &st) == 0 && st.st_size == 0) {
    while (::write(fd_, kHeader, sizeof kHeader - 1) < 0 && errno == EINTR) {
    }
  }
  char line[512];
  size_t n = format(e, line, sizeof line - 1);
  line[n++] = '\n';
  // One write per line: with O_APPEND the line lands whole at the end.
  while (::write(fd_, line, n) < 0 && errno == EINTR) {
  }
}

}  // namespace host
