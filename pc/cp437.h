#pragma once
// Code page 437, the PC's character set, and a compile-time conversion of
// UTF-8 source text into it:
//
//   cprintf("%s", CP437("│   PHASE    │ ██"));
//
// CP437("...") is a const char* to a static NUL-terminated array of CP437
// bytes. A character CP437 lacks is a compile error. Bytes that come from
// the controller, the keyboard or a file are CP437 already and never pass
// through here.
#include <array>
#include <cstddef>
#include <cstdint>

namespace pc::cp437 {

// The glyph each code shows on a PC screen. 0 shows as a blank; 1-31 and
// 127 are the PC's pictures, not control characters.
inline constexpr char16_t kToUnicode[256] = {
    // 0x00
    u' ', u'☺', u'☻', u'♥', u'♦', u'♣', u'♠', u'•', u'◘', u'○', u'◙', u'♂', u'♀', u'♪', u'♫', u'☼',
    // 0x10
    u'►', u'◄', u'↕', u'‼', u'¶', u'§', u'▬', u'↨', u'↑', u'↓', u'→', u'←', u'∟', u'↔', u'▲', u'▼',
    // 0x20
    u' ', u'!', u'"', u'#', u'$', u'%', u'&', u'\'', u'(', u')', u'*', u'+', u',', u'-', u'.', u'/',
    u'0', u'1', u'2', u'3', u'4', u'5', u'6', u'7', u'8', u'9', u':', u';', u'<', u'=', u'>', u'?',
    u'@', u'A', u'B', u'C', u'D', u'E', u'F', u'G', u'H', u'I', u'J', u'K', u'L', u'M', u'N', u'O',
    u'P', u'Q', u'R', u'S', u'T', u'U', u'V', u'W', u'X', u'Y', u'Z', u'[', u'\\', u']', u'^', u'_',
    u'`', u'a', u'b', u'c', u'd', u'e', u'f', u'g', u'h', u'i', u'j', u'k', u'l', u'm', u'n', u'o',
    u'p', u'q', u'r', u's', u't', u'u', u'v', u'w', u'x', u'y', u'z', u'{', u'|', u'}', u'~', u'⌂',
    // 0x80
    u'Ç', u'ü', u'é', u'â', u'ä', u'à', u'å', u'ç', u'ê', u'ë', u'è', u'ï', u'î', u'ì', u'Ä', u'Å',
    u'É', u'æ', u'Æ', u'ô', u'ö', u'ò', u'û', u'ù', u'ÿ', u'Ö', u'Ü', u'¢', u'£', u'¥', u'₧', u'ƒ',
    u'á', u'í', u'ó', u'ú', u'ñ', u'Ñ', u'ª', u'º', u'¿', u'⌐', u'¬', u'½', u'¼', u'¡', u'«', u'»',
    // 0xB0
    u'░', u'▒', u'▓', u'│', u'┤', u'╡', u'╢', u'╖', u'╕', u'╣', u'║', u'╗', u'╝', u'╜', u'╛', u'┐',
    u'└', u'┴', u'┬', u'├', u'─', u'┼', u'╞', u'╟', u'╚', u'╔', u'╩', u'╦', u'╠', u'═', u'╬', u'╧',
    u'╨', u'╤', u'╥', u'╙', u'╘', u'╒', u'╓', u'╫', u'╪', u'┘', u'┌', u'█', u'▄', u'▌', u'▐', u'▀',
    // 0xE0
    u'α', u'ß', u'Γ', u'π', u'Σ', u'σ', u'µ', u'τ', u'Φ', u'Θ', u'Ω', u'δ', u'∞', u'φ', u'ε', u'∩',
    u'≡', u'±', u'≥', u'≤', u'⌠', u'⌡', u'÷', u'≈', u'°', u'∙', u'·', u'√', u'ⁿ', u'²', u'■', u'\u00A0',
};

constexpr char32_t to_unicode(uint8_t code) { return kToUnicode[code]; }

// The CP437 code of a Unicode character, or -1 if CP437 has none.
// ASCII (controls included, so "\n\r" stay what they are) maps to itself.
constexpr int from_unicode(char32_t c) {
  if (c < 0x80) return int(c);
  // Look-alikes people type for the same glyph.
  if (c == U'\u03BC') return 0xE6;  // Greek mu for the micro sign
  if (c == U'\u03B2') return 0xE1;  // Greek beta for sharp s
  if (c == U'\u2126') return 0xEA;  // ohm sign for omega
  for (int i = 0x80; i < 256; ++i)
    if (kToUnicode[i] == c) return i;
  for (int i = 1; i < 0x20; ++i)
    if (kToUnicode[i] == c) return i;
  if (c == kToUnicode[0x7F]) return 0x7F;
  return -1;
}

// Decodes one UTF-8 sequence at s[i] (of n bytes); returns the code point
// and advances i, or returns -1 (and advances past the bad byte).
constexpr long decode_utf8(const unsigned char* s, size_t n, size_t& i) {
  unsigned char b = s[i++];
  if (b < 0x80) return b;
  int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (more < 0 || b >= 0xF8) return -1;
  long c = b & (0x3F >> more);
  for (int k = 0; k < more; ++k) {
    if (i >= n || (s[i] & 0xC0) != 0x80) return -1;
    c = (c << 6) | (s[i++] & 0x3F);
  }
  return c;
}

namespace detail {

// A string literal as a template argument.
template <size_t N>
struct Utf8Literal {
  unsigned char bytes[N]{};
  consteval Utf8Literal(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<unsigned char>(s[i]);
  }
  consteval Utf8Literal(const char8_t (&s)[N]) {
    for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<unsigned char>(s[i]);
  }
};

// True when every character of the literal is valid UTF-8 and in CP437.
template <size_t N>
consteval bool valid(const Utf8Literal<N>& s) {
  for (size_t i = 0; i < N - 1;) {
    long c = decode_utf8(s.bytes, N - 1, i);
    if (c < 0 || from_unicode(char32_t(c)) < 0) return false;
  }
  return true;
}

template <size_t N>
consteval size_t converted_size(const Utf8Literal<N>& s) {
  size_t n = 0;
  for (size_t i = 0; i < N - 1; ++n) decode_utf8(s.bytes, N - 1, i);
  return n + 1;
}

template <size_t M, size_t N>
consteval std::array<char, M> convert(const Utf8Literal<N>& s) {
  std::array<char, M> out{};
  size_t o = 0;
  for (size_t i = 0; i < N - 1;) {
    long c = decode_utf8(s.bytes, N - 1, i);
    out[o++] = static_cast<char>(from_unicode(char32_t(c)));
  }
  out[o] = '\0';
  return out;
}

template <Utf8Literal S>
struct Text {
  static_assert(valid(S), "CP437(): the literal has a character that code page 437 lacks");
  static constexpr std::array<char, converted_size(S)> value = convert<converted_size(S)>(S);
};

}  // namespace detail

// Whether CP437() accepts this literal (every character valid UTF-8 and in CP437).
template <size_t N>
consteval bool representable(const char (&s)[N]) {
  return detail::valid(detail::Utf8Literal<N>(s));
}

}  // namespace pc::cp437

// UTF-8 literal -> const char* to static CP437 bytes, checked at compile time.
#define CP437(literal) (::pc::cp437::detail::Text<literal>::value.data())
