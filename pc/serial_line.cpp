#include "pc/serial_line.h"

namespace pc {

char LineFormat::parity_char() const {
  if (!parity()) return 'N';
  bool even = lcr & 0x10;
  if (lcr & 0x20) return even ? 'S' : 'M';  // stick parity
  return even ? 'E' : 'O';
}

std::string LineFormat::describe() const {
  std::string s = std::to_string(bit_rate()) + " " + std::to_string(data_bits()) + parity_char();
  int half = stop_half_bits();
  s += half == 3 ? "1.5" : std::to_string(half / 2);
  return s;
}

}  // namespace pc
