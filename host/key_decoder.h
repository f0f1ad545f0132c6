#pragma once
// The operator's keys as the PC BIOS gives them: terminal input bytes to
// keystrokes, and the Linux console's shift state to the BIOS shift flags.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pc/clock.h"
#include "pc/keyboard.h"

namespace host {

// BIOS shift-flag bits from the Linux console's shift state (TIOCLINUX
// subcode 6, KG_* bits) and lock flags (KDGKBLED, LED_* bits).
uint8_t bios_shift_flags(unsigned linux_shift_state, unsigned linux_lock_flags);

// Terminal input bytes to BIOS keystrokes. A lone ESC is told from the
// start of an escape sequence by a short wait for the rest. ESC followed at
// once by another key is that key with Alt, as the PC BIOS gives it (and
// dropped where the PC has no such key), never the ESC key.
class KeyDecoder {
 public:
  explicit KeyDecoder(int64_t esc_delay_ns = 30000000) : esc_delay_(esc_delay_ns) {}
  // Bytes read at time `now`; completed keystrokes are appended to `out`.
  void feed(const uint8_t* data, size_t n, int64_t now, std::vector<pc::Keystroke>& out);
  // When what is held must be decided without more bytes (kNever: nothing held).
  int64_t deadline() const;
  // At or after deadline(): a held ESC becomes the ESC key, a cut-off
  // sequence is dropped.
  void expire(int64_t now, std::vector<pc::Keystroke>& out);

  // How long the rest of a sequence may take once its start has come.
  static constexpr int64_t kSequenceDelayNs = 300000000;

 private:
  // 1: a keystroke was taken off the front; 0: the front is incomplete.
  int take(std::vector<pc::Keystroke>& out);
  void drop(size_t n);
  // A decoded key, with Alt if an ESC came just before it.
  void put(std::vector<pc::Keystroke>& out, pc::Keystroke k);

  int64_t esc_delay_;
  bool alt_ = false;
  uint8_t held_[32];
  size_t held_n_ = 0;
  int64_t held_since_ = 0;
};

}  // namespace host
