#pragma once
// The calling thread's CPU time from the scheduler's own account (finer
// than getrusage's, which can be off by a tick).
#include <cstdint>
#include <cstdio>

namespace bench {

inline int64_t thread_cpu_ns() {
  long long ns = 0;
  if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
    if (std::fscanf(f, "%lld", &ns) != 1) ns = 0;
    std::fclose(f);
  }
  return ns;
}

}  // namespace bench
