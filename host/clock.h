#pragma once
// The real clock: Linux's monotonic and calendar clocks, waits in ppoll.
#include "pc/clock.h"

namespace host {

class RealClock final : public pc::Clock {
 public:
  // Wake-ups come within microseconds of their deadline (the kernel's
  // default slack of 50 us would add up over a reply's bytes).
  RealClock();
  int64_t now() const override;
  int64_t wall_seconds() const override;
  int64_t wall_ns() const override;
  int wait(int64_t deadline, pollfd* fds, int nfds) override;
};

}  // namespace host
