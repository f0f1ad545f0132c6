#pragma once
// What the kernel counts of this process, for tests that watch it grow.
#include <unistd.h>

#include <cstdio>

namespace support {

// Resident set size in kB.
inline long rss_kb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace support
