#pragma once
// The built-in controller on the line, paced by the machine's clock: a
// byte the UART sends reaches it when its stop bit is out, and its replies
// arrive at the times it gives. It talks 1200 bit/s 8N2 only; at any other
// speed or format the bytes are garbage to either end and are dropped.
//
// Options (wiring "sim:OPT,OPT,..."):
//   loads=7|15   managed loads (default 15)
//   seed=N       plant randomness (default 1)
//   silent       answers nothing
//   cut=K        every reply cut after K bytes
//   noise=N      one stray byte in N of 1000 replies
//   late=MS      replies MS milliseconds late
#include "pc/serial_line.h"
#include "sim/controller.h"

namespace host {

class SimLine final : public pc::SerialLine {
 public:
  static bool parse_options(const std::string& text, sim::Options* out, std::string* error);

  explicit SimLine(const sim::Options& opt = {});

  bool open(int64_t, std::string*) override { return true; }
  void set_format(const pc::LineFormat& f) override { format_ok_ = f.is_1200_8n2(); }
  uint8_t modem_inputs() override { return kCts | kDsr | kDcd; }
  void send(uint8_t byte, int64_t now, int64_t done) override;
  int64_t next_deadline() override;
  void service(int64_t now, short revents) override;
  std::string describe() const override { return "sim"; }

  sim::Controller& controller() { return controller_; }

 private:
  sim::Controller controller_;
  bool format_ok_ = false;  // nothing understood until the UART has a format in force
};

}  // namespace host
