/*
 * Virtual waiting: time jumps forward and no descriptor is ever reported ready.
 */
#include "pc/clock.h"

namespace pc {

int VirtualClock::wait(int64_t deadline, pollfd* fds, int nfds) {
  for (int i = 0; i < nfds; ++i) fds[i].revents = 0;
  // Compared by subtraction, since deadline + oversleep could overflow near kNever.
  if (deadline != kNever) advance_to(deadline > kNever - oversleep ? kNever : deadline + oversleep);
  return 0;
}

}  // namespace pc
