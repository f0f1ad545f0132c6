#pragma once
// The 8250 UART as the serial driver sees it: its registers at base+0..7,
// a transmitter that takes one character time per byte at the programmed
// speed and format, a receiver that hands on what the host line delivered
// one byte at a time, and an interrupt output that reaches the 8259
// through OUT2.
#include <cstdint>
#include <memory>

#include "pc/serial_line.h"
#include "pc/machine.h"

namespace pc {

// What a UART holds when the machine starts; the host chooses per port so
// tests can build every machine the driver must cope with.
struct UartPowerOn {
  uint16_t divisor = 12;  // 9600 bit/s; 0 is a UART that was never set
  uint8_t lcr = 0x03;     // 8N1
  uint8_t ier = 0x00;
  uint8_t mcr = 0x00;
  uint8_t scr = 0x00;
  int rbr = -1;           // a byte already waiting in the receive buffer; -1: none
};

class Uart8250 final : public IoDevice, public EventSource, private SerialLine::Receiver {
 public:
  // Register offsets.
  enum : uint16_t { RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };
  // IER bits: received data, THR empty, line status, modem status.
  enum : uint8_t { ERBFI = 0x01, ETBEI = 0x02, ELSI = 0x04, EDSSI = 0x08 };
  static constexpr uint8_t kIerBits = ERBFI | ETBEI | ELSI | EDSSI;
  // LCR bit 7: DLL and DLM in place of RBR/THR and IER.
  static constexpr uint8_t DLAB = 0x80;
  // LSR bits.
  enum : uint8_t { DR = 0x01, OE = 0x02, PE = 0x04, FE = 0x08, BI = 0x10, THRE = 0x20, TEMT = 0x40 };
  static constexpr uint8_t kLsrErrors = OE | PE | FE | BI;
  // MCR bits.
  enum : uint8_t { DTR = 0x01, RTS = 0x02, OUT1 = 0x04, OUT2 = 0x08, LOOP = 0x10 };
  static constexpr uint8_t kMcrBits = DTR | RTS | OUT1 | OUT2 | LOOP;
  // MSR bits: what changed since MSR was last read (a ring's end for RI),
  // and the inputs as they are.
  enum : uint8_t { DCTS = 0x01, DDSR = 0x02, TERI = 0x04, DDCD = 0x08, CTS = 0x10, DSR = 0x20, RI = 0x40, DCD = 0x80 };
  static constexpr uint8_t kMsrDeltas = DCTS | DDSR | TERI | DDCD;
  static constexpr uint8_t kMsrInputs = CTS | DSR | RI | DCD;
  // IIR values, highest priority first.
  enum : uint8_t { kIirLineStatus = 0x06, kIirReceived = 0x04, kIirThre = 0x02, kIirModem = 0x00, kIirNone = 0x01 };
  // Host-side receive queue limit; what comes beyond it is lost as overrun.
  static constexpr size_t kRxQueueLimit = 65536;

  // `line` may be null (no cable); it is not owned, and is opened at the
  // program's first access to a register. The caller maps and registers us.
  Uart8250(Machine& m, uint16_t base, int irq, const UartPowerOn& power_on, SerialLine* line);
  ~Uart8250() override;

  uint8_t in(uint16_t port) override;
  void out(uint16_t port, uint8_t value) override;

  int64_t next_deadline() override;
  pollfd poll_request() override;
  void service(int64_t now, short revents) override;

  // After this no access opens the line again (the owner is tearing down).
  void close_line();

  // For tests and tools; no side effects.
  LineFormat format() const { return LineFormat{divisor_, lcr_}; }
  size_t rx_queued() const { return rx_count_; }
  // The interrupt the UART asserts now, as IIR would read.
  uint8_t pending_interrupt() const;

 private:
  enum class LineState { NotYet, Open, Failed, Closed };

  void line_received(const uint8_t* data, size_t n, int64_t at) override;
  void ensure_line();
  void advance(int64_t now);
  bool advance_transmitter(int64_t now);
  void update_hold();
  void end_hold();
  void start_char(uint8_t byte, int64_t start);
  void receive_char(uint8_t byte);
  bool rx_can_enter() const;
  void apply_format_if_changed();
  void apply_modem_outputs();
  uint8_t modem_inputs_now();
  void update_modem_inputs();
  void update_irq();
  bool line_usable() const { return line_ && line_state_ == LineState::Open; }

  Machine& m_;
  uint16_t base_;
  int irq_;
  SerialLine* line_;
  LineState line_state_ = LineState::NotYet;

  // Registers.
  uint8_t rbr_ = 0;
  uint8_t thr_ = 0;
  uint8_t ier_ = 0;
  uint8_t lcr_ = 0;
  uint8_t mcr_ = 0;
  uint8_t lsr_ = THRE | TEMT;
  uint8_t msr_ = 0;  // high nibble: inputs; low nibble: deltas
  uint8_t scr_ = 0;
  uint16_t divisor_ = 0;
  bool thre_interrupt_ = false;  // set when THR empties, cleared by a THR write or an IIR read reporting it
  bool irq_level_ = false;       // what we drive on the 8259's line

  // Transmit shift register.
  bool tsr_busy_ = false;
  uint8_t tsr_ = 0;
  int64_t tsr_done_ = 0;

  // Bytes the line delivered that have not entered RBR yet: a ring of
  // kRxQueueLimit, allocated once, since bytes come and go at every wait.
  std::unique_ptr<uint8_t[]> rx_queue_;
  size_t rx_head_ = 0;   // the oldest byte
  size_t rx_count_ = 0;

  // The machine may notice the transmitter emptying late, together with
  // what the line brought since; the program must see the transmitter
  // empty before any byte that came at or after that moment, as it would
  // on a PC. Those bytes (the newest rx_held_ in the queue) wait until the
  // program has read LSR with TEMT set or has waited again.
  bool rx_hold_ = false;
  int64_t temt_at_ = 0;     // when the transmitter emptied
  uint64_t hold_wait_ = 0;  // the machine's wait count then
  size_t rx_held_ = 0;

  // What the line was last told, so only changes reach it.
  bool format_applied_ = false;
  LineFormat applied_format_{};
  int applied_modem_ = -1;
};

}  // namespace pc
