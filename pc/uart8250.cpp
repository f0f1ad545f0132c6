#include "pc/uart8250.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace pc {

Uart8250::Uart8250(Machine& m, uint16_t base, int irq, const UartPowerOn& p, SerialLine* line)
    : m_(m), base_(base), irq_(irq), line_(line), rx_queue_(new uint8_t[kRxQueueLimit]) {
  divisor_ = p.divisor;
  lcr_ = p.lcr;
  ier_ = p.ier & kIerBits;
  mcr_ = p.mcr & kMcrBits;
  scr_ = p.scr;
  if (p.rbr >= 0) {
    rbr_ = uint8_t(p.rbr);
    lsr_ |= DR;
  }
  thre_interrupt_ = ier_ & ETBEI;
  msr_ = modem_inputs_now();
  if (line_) line_->attach(this);
  update_irq();
}

Uart8250::~Uart8250() {
  if (line_) line_->attach(nullptr);
  if (irq_level_) m_.set_irq_line(irq_, false);
}

// ---------------------------------------------------------------- registers

uint8_t Uart8250::in(uint16_t port) {
  ensure_line();
  advance(m_.now());
  switch (port - base_) {
    case 0: {
      if (lcr_ & DLAB) return uint8_t(divisor_);
      // Reading RBR takes the byte: data ready clears (and with it the
      // received-data interrupt); a second read returns the same byte.
      lsr_ &= uint8_t(~DR);
      update_irq();
      return rbr_;
    }
    case 1:
      return (lcr_ & DLAB) ? uint8_t(divisor_ >> 8) : ier_;
    case 2: {
      // Reading IIR clears the THRE interrupt, but only when that is the
      // one it reports.
      uint8_t v = pending_interrupt();
      if (v == kIirThre) {
        thre_interrupt_ = false;
        update_irq();
      }
      return v;
    }
    case 3:
      return lcr_;
    case 4:
      return mcr_;
    case 5: {
      // Reading LSR clears the error bits.
      uint8_t v = lsr_;
      lsr_ &= uint8_t(~kLsrErrors);
      // The program has seen the transmitter empty (a handler reading it
      // runs before the program has).
      if ((v & TEMT) && !m_.in_hardware_interrupt()) end_hold();
      update_irq();
      return v;
    }
    case 6: {
      // Reading MSR clears the delta bits.
      update_modem_inputs();
      uint8_t v = msr_;
      msr_ &= kMsrInputs;
      update_irq();
      return v;
    }
    default:
      return scr_;
  }
}

void Uart8250::out(uint16_t port, uint8_t v) {
  ensure_line();
  int64_t now = m_.now();
  advance(now);
  switch (port - base_) {
    case 0:
      if (lcr_ & DLAB) {
        divisor_ = uint16_t((divisor_ & 0xFF00) | v);
        return;
      }
      apply_format_if_changed();  // a byte sent puts the format in force
      thre_interrupt_ = false;
      if (!tsr_busy_) {
        start_char(v, now);
        thre_interrupt_ = true;  // THR passed the byte on and is empty again
      } else {
        thr_ = v;  // a byte already waiting here is lost, as on the chip
        lsr_ &= uint8_t(~THRE);
      }
      update_irq();
      return;
    case 1: {
      if (lcr_ & DLAB) {
        divisor_ = uint16_t((divisor_ & 0x00FF) | (v << 8));
        return;
      }
      uint8_t old = ier_;
      ier_ = v & kIerBits;
      // Enabling the THRE interrupt with THR empty raises it at once.
      if ((ier_ & ETBEI) && !(old & ETBEI) && (lsr_ & THRE)) thre_interrupt_ = true;
      if (ier_) apply_format_if_changed();
      update_irq();
      return;
    }
    case 2:
      return;  // no FIFO control on an 8250
    case 3:
      lcr_ = v;  // reaches the line only when in force
      return;
    case 4: {
      uint8_t old = mcr_;
      mcr_ = v & kMcrBits;
      if ((old ^ mcr_) & LOOP) rx_count_ = rx_held_ = 0;  // the receiver changes input
      apply_modem_outputs();
      update_modem_inputs();
      update_irq();
      return;
    }
    case 5:
    case 6:
      return;  // status registers: writes do nothing
    default:
      scr_ = v;
      return;
  }
}

uint8_t Uart8250::pending_interrupt() const {
  if ((ier_ & ELSI) && (lsr_ & kLsrErrors)) return kIirLineStatus;
  if ((ier_ & ERBFI) && (lsr_ & DR)) return kIirReceived;
  if ((ier_ & ETBEI) && thre_interrupt_) return kIirThre;
  if ((ier_ & EDSSI) && (msr_ & kMsrDeltas)) return kIirModem;
  return kIirNone;
}

void Uart8250::update_irq() {
  // The PC board passes INTR to the 8259 only while OUT2 is on; in
  // loopback the OUT2 pin is held inactive, so nothing reaches it.
  bool level = pending_interrupt() != kIirNone && (mcr_ & OUT2) && !(mcr_ & LOOP);
  if (level != irq_level_) {
    irq_level_ = level;
    m_.set_irq_line(irq_, level);
  }
}

// ---------------------------------------------------------------- timing

void Uart8250::start_char(uint8_t byte, int64_t start) {
  tsr_ = byte;
  tsr_busy_ = true;
  tsr_done_ = start + format().char_ns();
  lsr_ &= uint8_t(~TEMT);
  if (!(mcr_ & LOOP) && line_usable()) line_->send(byte, start, tsr_done_);
}

void Uart8250::receive_char(uint8_t byte) {
  if (lsr_ & DR) lsr_ |= OE;  // the unread byte is replaced
  rbr_ = byte;
  lsr_ |= DR;
}

bool Uart8250::advance_transmitter(int64_t now) {
  bool changed = false;
  while (tsr_busy_ && tsr_done_ <= now) {
    tsr_busy_ = false;
    changed = true;
    if (mcr_ & LOOP) receive_char(tsr_);
    if (!(lsr_ & THRE)) {
      lsr_ |= THRE;
      thre_interrupt_ = true;
      start_char(thr_, tsr_done_);  // back to back: no gap on the wire
    } else {
      lsr_ |= TEMT;
      rx_hold_ = true;
      temt_at_ = tsr_done_;
      hold_wait_ = m_.waits();
    }
  }
  return changed;
}

void Uart8250::update_hold() {
  if (rx_hold_ && m_.waits() != hold_wait_) end_hold();
}

void Uart8250::end_hold() {
  rx_hold_ = false;
  rx_held_ = 0;
}

void Uart8250::advance(int64_t now) {
  bool changed = advance_transmitter(now);
  update_hold();
  if (rx_can_enter()) {
    receive_char(rx_queue_[rx_head_]);
    rx_head_ = (rx_head_ + 1) % kRxQueueLimit;
    --rx_count_;
    changed = true;
  }
  if (changed) update_irq();
}

// What the line delivered has crossed its wire already (a serial server or
// a USB adapter hands bytes over in bursts): it is not paced again. The next
// byte enters RBR as soon as the one before has been read, so a burst
// reaches the program at its own pace and a flood cannot pile up here.
// Not while an interrupt handler runs, though: its end of interrupt would
// let the new byte's interrupt in before it returns, one level deeper for
// every byte waiting.
bool Uart8250::rx_can_enter() const {
  return rx_count_ > rx_held_ && !(lsr_ & DR) && !m_.in_hardware_interrupt();
}

void Uart8250::line_received(const uint8_t* data, size_t n, int64_t at) {
  if (mcr_ & LOOP) return;  // in loopback the receiver hears only the transmitter
  update_hold();
  // A byte in by the very moment the request's stop bit left was on its
  // way before: it cannot be the answer. Bytes the line cannot date came
  // by this pass, after any transmitter-empty moment already seen.
  const bool held = rx_hold_ && (rx_held_ || at == SerialLine::kArrivedNow || at > temt_at_);
  const size_t room = kRxQueueLimit - rx_count_;
  const size_t taken = std::min(n, room);
  for (size_t i = 0; i < taken; ++i) rx_queue_[(rx_head_ + rx_count_++) % kRxQueueLimit] = data[i];
  if (held) rx_held_ += taken;
  if (n > room) {
    lsr_ |= OE;
    update_irq();
  }
}

int64_t Uart8250::next_deadline() {
  // Wake when the shift register empties: a byte may wait in THR, the
  // loopback receiver gets the byte, or a driver waits for TEMT and must
  // see it on time, not at the next tick or received byte.
  int64_t d = tsr_busy_ ? tsr_done_ : kNever;
  update_hold();
  if (rx_can_enter()) d = 0;  // at the next service point, without waiting
  if (line_usable()) d = std::min(d, line_->next_deadline());
  return d;
}

pollfd Uart8250::poll_request() {
  return line_usable() ? line_->poll_request() : pollfd{-1, 0, 0};
}

void Uart8250::service(int64_t now, short revents) {
  // The transmitter first, so that what the line hands over next is dated
  // against a transmitter-empty moment already passed.
  if (advance_transmitter(now)) update_irq();
  if (line_usable()) line_->service(now, revents);
  advance(now);
}

// ---------------------------------------------------------------- the line

void Uart8250::ensure_line() {
  if (line_state_ != LineState::NotYet) return;
  line_state_ = LineState::Failed;
  if (!line_) return;
  std::string error;
  if (line_->open(m_.now(), &error)) {
    line_state_ = LineState::Open;
    return;
  }
  std::fprintf(stderr, "%s\n", error.c_str());
  std::fflush(stderr);
  throw ProgramExit{1, 0};
}

void Uart8250::close_line() {
  if (line_state_ == LineState::Open) line_->close();
  line_state_ = LineState::Closed;
}

void Uart8250::apply_format_if_changed() {
  if (!line_usable()) return;
  LineFormat f = format();
  if (format_applied_ && f == applied_format_) return;
  line_->set_format(f);
  applied_format_ = f;
  format_applied_ = true;
}

void Uart8250::apply_modem_outputs() {
  if (!line_usable()) return;
  // Loopback holds the outputs inactive on the pins.
  int want = (mcr_ & LOOP) ? 0 : (mcr_ & (DTR | RTS));
  if (want == applied_modem_) return;
  line_->set_modem(want & DTR, want & RTS);
  applied_modem_ = want;
}

uint8_t Uart8250::modem_inputs_now() {
  if (mcr_ & LOOP)
    return uint8_t(((mcr_ & RTS) ? CTS : 0) | ((mcr_ & DTR) ? DSR : 0) | ((mcr_ & OUT1) ? RI : 0) |
                   ((mcr_ & OUT2) ? DCD : 0));
  return line_usable() ? uint8_t(line_->modem_inputs() & kMsrInputs) : 0;
}

void Uart8250::update_modem_inputs() {
  uint8_t now = modem_inputs_now();
  uint8_t old = msr_ & kMsrInputs;
  uint8_t changed = now ^ old;
  uint8_t delta = 0;
  if (changed & CTS) delta |= DCTS;
  if (changed & DSR) delta |= DDSR;
  if ((old & RI) && !(now & RI)) delta |= TERI;  // the ring ended
  if (changed & DCD) delta |= DDCD;
  msr_ = uint8_t(now | (msr_ & kMsrDeltas) | delta);
}

}  // namespace pc
