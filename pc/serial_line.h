#pragma once
// What an emulated UART is wired to, as the UART sees it: a tty, a TCP
// serial server, the built-in controller, a test's scripted line, or
// nothing (the host makes them). One small interface; the backend is
// chosen once, when the line is made.
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "pc/clock.h"

namespace pc {

// The character format programmed into a UART: the divisor of its
// 115200 Hz bit clock (0 counts as 65536, as the 8250's counter does) and
// the line-control register (word length, stop bits, parity; DLAB ignored).
struct LineFormat {
  uint16_t divisor = 96;
  uint8_t lcr = 0x07;

  int data_bits() const { return 5 + (lcr & 0x03); }
  // Stop bits in half bits: 2, or 3 (5-bit words) / 4 with LCR bit 2.
  int stop_half_bits() const { return (lcr & 0x04) ? (data_bits() == 5 ? 3 : 4) : 2; }
  bool parity() const { return lcr & 0x08; }
  // 'N', 'O', 'E', or with stick parity 'M' (mark) and 'S' (space).
  char parity_char() const;
  uint32_t divisor_value() const { return divisor ? divisor : 65536u; }
  // Bits per second, kept whole (0 below 2 bit/s).
  uint32_t bit_rate() const { return 115200u / divisor_value(); }
  // Start, data, parity and stop bits in half bits.
  int half_bits() const { return 2 * (1 + data_bits() + (parity() ? 1 : 0)) + stop_half_bits(); }
  // One character on the wire: 11 bits at 1200 bit/s = 9166666 ns.
  int64_t char_ns() const {
    return int64_t(half_bits()) * divisor_value() * 1000000000LL / (2 * 115200LL);
  }
  bool is_1200_8n2() const { return divisor == 96 && (lcr & 0x3F) == 0x07; }
  std::string describe() const;  // "1200 8N2"
  // Break (LCR bit 6) is not part of the format.
  bool operator==(const LineFormat& o) const {
    return divisor == o.divisor && (lcr & 0x3F) == (o.lcr & 0x3F);
  }
};

class SerialLine {
 public:
  // When bytes reached the host, for lines that cannot tell: as of the
  // service pass that handed them over.
  static constexpr int64_t kArrivedNow = INT64_MIN;

  // Where a line hands what it received (the UART's host-side queue).
  class Receiver {
   public:
    // `at`: when the bytes had completely arrived, or kArrivedNow.
    virtual void line_received(const uint8_t* data, size_t n, int64_t at) = 0;

   protected:
    ~Receiver() = default;
  };

  virtual ~SerialLine() = default;
  void attach(Receiver* r) { receiver_ = r; }

  // At the program's first access to the UART. On failure fills *error
  // with one message for the operator (device, reason, fix) and returns false.
  virtual bool open(int64_t now, std::string* error) = 0;
  // Puts the device back as it was found. Also done by the destructor.
  virtual void close() {}

  // The speed and format the UART has in force (not each transient write).
  virtual void set_format(const LineFormat&) {}
  // The modem-control outputs.
  virtual void set_modem(bool dtr, bool rts) { (void)dtr, (void)rts; }
  // The modem inputs as the far end drives them, in the modem-status
  // register's layout.
  enum : uint8_t { kCts = 0x10, kDsr = 0x20, kRi = 0x40, kDcd = 0x80 };
  virtual uint8_t modem_inputs() { return 0; }

  // A byte leaves the UART now; its last stop bit is out at `done`.
  virtual void send(uint8_t byte, int64_t now, int64_t done) = 0;

  // The event-source half, forwarded by the UART that owns the line.
  virtual int64_t next_deadline() { return kNever; }
  virtual pollfd poll_request() { return pollfd{-1, 0, 0}; }
  virtual void service(int64_t now, short revents) { (void)now, (void)revents; }

  // Connected now (a dropped tty or TCP line is down until it comes back).
  virtual bool is_up() const { return true; }
  virtual std::string describe() const = 0;

 protected:
  // Lines that schedule their bytes (the built-in controller, test
  // scripts) say when each arrived; a descriptor's bytes came by now.
  void deliver(const uint8_t* data, size_t n, int64_t at = kArrivedNow) {
    if (receiver_ && n) receiver_->line_received(data, n, at);
  }

 private:
  Receiver* receiver_ = nullptr;
};

// No cable: sends vanish, nothing arrives, every modem input is low.
class NoLine final : public SerialLine {
 public:
  bool open(int64_t, std::string*) override { return true; }
  void send(uint8_t, int64_t, int64_t) override {}
  std::string describe() const override { return "none"; }
};

}  // namespace pc
