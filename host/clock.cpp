#include "host/clock.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace host {

namespace {
std::atomic<uint64_t> g_closes{0};
// A number reused without close_watched() is seen within this.
constexpr int64_t kLookAgainNs = 50000000;
}  // namespace

void close_watched(int fd) {
  ::close(fd);
  g_closes.fetch_add(1, std::memory_order_relaxed);
}

// epoll keeps what it watches from one wait to the next; ppoll looks at
// every descriptor's driver again each time, which for a tty is several
// microseconds a wait.
RealClock::RealClock() : ep_(epoll_create1(EPOLL_CLOEXEC)) { prctl(PR_SET_TIMERSLACK, 1000UL); }

RealClock::~RealClock() {
  if (ep_ >= 0) ::close(ep_);
}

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
  const int64_t t = now();
  int64_t left = deadline == pc::kNever ? -1 : deadline - t;
  timespec ts{};
  timespec* tsp = nullptr;
  if (left >= 0) {
    ts.tv_sec = left / 1000000000;
    ts.tv_nsec = left % 1000000000;
    tsp = &ts;
  } else if (deadline != pc::kNever) {
    tsp = &ts;  // already due: just look at the fds
  }
  if (ep_ >= 0 && nfds <= kMaxWatched) {
    const int r = wait_epoll(t, tsp, fds, nfds);
    if (r != -2) return r;
    ::close(ep_);  // no epoll_pwait2 in this kernel: ppoll from now on
    ep_ = -1;
  }
  int r = ppoll(fds, nfds_t(nfds), tsp, nullptr);
  if (r < 0) return errno == EINTR ? -1 : 0;
  return r;
}

// Makes the epoll set what `fds` asks for, each descriptor once with all
// the events asked of it. A number may have been closed and reused for
// another file since the last wait, and epoll dropped the old file when it
// closed: after a close_watched(), and at least every kLookAgainNs, every
// number is added again, which for one still watched is a cheap "already
// there". Descriptors epoll cannot watch are answered at once, as poll
// would: a closed one with POLLNVAL, a regular file as always ready.
// Returns whether any was.
bool RealClock::bring_in_line(int64_t now, pollfd* fds, int nfds, int* ready) {
  const uint64_t closes = g_closes.load(std::memory_order_relaxed);
  const bool look_again = closes != closes_seen_ || now - looked_at_ >= kLookAgainNs;
  if (look_again) {
    closes_seen_ = closes;
    looked_at_ = now;
  }
  Watched want[kMaxWatched];
  int nwant = 0;
  for (int i = 0; i < nfds; ++i) {
    fds[i].revents = 0;
    if (fds[i].fd < 0) continue;
    int j = 0;
    while (j < nwant && want[j].fd != fds[i].fd) ++j;
    if (j == nwant) want[nwant++] = Watched{fds[i].fd, 0};
    want[j].events = short(want[j].events | fds[i].events);
  }
  // Numbers no longer asked for go first, so that what is asked of a
  // reused number is not taken for the old file's.
  for (int k = 0; k < nwatched_;) {
    int j = 0;
    while (j < nwant && want[j].fd != watched_[k].fd) ++j;
    if (j < nwant) {
      ++k;
      continue;
    }
    epoll_ctl(ep_, EPOLL_CTL_DEL, watched_[k].fd, nullptr);  // fails once closed: nothing left to drop
    watched_[k] = watched_[--nwatched_];
  }
  bool at_once = false;
  for (int j = 0; j < nwant; ++j) {
    epoll_event ev{};
    ev.events = uint32_t(uint16_t(want[j].events));  // poll's bits are epoll's
    ev.data.fd = want[j].fd;
    int k = 0;
    while (k < nwatched_ && watched_[k].fd != want[j].fd) ++k;
    if (!look_again && k < nwatched_ && watched_[k].events == want[j].events) continue;
    int r = epoll_ctl(ep_, EPOLL_CTL_ADD, want[j].fd, &ev);
    if (r != 0 && errno == EEXIST && (k == nwatched_ || watched_[k].events != want[j].events))
      r = epoll_ctl(ep_, EPOLL_CTL_MOD, want[j].fd, &ev);
    else if (r != 0 && errno == EEXIST)
      r = 0;
    if (r == 0) {
      if (k == nwatched_) ++nwatched_;
      watched_[k] = want[j];
      continue;
    }
    const short ready_now = errno == EPERM ? short(want[j].events & (POLLIN | POLLOUT)) : short(POLLNVAL);
    for (int i = 0; i < nfds; ++i)
      if (fds[i].fd == want[j].fd) fds[i].revents = short(ready_now & (fds[i].events | POLLNVAL));
    if (k < nwatched_) watched_[k] = watched_[--nwatched_];
    at_once = true;
  }
  *ready = 0;
  for (int i = 0; i < nfds; ++i) *ready += fds[i].revents != 0;
  return at_once;
}

// -1: a signal came; -2: epoll_pwait2 is not there.
int RealClock::wait_epoll(int64_t now, const timespec* timeout, pollfd* fds, int nfds) {
  int ready = 0;
  const timespec zero{};
  if (bring_in_line(now, fds, nfds, &ready)) timeout = &zero;
  const int n = epoll_pwait2(ep_, got_, kMaxWatched, timeout, nullptr);
  if (n < 0) {
    if (errno == ENOSYS) return -2;
    return errno == EINTR ? -1 : ready;
  }
  for (int e = 0; e < n; ++e) {
    const short rev = short(got_[e].events);
    for (int i = 0; i < nfds; ++i)
      if (fds[i].fd == got_[e].data.fd) {
        const short before = fds[i].revents;
        fds[i].revents = short(before | (rev & (fds[i].events | POLLERR | POLLHUP)));
        ready += before == 0 && fds[i].revents != 0;
      }
  }
  return ready;
}

}  // namespace host
