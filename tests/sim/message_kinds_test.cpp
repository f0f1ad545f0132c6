// The information message kinds a controller can be given: where the PC's
// reader would end up with each, and the endless one's stream.
#include <gtest/gtest.h>

#include <cctype>

#include "tests/sim/wire.h"

using simtest::Wire;

namespace {

// The answers to n 'm' requests, end bytes included.
std::string answers(Wire& w, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    const auto r = w.send("m");
    if (r.size() != 1) return s + "<no answer>";
    s += static_cast<char>(r.bytes[0]);
  }
  return s;
}

struct Placed {
  int row = 4;
  int breaks = 0;
  bool cut = false;  // some text went past column 77
  std::string digits;
};

// Where the PC's reader puts the text: column 40 of row 4, a '\n' to column
// 40 and a byte of 0x80 or more to column 49 of the next row.
Placed place(const std::string& m) {
  Placed p;
  int col = 40;
  for (unsigned char ch : m) {
    if (std::isdigit(ch) && p.digits.size() < 10) p.digits += static_cast<char>(ch);
    if (ch == '\n' || ch >= 0x80) {
      ++p.breaks;
      ++p.row;
      col = ch >= 0x80 ? 49 : 40;
    } else if (++col > 78) {
      p.cut = true;
    }
  }
  return p;
}

TEST(MessageKinds, TheLongerOneEndsBelowRow8WithALineTooLong) {
  sim::Options o;
  o.message = sim::MessageKind::longer;
  Wire w(o);
  const std::string m = w.c.message();
  const std::string got = answers(w, int(m.size()) + 1);
  EXPECT_EQ(got, m + '\0');
  const Placed p = place(m);
  EXPECT_EQ(p.digits, "2144091707");
  EXPECT_GE(p.row, 8) << "the configuration would still be shown";
  EXPECT_LE(p.row + 4, 19) << "the fields must stay in the box";
  EXPECT_TRUE(p.cut);
}

TEST(MessageKinds, TheEndlessOneNeverEndsAndRewinds) {
  sim::Options o;
  o.message = sim::MessageKind::endless;
  Wire w(o);
  const std::string round = w.c.message();
  ASSERT_FALSE(round.empty());
  // Six rounds hold more than the reader's 16 line breaks; none of them ends.
  const std::string got = answers(w, 6 * int(round.size()));
  std::string six;
  for (int i = 0; i < 6; ++i) six += round;
  EXPECT_EQ(got, six);
  EXPECT_EQ(got.find_first_of(std::string("\0\3", 2)), std::string::npos);
  EXPECT_GE(place(got).breaks, 16);

  answers(w, 5);
  EXPECT_EQ(w.send("z").size(), 1u);
  EXPECT_EQ(answers(w, int(round.size())), round);
}

}  // namespace
