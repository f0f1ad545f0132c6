// The real clock's wait must say what poll would, whatever happened to a
// descriptor between two waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "host/clock.h"

namespace {

constexpr int64_t kMs = 1000000;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      r = p[0];
      w = p[1];
    }
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
};

// Waits at most 200 ms on the one descriptor.
short wait_on(host::RealClock& c, int fd, short events, int* ready = nullptr) {
  pollfd p{fd, events, 0};
  const int r = c.wait(c.now() + 200 * kMs, &p, 1);
  if (ready) *ready = r;
  return p.revents;
}

TEST(RealClock, AReusedDescriptorNumberIsWatchedAsItsNewFile) {
  host::RealClock clock;
  Pipe a;
  ASSERT_GE(a.r, 0);
  pollfd first{a.r, POLLIN, 0};
  EXPECT_EQ(clock.wait(clock.now() + 5 * kMs, &first, 1), 0);  // watched, nothing there
  // Closed and made again under the same number, without a wait between:
  // seen at the very next wait, however soon.
  const int n = a.r;
  host::close_watched(a.r);
  a.r = -1;
  Pipe b;
  if (b.r != n) {  // the lowest free number: it usually is already
    ASSERT_EQ(dup3(b.r, n, O_CLOEXEC), n);
  }
  ASSERT_EQ(write(b.w, "x", 1), 1);
  const int64_t t0 = clock.now();
  int ready = 0;
  EXPECT_EQ(wait_on(clock, n, POLLIN, &ready), POLLIN);
  EXPECT_EQ(ready, 1);
  EXPECT_LT(clock.now() - t0, 100 * kMs);
  // The number made to name another file behind the clock's back: seen
  // within two of the machine's tick-long waits.
  EXPECT_EQ(wait_on(clock, n, POLLIN), POLLIN);
  char byte;
  ASSERT_EQ(read(n, &byte, 1), 1);
  Pipe c;
  ASSERT_EQ(dup3(c.r, n, O_CLOEXEC), n);
  ASSERT_EQ(write(c.w, "y", 1), 1);
  const int64_t t1 = clock.now();
  short got = 0;
  while (got == 0 && clock.now() - t1 < 500 * kMs) {
    pollfd p{n, POLLIN, 0};
    clock.wait(clock.now() + 55 * kMs, &p, 1);
    got = p.revents;
  }
  EXPECT_EQ(got, POLLIN);
  EXPECT_LT(clock.now() - t1, 120 * kMs);
  if (b.r != n) close(n);
}

TEST(RealClock, AnswersAsPollWouldForWhatEpollCannotWatch) {
  host::RealClock clock;
  // A regular file is always ready.
  char path[] = "/tmp/tavmon-clock-XXXXXX";
  const int f = mkstemp(path);
  ASSERT_GE(f, 0);
  unlink(path);
  EXPECT_EQ(wait_on(clock, f, POLLIN | POLLOUT), POLLIN | POLLOUT);
  EXPECT_EQ(wait_on(clock, f, POLLOUT), POLLOUT);
  close(f);
  // A closed one: POLLNVAL at once.
  int ready = 0;
  const int64_t t0 = clock.now();
  EXPECT_EQ(wait_on(clock, f, POLLIN, &ready), POLLNVAL);
  EXPECT_EQ(ready, 1);
  EXPECT_LT(clock.now() - t0, 100 * kMs);
}

TEST(RealClock, OneDescriptorAskedTwiceGetsWhatEachAskedFor) {
  host::RealClock clock;
  Pipe p;
  pollfd fds[3] = {{p.w, POLLOUT, 0}, {p.w, POLLIN, 0}, {-1, POLLIN, 0}};
  EXPECT_EQ(clock.wait(clock.now() + 200 * kMs, fds, 3), 1);
  EXPECT_EQ(fds[0].revents, POLLOUT);
  EXPECT_EQ(fds[1].revents, 0);
  EXPECT_EQ(fds[2].revents, 0);
  // A read end whose writer has gone says so.
  pollfd r{p.r, POLLIN, 0};
  EXPECT_EQ(clock.wait(clock.now() + 50 * kMs, &r, 1), 0);
  close(p.w);
  p.w = -1;
  EXPECT_EQ(clock.wait(clock.now() + 200 * kMs, &r, 1), 1);
  EXPECT_EQ(r.revents, POLLHUP);
}

TEST(RealClock, WaitsUntilTheDeadlineWhenNothingComes) {
  host::RealClock clock;
  Pipe p;
  pollfd r{p.r, POLLIN, 0};
  const int64_t t0 = clock.now();
  EXPECT_EQ(clock.wait(t0 + 30 * kMs, &r, 1), 0);
  const int64_t took = clock.now() - t0;
  EXPECT_GE(took, 30 * kMs);
  EXPECT_LT(took, 30 * kMs + 60 * kMs);  // room for a loaded machine; a missed deadline is far later
  EXPECT_EQ(clock.wait(t0, nullptr, 0), 0);  // already due
}

}  // namespace
