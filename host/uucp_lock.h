#pragma once
// UUCP lock files, the way serial programs on Linux share a port:
// LCK..NAME in the lock folder, holding the owner's pid in ASCII ("%10d\n"),
// NAME being the device's path after /dev/ with '/' made '_'. A lock of a
// live process keeps us out; one whose process is gone is removed; ours is
// held while the port is ours and removed at the end. A folder we cannot
// write means no lock of our own (others' are still honoured).
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "pc/serial_line.h"

namespace host {

class UucpLock {
 public:
  // TAVMON_LOCK_DIR when set, else /run/lock and /var/lock (one if they
  // are the same folder). Only existing folders.
  static std::vector<std::string> folders();
  // "ttyUSB0" for /dev/ttyUSB0, "pts_5" for /dev/pts/5, "serial_by-id_x"
  // for /dev/serial/by-id/x.
  static std::string lock_name(const std::string& device);
  // "ser2net, pid 1234" ("pid 1234" when the name cannot be read).
  static std::string describe_process(long pid);

  UucpLock() = default;
  ~UucpLock() { release(); }
  UucpLock(const UucpLock&) = delete;
  UucpLock& operator=(const UucpLock&) = delete;

  // Takes the lock of `device` (checked under the name given and under
  // the device it resolves to; ours under the latter). False when a live
  // process other than this one holds it: its pid and the lock file.
  bool acquire(const std::string& device, long* holder, std::string* file);
  // The same for a lock that names no device (a serial server's address):
  // LCK..NAME, checked and held as a device's.
  bool acquire_name(const std::string& name, long* holder, std::string* file);
  // Removes our lock file, if it is still ours.
  void release();
  // Our lock file, "" when none is held.
  const std::string& held() const { return path_; }

 private:
  bool acquire_names(const std::vector<std::string>& names, long* holder, std::string* file);

  std::string path_;
};

// A tty line that takes the device's UUCP lock before it opens and holds
// it while the device is open. A drop gives it up; each reopen takes it
// again first, and a reopen that finds another live holder waits a second.
std::unique_ptr<pc::SerialLine> with_uucp_lock(std::unique_ptr<pc::SerialLine> tty, const std::string& device, int com);

// "tcp_127.0.0.1_7000", "tcp_[::1]_7000": the lock of a serial server's
// port at one of its addresses, whichever wiring (tcp:, rfc2217:) reaches it.
std::string server_lock_name(const sockaddr* addr, socklen_t len);

// A line to a serial server that holds the lock of each address HOST
// resolves to, with PORT, from its open to its close: through the server's
// restarts too, so that a second program cannot slip in meanwhile. Only
// programs on this machine are kept out.
std::unique_ptr<pc::SerialLine> with_server_lock(std::unique_ptr<pc::SerialLine> line, const std::string& host,
                                             const std::string& port, int com);

}  // namespace host
