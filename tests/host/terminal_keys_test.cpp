// Terminal bytes to BIOS keystrokes and the Linux console's shift state to
// BIOS shift flags, without a terminal.
#include <gtest/gtest.h>
#include <linux/kd.h>
#include <linux/keyboard.h>

#include <string>
#include <vector>

#include "host/key_decoder.h"

namespace {

using Keys = std::vector<std::pair<int, int>>;  // (character, scan)

// Feeds the bytes as one read at time now, in nanoseconds, and returns just the keys this read
// completed; unfinished input stays in d for a later call.
Keys decode(host::KeyDecoder& d, const std::string& bytes, int64_t now) {
  std::vector<pc::Keystroke> out;
  d.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now, out);
  Keys k;
  for (auto s : out) k.emplace_back(s.ch, s.scan);
  return k;
}

// Lets time reach now without new bytes, which settles or drops what d still holds.
Keys expire(host::KeyDecoder& d, int64_t now) {
  std::vector<pc::Keystroke> out;
  d.expire(now, out);
  Keys k;
  for (auto s : out) k.emplace_back(s.ch, s.scan);
  return k;
}

// Keys without a character give 0 and their scan code; characters found through CP437 give their
// code and scan 0, as é gives 0x82 and 0. A broken UTF-8 sequence costs only its own bytes: in C3
// followed by a parenthesis, the parenthesis still arrives.
TEST(KeyDecoder, BytesBecomeKeystrokes) {
  struct Case {
    const char* name;
    std::string bytes;
    Keys keys;
  } cases[] = {
      {"letters and digits", "aZ1 ", {{'a', 0x1E}, {'Z', 0x2C}, {'1', 0x02}, {' ', 0x39}}},
      {"Enter from CR and LF", "\r\n", {{13, 0x1C}, {13, 0x1C}}},
      {"Backspace from DEL and ^H", "\x7f\x08", {{8, 0x0E}, {8, 0x0E}}},
      {"Tab", "\t", {{9, 0x0F}}},
      {"Ctrl-letter", "\x01\x1a", {{1, 0x1E}, {26, 0x2C}}},
      {"arrows, normal and application mode",
       "\x1b[A\x1b[B\x1b[C\x1b[D\x1bOA\x1bOD",
       {{0, 0x48}, {0, 0x50}, {0, 0x4D}, {0, 0x4B}, {0, 0x48}, {0, 0x4B}}},
      {"Home and End in their spellings",
       "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1bOH\x1bOF",
       {{0, 0x47}, {0, 0x4F}, {0, 0x47}, {0, 0x4F}, {0, 0x47}, {0, 0x4F}, {0, 0x47}, {0, 0x4F}}},
      {"PgUp PgDn Ins Del", "\x1b[5~\x1b[6~\x1b[2~\x1b[3~", {{0, 0x49}, {0, 0x51}, {0, 0x52}, {0, 0x53}}},
      {"F1-F4 as SS3, F5-F10 as CSI",
       "\x1bOP\x1bOQ\x1bOR\x1bOS\x1b[15~\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~",
       {{0, 0x3B}, {0, 0x3C}, {0, 0x3D}, {0, 0x3E}, {0, 0x3F}, {0, 0x40}, {0, 0x41}, {0, 0x42}, {0, 0x43}, {0, 0x44}}},
      {"F1-F5 of the Linux console", "\x1b[[A\x1b[[E", {{0, 0x3B}, {0, 0x3F}}},
      {"modified keys keep their key", "\x1b[1;5C\x1b[3;2~", {{0, 0x4D}, {0, 0x53}}},
      {"unknown sequences vanish", "\x1b[200~x\x1b[?1;2c", {{'x', 0x2D}}},
      {"UTF-8 as CP437", "é\xc2\xb5\xe2\x96\x88↑", {{0x82, 0}, {0xE6, 0}, {0xDB, 0}, {24, 0}}},
      {"characters CP437 lacks are dropped", "a€✓b", {{'a', 0x1E}, {'b', 0x30}}},
      {"bad UTF-8 is dropped", "\xff\x80z\xc3(", {{'z', 0x2C}, {'(', 0x0A}}},
  };
  for (const Case& c : cases) {
    host::KeyDecoder d;
    EXPECT_EQ(decode(d, c.bytes, 0), c.keys) << c.name;
    // No deadline means nothing is held back: a complete input leaves no wait behind.
    EXPECT_EQ(d.deadline(), pc::kNever) << c.name;
  }
}

// ESC and another byte in one read is Alt and that key, never the ESC key.
TEST(KeyDecoder, AltKeysAsThePcGivesThem) {
  // Most Alt keys keep their scan code and lose their character. The digit row has codes of its
  // own, 0x76 above the plain ones: 1 goes from 0x02 to 0x78, and = from 0x0D to 0x83.
  struct Case {
    const char* name;
    // Literals are split where a hex digit follows an escape: written in one piece, \x1bB would be
    // read as a single, longer escape.
    std::string bytes;
    Keys keys;
  } cases[] = {
      {"letters, either case", "\x1bx\x1b" "B", {{0, 0x2D}, {0, 0x30}}},
      {"digit row", "\x1b" "1\x1b" "9\x1b" "0\x1b-\x1b=", {{0, 0x78}, {0, 0x80}, {0, 0x81}, {0, 0x82}, {0, 0x83}}},
      {"shifted digit row: the same keys", "\x1b!\x1b)\x1b+", {{0, 0x78}, {0, 0x81}, {0, 0x83}}},
      {"Enter from CR and LF", "\x1b\r\x1b\n", {{0, 0x1C}, {0, 0x1C}}},
      {"Backspace from DEL and ^H", "\x1b\x7f\x1b\x08", {{0, 0x0E}, {0, 0x0E}}},
      {"Tab", "\x1b\t", {{0, 0xA5}}},
      {"Space keeps its character", "\x1b ", {{' ', 0x39}}},
      {"punctuation", "\x1b;\x1b'\x1b`\x1b\\\x1b,\x1b.\x1b/\x1b]\x1b{",
       {{0, 0x27}, {0, 0x28}, {0, 0x29}, {0, 0x2B}, {0, 0x33}, {0, 0x34}, {0, 0x35}, {0, 0x1B}, {0, 0x1A}}},
      {"Ctrl and a letter: no PC key", "\x1b\x01\x1b\x1a" "a", {{'a', 0x1E}}},
      {"a character beyond ASCII: no PC key", "\x1b\xc3\xa9" "a", {{'a', 0x1E}}},
      {"Alt-ESC", "\x1b\x1b" "a", {{0, 0x01}, {'a', 0x1E}}},
      {"Alt and a key with a sequence: that key", "\x1b\x1b[A\x1b\x1bOP", {{0, 0x48}, {0, 0x3B}}},
  };
  for (const Case& c : cases) {
    host::KeyDecoder d;
    Keys got = decode(d, c.bytes, 0);
    EXPECT_EQ(got, c.keys) << c.name;
    EXPECT_EQ(d.deadline(), pc::kNever) << c.name;
    // Alt-ESC and the ESC key share scan code 0x01; the character, 0 or 27, is what tells them
    // apart.
    for (auto [ch, scan] : got) EXPECT_FALSE(ch == 27) << c.name;
  }
}

// How much had arrived decides the outcome at the deadline: one byte after ESC falls back to Alt
// and that key, while a longer piece such as ESC [ 1 2 yields nothing.
TEST(KeyDecoder, EscapeAndOneByteThatNeverBecameASequence) {
  // ESC [ and ESC O are the start of a sequence; cut short they are Alt-[ and Alt-O.
  struct Case {
    std::string bytes;
    Keys keys;
  } cases[] = {
      {"\x1b[", {{0, 0x1A}}},
      {"\x1bO", {{0, 0x18}}},
      {"\x1b\x1b", {{0, 0x01}}},
      {"\x1b[12", {}},
  };
  for (const Case& c : cases) {
    host::KeyDecoder d(30000000);
    // Leaves the ESC out of the failure text, where a terminal would act on it.
    EXPECT_TRUE(decode(d, c.bytes, 0).empty()) << c.bytes.substr(1);
    EXPECT_EQ(expire(d, d.deadline()), c.keys) << c.bytes.substr(1);
    EXPECT_EQ(d.deadline(), pc::kNever);
  }
}

TEST(KeyDecoder, LoneEscapeComesAfterAShortWait) {
  host::KeyDecoder d(30000000);
  EXPECT_TRUE(decode(d, "\x1b", 1000).empty());
  EXPECT_EQ(d.deadline(), 1000 + 30000000);
  // The deadline is inclusive: one nanosecond before it there is no key yet, and at the deadline
  // itself the key comes.
  EXPECT_TRUE(expire(d, 1000 + 29999999).empty());
  EXPECT_EQ(expire(d, 1000 + 30000000), (Keys{{27, 0x01}}));
  EXPECT_EQ(d.deadline(), pc::kNever);

  // ESC, then ESC after the wait: two ESC keys.
  EXPECT_TRUE(decode(d, "\x1b", 5).empty());
  EXPECT_EQ(expire(d, d.deadline()), (Keys{{27, 0x01}}));
  // Arrives at 40 ms, after the first ESC was settled. In one read the two bytes would have been a
  // single Alt-ESC.
  EXPECT_TRUE(decode(d, "\x1b", 40000000).empty());
  EXPECT_EQ(expire(d, d.deadline()), (Keys{{27, 0x01}}));
}

TEST(KeyDecoder, SequencesAndCharactersSplitAcrossReads) {
  host::KeyDecoder d(30000000);
  EXPECT_TRUE(decode(d, "\x1b", 0).empty());
  // The longer wait is counted from the ESC at time 0, not from this byte at 10 ms.
  EXPECT_TRUE(decode(d, "[", 10000000).empty());
  // Once a sequence has begun, its rest may take longer than the ESC wait.
  EXPECT_EQ(d.deadline(), host::KeyDecoder::kSequenceDelayNs);
  // At 50 ms the 30 ms ESC wait is long past, yet the sequence is still open and its last byte can
  // complete it.
  EXPECT_TRUE(expire(d, 50000000).empty());
  EXPECT_EQ(decode(d, "D", 60000000), (Keys{{0, 0x4B}}));

  // The first two of three UTF-8 bytes are held until the third makes U+2580, which is 0xDF in
  // CP437.
  EXPECT_TRUE(decode(d, "\xe2\x96", 0).empty());
  EXPECT_EQ(decode(d, "\x80", 1), (Keys{{0xDF, 0}}));  // ▀

  // A sequence that never ends is dropped, and is not taken for ESC.
  EXPECT_TRUE(decode(d, "\x1b[1", 0).empty());
  EXPECT_TRUE(expire(d, host::KeyDecoder::kSequenceDelayNs).empty());
  // A plain q shows that the dropped sequence left no state: it is taken neither as the end of ESC
  // [ 1 nor as Alt-q.
  EXPECT_EQ(decode(d, "q", 1), (Keys{{'q', 0x10}}));
}

// shift has one bit for each KG_ number, and locks holds the LED_ bits. KG_SHIFT does not say
// which side, so it becomes the left Shift bit, 0x02, and AltGr counts as Alt. The flags add up:
// Shift, Ctrl, Alt and Caps Lock give 0x02 + 0x04 + 0x08 + 0x40 = 0x4E.
TEST(ShiftFlags, LinuxConsoleStateToBiosBits) {
  struct Case {
    unsigned shift, locks;
    uint8_t bios;
  } cases[] = {
      {0, 0, 0x00},
      {1u << KG_SHIFT, 0, 0x02},
      {1u << KG_CTRL, 0, 0x04},
      {1u << KG_ALT, 0, 0x08},
      {1u << KG_ALTGR, 0, 0x08},
      {0, LED_CAP, 0x40},
      {0, LED_NUM | LED_SCR, 0x30},
      {(1u << KG_SHIFT) | (1u << KG_CTRL) | (1u << KG_ALT), LED_CAP, 0x4E},
  };
  for (const Case& c : cases) EXPECT_EQ(host::bios_shift_flags(c.shift, c.locks), c.bios) << c.shift << "/" << c.locks;
}

}  // namespace
