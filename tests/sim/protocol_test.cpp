#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "tests/sim/wire.h"

using simtest::kMs;
using simtest::kSec;
using simtest::Wire;

namespace {

struct LengthCase {
  const char* name;
  std::string bytes;
  size_t reply;
};

class ReplyLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ReplyLength, EachCommandAnswersItsLength) {
  Wire w;
  EXPECT_EQ(w.send(GetParam().bytes).size(), GetParam().reply);
  // The line is in step afterwards: a status request still gets its 8 bytes.
  EXPECT_EQ(w.send("g").size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ReplyLength,
    ::testing::Values(LengthCase{"status", "g", 8}, LengthCase{"config", "c", 8}, LengthCase{"loadlist", "X", 1},
                      LengthCase{"message", "m", 1}, LengthCase{"rewind", "z", 1},
                      LengthCase{"write_size", std::string("V\x01\x10", 3), 0},
                      LengthCase{"write_config", std::string("V\x10\x05", 3), 0},
                      LengthCase{"less_water", "TB", 0}, LengthCase{"more_water", "TU", 0},
                      LengthCase{"load_setup", "LS", 0}, LengthCase{"unknown_letter", "G", 0},
                      LengthCase{"unknown_byte", std::string("\xff\x00\x03", 3), 0},
                      // A prefix not followed by its second letter gives way to
                      // the next command.
                      LengthCase{"T_then_status", "Tg", 8}, LengthCase{"L_then_config", "Lc", 8},
                      // The write takes any two bytes as address and value.
                      LengthCase{"write_swallows_letters", "Vgg", 0},
                      LengthCase{"two_requests", "gc", 16}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Timing, RepliesLeaveAfterTurnaroundAtLinePace) {
  Wire w;
  w.t = 1000 * kMs;
  const int64_t sent = w.t + sim::Controller::kCharNs;  // the 'g' has arrived
  const auto r = w.send("g");
  ASSERT_EQ(r.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(r.times[i], sent + sim::Controller::kTurnaroundNs + static_cast<int64_t>(i + 1) * sim::Controller::kCharNs);
  }
  // A request made while a reply is still on the line queues behind it.
  sim::Controller c;
  c.receive('g', 0);
  c.receive('m', 10 * kMs);
  uint8_t b;
  int64_t last = 0;
  for (int i = 0; i < 9; ++i) {
    last = c.next_output_time();
    ASSERT_TRUE(c.take_output(last, &b));
  }
  EXPECT_EQ(last, sim::Controller::kTurnaroundNs + 9 * sim::Controller::kCharNs);
  EXPECT_EQ(c.next_output_time(), INT64_MAX);
  EXPECT_FALSE(c.take_output(last + kSec, &b));
}

TEST(Timing, NothingIsTakenBeforeItsTime) {
  sim::Controller c;
  c.receive('X', 0);
  const int64_t at = c.next_output_time();
  uint8_t b;
  EXPECT_FALSE(c.take_output(at - 1, &b));
  EXPECT_TRUE(c.take_output(at, &b));
}

TEST(Timing, HalfCommandIsDroppedAfterAGap) {
  Wire w;
  w.send("V");
  w.wait(2 * kSec);
  EXPECT_EQ(w.send("g").size(), 8u);  // not taken as the write's address
  w.send("T");
  w.wait(2 * kSec);
  EXPECT_EQ(w.send("B").size(), 0u);
  EXPECT_EQ(w.c.plant().throttle, 0);
}

std::vector<uint8_t> load_list(Wire& w, int n) {
  std::vector<uint8_t> v;
  for (int i = 0; i < n; ++i) {
    const auto r = w.send("X");
    if (r.size() != 1) return {};
    v.push_back(r.bytes[0]);
  }
  return v;
}

class LoadCycle : public ::testing::TestWithParam<int> {};

TEST_P(LoadCycle, CountThenSizesThenCountAgain) {
  const int n = GetParam();
  sim::Options o;
  o.loads = n;
  Wire w(o);
  w.send("c");
  const auto v = load_list(w, 2 * (n + 1) + 1);
  ASSERT_EQ(v.size(), static_cast<size_t>(2 * (n + 1) + 1));
  for (int cycle = 0; cycle < 2; ++cycle) {
    const size_t base = static_cast<size_t>(cycle * (n + 1));
    EXPECT_EQ(v[base], n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(v[base + 1 + i], w.c.sizes()[i]) << "load " << i + 1;
  }
  EXPECT_EQ(v.back(), n);
}

TEST_P(LoadCycle, ConfigRequestRestartsAtTheCount) {
  const int n = GetParam();
  sim::Options o;
  o.loads = n;
  Wire w(o);
  // Make every size a count-like value: read right after a 'c', none of
  // them must be taken for the count.
  for (int i = 1; i <= n; ++i) w.send({'V', static_cast<uint8_t>(i), static_cast<uint8_t>(n)});
  load_list(w, 3);  // somewhere inside the list
  w.send("c");
  const auto v = load_list(w, n + 2);
  ASSERT_EQ(v.size(), static_cast<size_t>(n + 2));
  EXPECT_EQ(v[0], n);
  for (int i = 1; i <= n; ++i) EXPECT_EQ(v[i], n);
  EXPECT_EQ(v[n + 1], n);
}

INSTANTIATE_TEST_SUITE_P(Units, LoadCycle, ::testing::Values(7, 15),
                         [](const auto& info) { return std::to_string(info.param); });

TEST(Writes, SizesAndConfigSeenAgain) {
  sim::Options o;
  o.loads = 7;
  Wire w(o);
  const auto before = w.c.sizes();
  w.send({'V', 0, 99});
  for (uint8_t k = 1; k <= 7; ++k) w.send({'V', static_cast<uint8_t>(15 + k), static_cast<uint8_t>(100 + k)});
  w.send({'V', 1, 0});
  w.send({'V', 7, 255});
  w.send({'V', 8, 42});   // beyond a 7-load unit
  w.send({'V', 23, 42});  // no such address
  w.send({'V', 255, 42});

  const auto cfg = w.send("c").bytes;
  ASSERT_EQ(cfg.size(), 8u);
  EXPECT_EQ(cfg[0], 99);
  for (int k = 1; k <= 7; ++k) EXPECT_EQ(cfg[k], 100 + k) << "byte " << k;

  const auto v = load_list(w, 8);
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[0], 7);
  EXPECT_EQ(v[1], 0);
  for (int i = 2; i <= 6; ++i) EXPECT_EQ(v[i], before[i - 1]);
  EXPECT_EQ(v[7], 255);
  EXPECT_EQ(w.c.sizes()[7], before[7]);
}

TEST(Writes, TwoByteSettingFortyMillisecondsApart) {
  Wire w;
  w.send({'V', 20, 0x01});
  w.wait(40 * kMs);
  w.send({'V', 21, 0x2C});
  const auto cfg = w.send("c").bytes;
  ASSERT_EQ(cfg.size(), 8u);
  EXPECT_EQ(cfg[5], 0x01);
  EXPECT_EQ(cfg[6], 0x2C);
}

std::string read_message(Wire& w, size_t limit = 400) {
  std::string s;
  for (size_t i = 0; i < limit; ++i) {
    const auto r = w.send("m");
    if (r.size() != 1) return "<no answer>";
    if (r.bytes[0] == 0) return s;
    s += static_cast<char>(r.bytes[0]);
  }
  return "<no end>";
}

TEST(Message, StreamEndsRestartsAndRewinds) {
  Wire w;
  const std::string m = read_message(w);
  EXPECT_EQ(m, w.c.message());
  EXPECT_EQ(read_message(w), m);  // after the end byte it starts over

  for (int i = 0; i < 5; ++i) w.send("m");
  const auto z = w.send("z");
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(read_message(w), m);
}

// Walks the message as the PC's reader places it: text from column 40 of
// row 4, '\n' to column 40 and a byte of 0x80 or more to column 49 of the
// next row.
TEST(Message, IdentifiesTheFirmwareAndLeavesRoomForTheConfiguration) {
  for (int loads : {7, 15}) {
    sim::Options o;
    o.loads = loads;
    Wire w(o);
    const std::string m = read_message(w);
    std::string digits;
    int row = 4, col = 40, breaks = 0, indents = 0;
    for (unsigned char ch : m) {
      ASSERT_NE(ch, 3) << "an early end byte";
      ASSERT_NE(ch, '\r');
      if (std::isdigit(ch) && digits.size() < 10) digits += static_cast<char>(ch);
      if (ch == '\n' || ch >= 0x80) {
        ++breaks;
        indents += ch >= 0x80;
        ++row;
        col = ch >= 0x80 ? 49 : 40;
      } else {
        EXPECT_LT(col, 78) << "text beyond the box on row " << row;
        ++col;
      }
    }
    ASSERT_EQ(digits.size(), 10u);
    EXPECT_EQ(digits, "2144091707");  // 2.14, 09/17/2004, board 7
    EXPECT_EQ(indents, 1);
    EXPECT_GE(breaks, 2);
    // The three fields go two rows below the last row; the configuration
    // then starts on row 11 and must not cover the last field.
    EXPECT_LE(row + 4, 10) << "message ends on row " << row;
  }
}

}  // namespace
