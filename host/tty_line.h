#pragma once
// A real serial port (or a pty standing in for one). Opened non-blocking
// and exclusively, raw, CLOCAL, no flow control; the UART's format goes
// onto it with termios and its DTR/RTS follow the UART's MCR. What the
// device had when it was opened is put back at close (after the output
// has left, for a bounded time), when the line drops, and from the
// fatal-signal handler; its exclusive mode goes with it.
//
// A terminal in use (some session's controlling terminal, an active system
// console) is never taken, at start or on a reopen. A line named by a
// pty's number (/dev/pts/N) is not reopened once it dropped: the number
// goes to the next pty anyone opens.
#include <termios.h>

#include "host/serial_line.h"

namespace host {

class TtyLine final : public DescriptorLine {
 public:
  // Reopen attempts after a drop. While the device is not there (or not
  // ours yet: udev sets its group just after the node appears) the open
  // itself fails, cheaply, so a replugged adapter is asked for often; one
  // that opens but is refused (in use, a session's terminal) is checked
  // through /proc, so only every second.
  static constexpr int64_t kQuickRetryNs = 250000000;
  static constexpr int64_t kRetryNs = 1000000000;
  // How long close() waits for the output to leave: this plus the time of
  // what is queued, at most kDrainMaxNs.
  static constexpr int64_t kDrainNs = 500000000;
  static constexpr int64_t kDrainMaxNs = 2000000000;

  using Drain = int (*)(int fd);
  // `drain` waits for the output to leave; tests give a device of their own.
  TtyLine(std::string path, int com, Drain drain = ::tcdrain);
  ~TtyLine() override;
  TtyLine(const TtyLine&) = delete;
  TtyLine& operator=(const TtyLine&) = delete;

  bool open(int64_t now, std::string* error) override;
  void close() override;
  void set_format(const pc::LineFormat& f) override;
  void set_modem(bool dtr, bool rts) override;
  uint8_t modem_inputs() override;
  void send(uint8_t byte, int64_t now, int64_t done) override;
  int64_t next_deadline() override;
  pollfd poll_request() override;
  void service(int64_t now, short revents) override;
  bool is_up() const override { return fd_ >= 0; }
  std::string describe() const override { return path_; }

  // The standard speed nearest to a bit rate (B1200 for 1200).
  static speed_t nearest_speed(uint32_t bits_per_second);
  // `base` with the format's speed, word length, stop bits and parity.
  static termios with_format(termios base, const pc::LineFormat& f);
  // Runs `drain` (tcdrain) on fd for at most limit_ns; true if it returned
  // by then. One that does not return is left to finish on its own.
  static bool drained_within(int fd, int64_t limit_ns, Drain drain = ::tcdrain);
  // Whether the tty NAME ("ttyS0", "tty3") is one of the consoles listed
  // in `active` (the text of /sys/class/tty/console/active).
  static bool is_active_console(const std::string& name, const std::string& active);

 private:
  // What the emergency restore needs, kept where a signal handler can read it.
  struct Saved {
    int fd = -1;
    termios tio{};
    int modem = 0;
    bool has_modem = false;
  };
  static void emergency_restore(void* saved);
  // Puts the saved state back; 0 or the errno of what failed.
  static int put_back(const Saved& s);

  // *open_failed: the open() call itself failed (nothing else was tried).
  bool open_device(std::string* error, bool* open_failed = nullptr);
  // Why the open tty must not be taken ("" when it may be).
  std::string refusal(int fd) const;
  int restore_and_close();
  void drop(int64_t now);
  bool apply();  // next_ onto the device, read back into current_
  void push_modem();
  std::string open_error(int err) const;
  std::string in_use_error() const;

  std::string path_;
  int com_;
  Drain drain_;
  int fd_ = -1;
  bool opened_once_ = false;
  bool numbered_pty_ = false;  // named /dev/pts/N itself: never reopened
  bool closed_ = false;
  int64_t retry_at_ = pc::kNever;
  int64_t last_now_ = 0;  // for a drop noticed where no time is given

  termios original_{};  // as found at open: put back at close
  termios current_{};   // as read back after the last apply
  termios next_{};      // being prepared
  Saved saved_;
  int emergency_slot_ = -1;

  bool have_format_ = false;
  pc::LineFormat format_{};
  bool have_modem_ = false;
  bool dtr_ = false, rts_ = false;
};

}  // namespace host
