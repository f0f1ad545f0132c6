#pragma once
// The BIOS keyboard buffer: 15 keystrokes, as on a PC; more are dropped.
#include <cstdint>

namespace pc {

struct Keystroke {
  uint8_t ch = 0;    // character code, 0 for keys without one
  uint8_t scan = 0;  // PC scan code
};

class KeyBuffer {
 public:
  static constexpr int kCapacity = 15;
  bool push(Keystroke k) {  // false when full: the keystroke is lost
    if (count_ == kCapacity) return false;
    keys_[(head_ + count_) % kCapacity] = k;
    ++count_;
    return true;
  }
  bool empty() const { return count_ == 0; }
  int size() const { return count_; }
  Keystroke front() const { return keys_[head_]; }
  Keystroke pop() {
    Keystroke k = keys_[head_];
    head_ = (head_ + 1) % kCapacity;
    --count_;
    return k;
  }
  void clear() { head_ = count_ = 0; }
  // Shift flags byte: bit 0 right Shift, 1 left Shift, 2 Ctrl, 3 Alt, 4 Scroll, 5 Num, 6 Caps, 7 Insert.
  uint8_t shift_flags = 0;

 private:
  Keystroke keys_[kCapacity];
  int head_ = 0;
  int count_ = 0;
};

}  // namespace pc
