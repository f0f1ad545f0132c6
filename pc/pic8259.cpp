#include "pc/pic8259.h"

namespace pc {

uint8_t Pic::in(uint16_t port) {
  if ((port & 1) == 0) return read_isr_ ? isr : irr;
  return imr;
}

void Pic::out(uint16_t port, uint8_t v) {
  if (port & 1) {
    switch (init_step_) {
      case 2:
        vector_base = v & 0xF8;
        init_step_ = (icw1_ & 0x02) ? ((icw1_ & 0x01) ? 4 : 0) : 3;
        return;
      case 3:
        init_step_ = (icw1_ & 0x01) ? 4 : 0;
        return;
      case 4:
        init_step_ = 0;
        return;
      default:
        imr = v;
        return;
    }
  }
  if (v & 0x10) {  // ICW1 starts an initialisation sequence
    icw1_ = v;
    imr = 0;
    isr = 0;
    read_isr_ = false;
    init_step_ = 2;
    return;
  }
  if (v & 0x08) {  // OCW3
    if (v & 0x02) read_isr_ = (v & 0x01) != 0;
    return;
  }
  // OCW2: end of interrupt
  switch (v & 0xE0) {
    case 0x20:  // non-specific: the highest priority in service
      for (int i = 0; i < 8; ++i)
        if (isr & (1 << i)) {
          isr &= uint8_t(~(1 << i));
          break;
        }
      break;
    case 0x60:  // specific
      isr &= uint8_t(~(1 << (v & 7)));
      break;
    default:
      break;
  }
}

void Pic::set_line(int irq, bool level) {
  uint8_t bit = uint8_t(1 << irq);
  bool was = lines & bit;
  if (level && !was) irr |= bit;  // rising edge
  if (!level) irr &= uint8_t(~bit);  // a request that drops before it is taken is gone
  lines = level ? (lines | bit) : (lines & ~bit);
}

int Pic::acknowledge() {
  uint8_t candidates = irr & uint8_t(~imr);
  if (candidates == 0) return -1;  // the common case, at every platform call
  for (int i = 0; i < 8; ++i) {
    uint8_t bit = uint8_t(1 << i);
    if (isr & bit) return -1;  // fully nested: nothing of equal or lower priority
    if (candidates & bit) {
      irr &= uint8_t(~bit);
      isr |= bit;
      return i;
    }
  }
  return -1;
}

}  // namespace pc
