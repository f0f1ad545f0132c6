// Linked into every test binary: serial devices the tests open (and the
// programs they start) take their UUCP locks in the build's own folder,
// never in the machine's /run/lock.
#include <sys/stat.h>

#include <cstdlib>

namespace {

const bool kLocksInTheBuild = [] {
  mkdir(TAV_BINARY_DIR "/test-locks", 0755);
  setenv("TAVMON_LOCK_DIR", TAV_BINARY_DIR "/test-locks", 0);
  return true;
}();

}  // namespace
