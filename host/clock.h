#pragma once
// The real clock: Linux's monotonic and calendar clocks; waits in epoll,
// or in ppoll where epoll cannot be had.
#include <sys/epoll.h>

#include "pc/clock.h"

namespace host {

// Closes a descriptor a RealClock may be watching. The clock then looks
// again at every number it watches before its next wait: a number closed
// may come back naming another file.
void close_watched(int fd);

class RealClock final : public pc::Clock {
 public:
  // Wake-ups come within microseconds of their deadline (the kernel's
  // default slack of 50 us would add up over a reply's bytes).
  RealClock();
  ~RealClock() override;
  RealClock(const RealClock&) = delete;
  RealClock& operator=(const RealClock&) = delete;
  int64_t now() const override;
  int64_t wall_seconds() const override;
  int64_t wall_ns() const override;
  int wait(int64_t deadline, pollfd* fds, int nfds) override;

 private:
  static constexpr int kMaxWatched = 32;
  struct Watched {
    int fd;
    short events;
  };
  int wait_epoll(int64_t now, const timespec* timeout, pollfd* fds, int nfds);
  bool bring_in_line(int64_t now, pollfd* fds, int nfds, int* ready);
  int ep_ = -1;
  uint64_t closes_seen_ = ~uint64_t(0);
  int64_t looked_at_ = 0;  // when every watched number was last looked at
  Watched watched_[kMaxWatched];
  int nwatched_ = 0;
  epoll_event got_[kMaxWatched];
};

}  // namespace host
