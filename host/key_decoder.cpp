#include "host/key_decoder.h"

#include <linux/kd.h>
#include <linux/keyboard.h>

#include <cstring>

#include "pc/cp437.h"

namespace host {

// ---------------------------------------------------------------- shift flags

uint8_t bios_shift_flags(unsigned shift, unsigned locks) {
  uint8_t f = 0;
  if (shift & (1u << KG_SHIFT)) f |= 0x02;
  if (shift & (1u << KG_CTRL)) f |= 0x04;
  if (shift & ((1u << KG_ALT) | (1u << KG_ALTGR))) f |= 0x08;
  if (locks & LED_SCR) f |= 0x10;
  if (locks & LED_NUM) f |= 0x20;
  if (locks & LED_CAP) f |= 0x40;
  return f;
}

// ---------------------------------------------------------------- keys

namespace {

constexpr uint8_t kLetterScan[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                     0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                     0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

// Scan codes of a US keyboard for the printable ASCII characters.
uint8_t ascii_scan(uint8_t c) {
  if (c >= 'a' && c <= 'z') return kLetterScan[c - 'a'];
  if (c >= 'A' && c <= 'Z') return kLetterScan[c - 'A'];
  if (c >= '1' && c <= '9') return uint8_t(0x02 + (c - '1'));
  switch (c) {
    case ' ': return 0x39;
    case '0': case ')': return 0x0B;
    case '!': return 0x02;
    case '@': return 0x03;
    case '#': return 0x04;
    case '$': return 0x05;
    case '%': return 0x06;
    case '^': return 0x07;
    case '&': return 0x08;
    case '*': return 0x09;
    case '(': return 0x0A;
    case '-': case '_': return 0x0C;
    case '=': case '+': return 0x0D;
    case '[': case '{': return 0x1A;
    case ']': case '}': return 0x1B;
    case ';': case ':': return 0x27;
    case '\'': case '"': return 0x28;
    case '`': case '~': return 0x29;
    case '\\': case '|': return 0x2B;
    case ',': case '<': return 0x33;
    case '.': case '>': return 0x34;
    case '/': case '?': return 0x35;
    default: return 0;
  }
}

pc::Keystroke ascii_key(uint8_t b) {
  switch (b) {
    case 0x0D:
    case 0x0A: return {13, 0x1C};  // Enter, whichever the terminal sends
    case 0x08:
    case 0x7F: return {8, 0x0E};   // Backspace from ^H and DEL alike
    case 0x09: return {9, 0x0F};
    case 0x1B: return {27, 0x01};
    case 0x00: return {0, 0x03};   // Ctrl-@, as the PC gives Ctrl-2
    default: break;
  }
  if (b < 0x1B) return {b, kLetterScan[b - 1]};  // Ctrl-A .. Ctrl-Z
  if (b < 0x20) return {b, 0};
  return {b, ascii_scan(b)};
}

constexpr uint8_t kF1 = 0x3B;

// Scan code of a CSI or SS3 sequence's final byte (and first parameter).
uint8_t sequence_scan(uint8_t final, int param) {
  switch (final) {
    case 'A': return 0x48;  // Up
    case 'B': return 0x50;  // Down
    case 'C': return 0x4D;  // Right
    case 'D': return 0x4B;  // Left
    case 'H': return 0x47;  // Home
    case 'F': return 0x4F;  // End
    case 'E': return 0x4C;  // keypad 5
    case 'Z': return 0x0F;  // Shift-Tab
    case 'P': case 'Q': case 'R': case 'S': return uint8_t(kF1 + (final - 'P'));
    case '~':
      switch (param) {
        case 1: case 7: return 0x47;
        case 2: return 0x52;  // Insert
        case 3: return 0x53;  // Delete
        case 4: case 8: return 0x4F;
        case 5: return 0x49;  // PgUp
        case 6: return 0x51;  // PgDn
        case 11: case 12: case 13: case 14: case 15: return uint8_t(kF1 + (param - 11));
        case 17: case 18: case 19: case 20: case 21: return uint8_t(kF1 + 5 + (param - 17));
        case 23: return 0x85;  // F11
        case 24: return 0x86;  // F12
        default: return 0;
      }
    default: return 0;
  }
}


// The key with Alt held, as the PC BIOS gives it: a letter or a
// punctuation key without its character, the digit row at 0x78-0x83,
// Enter, Backspace, Tab and ESC at their extended codes; Alt+Space is a
// space. {0, 0}: the PC has no such key.
pc::Keystroke alt_key(pc::Keystroke k) {
  if (k.ch == 0) return k;  // a key that has no character keeps its code
  switch (k.ch) {
    case 13: return {0, 0x1C};
    case 8: return {0, 0x0E};
    case 9: return {0, 0xA5};
    case 27: return {0, 0x01};
    case ' ': return {' ', 0x39};
    default: break;
  }
  if (k.ch < 0x20 || k.ch >= 0x7F || k.scan == 0) return {0, 0};
  if (k.scan >= 0x02 && k.scan <= 0x0D) return {0, uint8_t(k.scan + 0x76)};
  return {0, k.scan};
}

}  // namespace

void KeyDecoder::drop(size_t n) {
  if (n > held_n_) n = held_n_;
  std::memmove(held_, held_ + n, held_n_ - n);
  held_n_ -= n;
}

void KeyDecoder::put(std::vector<pc::Keystroke>& out, pc::Keystroke k) {
  if (alt_) {
    alt_ = false;
    k = alt_key(k);
    if (k.ch == 0 && k.scan == 0) return;
  }
  out.push_back(k);
}

int KeyDecoder::take(std::vector<pc::Keystroke>& out) {
  const size_t n = held_n_;
  const uint8_t b = held_[0];
  if (b == 0x1B) {
    if (n < 2) return 0;
    const uint8_t c = held_[1];
    if (c == '[') {
      if (n >= 3 && held_[2] == '[') {  // the Linux console's F1-F5
        if (n < 4) return 0;
        if (held_[3] >= 'A' && held_[3] <= 'E') put(out, {0, uint8_t(kF1 + (held_[3] - 'A'))});
        alt_ = false;
        drop(4);
        return 1;
      }
      int param = -1;
      bool first = true;
      for (size_t i = 2; i < n; ++i) {
        uint8_t x = held_[i];
        if (x >= '0' && x <= '9') {
          if (first) param = (param < 0 ? 0 : param) * 10 + (x - '0');
          if (param > 9999) param = 9999;
        } else if (x == ';') {
          first = false;
        } else if (x >= 0x20 && x <= 0x3F) {
          // other parameter and intermediate bytes
        } else if (x >= 0x40 && x <= 0x7E) {
          if (uint8_t s = sequence_scan(x, param)) put(out, {0, s});
          alt_ = false;
          drop(i + 1);
          return 1;
        } else {
          alt_ = false;
          drop(i);  // not a sequence after all: forget its start
          return 1;
        }
      }
      if (n == sizeof held_) {
        alt_ = false;
        drop(n);
        return 1;
      }
      return 0;
    }
    if (c == 'O') {
      if (n < 3) return 0;
      if (held_[2] == 'M')
        put(out, {13, 0x1C});  // keypad Enter
      else if (uint8_t s = sequence_scan(held_[2], -1))
        put(out, {0, s});
      alt_ = false;
      drop(3);
      return 1;
    }
    if (c == 0x1B) {
      // ESC ESC: Alt+ESC, or Alt and the key whose sequence follows.
      if (n < 3) return 0;
      if (held_[2] == '[' || held_[2] == 'O') {
        alt_ = true;
        drop(1);
        return 1;
      }
      alt_ = false;
      out.push_back({0, 0x01});
      drop(2);
      return 1;
    }
    // ESC and another byte at once: Alt and that key (Alt-B, Alt-1,
    // Alt-Enter), never the ESC key, which would end the program.
    alt_ = true;
    drop(1);
    return 1;
  }
  if (b >= 0x80) {
    size_t len = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0) {
      alt_ = false;
      drop(1);
      return 1;
    }
    for (size_t k = 1; k < len && k < n; ++k)
      if ((held_[k] & 0xC0) != 0x80) {
        alt_ = false;
        drop(1);
        return 1;
      }
    if (n < len) return 0;
    size_t i = 0;
    long u = pc::cp437::decode_utf8(held_, len, i);
    if (u >= 0x80 && !alt_) {
      int code = pc::cp437::from_unicode(char32_t(u));
      if (code > 0) out.push_back({uint8_t(code), 0});  // CP437 lacks it: dropped
    }
    alt_ = false;  // Alt and a character beyond ASCII: no PC key
    drop(len);
    return 1;
  }
  put(out, ascii_key(b));
  drop(1);
  return 1;
}

void KeyDecoder::feed(const uint8_t* data, size_t n, int64_t now, std::vector<pc::Keystroke>& out) {
  for (size_t i = 0; i < n; ++i) {
    bool was_waiting = held_n_ > 0;
    held_[held_n_++] = data[i];
    while (held_n_ > 0 && take(out)) was_waiting = false;
    if (held_n_ > 0 && !was_waiting) held_since_ = now;
  }
}

int64_t KeyDecoder::deadline() const {
  if (held_n_ == 0) return pc::kNever;
  const bool escapes = held_[0] == 0x1B && (held_n_ == 1 || (held_n_ == 2 && held_[1] == 0x1B));
  return held_since_ + (escapes ? esc_delay_ : kSequenceDelayNs);
}

void KeyDecoder::expire(int64_t now, std::vector<pc::Keystroke>& out) {
  if (held_n_ == 0 || now < deadline()) return;
  if (held_[0] == 0x1B && held_n_ == 1) {
    put(out, ascii_key(0x1B));  // a lone ESC (Alt+ESC after an ESC ESC [ cut short)
  } else if (held_[0] == 0x1B && held_n_ == 2) {
    // ESC and one more byte that never became a sequence: Alt and that key.
    alt_ = true;
    put(out, held_[1] == 0x1B ? ascii_key(0x1B) : ascii_key(held_[1]));
  }
  alt_ = false;
  held_n_ = 0;
}

}  // namespace host
