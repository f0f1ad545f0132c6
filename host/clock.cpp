#include "host/clock.h"

#include <sys/prctl.h>

#include <cerrno>
#include <ctime>

namespace host {

RealClock::RealClock() { prctl(PR_SET_TIMERSLACK, 1000UL); }

int64_t RealClock::now() const {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t RealClock::wall_seconds() const { return int64_t(::time(nullptr)); }

int64_t RealClock::wall_ns() const {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int RealClock::wait(int64_t deadline, pollfd* fds, int nfds) {
  int64_t left = deadline == pc::kNever ? -1 : deadline - now();
  timespec ts{};
  timespec* tsp = nullptr;
  if (left >= 0) {
    ts.tv_sec = left / 1000000000;
    ts.tv_nsec = left % 1000000000;
    tsp = &ts;
  } else if (deadline != pc::kNever) {
    tsp = &ts;  // already due: just look at the fds
  }
  int r = ppoll(fds, nfds_t(nfds), tsp, nullptr);
  if (r < 0) return errno == EINTR ? -1 : 0;
  return r;
}

}  // namespace host
