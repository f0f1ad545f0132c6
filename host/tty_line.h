#pragma once
// A real serial port (or a pty standing in for one). Opened non-blocking
// and exclusively, raw, CLOCAL, no flow control; the UART's format goes
// onto it with termios and its DTR/RTS follow the UART's MCR. What the
// device had when it was opened is put back at close, when the line drops,
// and from the fatal-signal handler.
#include <termios.h>

#include "host/serial_line.h"

namespace host {

class TtyLine final : public SerialLine {
 public:
  static constexpr int64_t kRetryNs = 1000000000;  // reopen attempts after a drop

  TtyLine(std::string path, int com);
  ~TtyLine() override;
  TtyLine(const TtyLine&) = delete;
  TtyLine& operator=(const TtyLine&) = delete;

  bool open(int64_t now, std::string* error) override;
  void close() override;
  void set_format(const LineFormat& f) override;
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
  static termios with_format(termios base, const LineFormat& f);

 private:
  // What the emergency restore needs, kept where a signal handler can read it.
  struct Saved {
    int fd = -1;
    termios tio{};
    int modem = 0;
    bool has_modem = false;
  };
  static void emergency_restore(void* saved);

  bool open_device(std::string* error);
  void restore_and_close();
  void drop(int64_t now);
  bool apply();  // next_ onto the device, read back into current_
  void push_modem();
  std::string open_error(int err) const;
  std::string in_use_error() const;

  std::string path_;
  int com_;
  int fd_ = -1;
  bool opened_once_ = false;
  bool closed_ = false;
  int64_t retry_at_ = kNever;
  int64_t last_now_ = 0;  // for a drop noticed where no time is given

  termios original_{};  // as found at open: put back at close
  termios current_{};   // as read back after the last apply
  termios next_{};      // being prepared
  Saved saved_;
  int emergency_slot_ = -1;

  bool have_format_ = false;
  LineFormat format_{};
  bool have_modem_ = false;
  bool dtr_ = false, rts_ = false;
};

}  // namespace host
