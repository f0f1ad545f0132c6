#include <gtest/gtest.h>

#include <vector>

#include "pc/cp437.h"
#include "pc/machine.h"
#include "pc/platform.h"

namespace {

struct BiosTest : ::testing::Test {
  pc::VirtualClock clock;
  pc::Machine m{clock};
  pc::MachineScope scope{m};

  pc::REGPACK call(int intno, uint16_t ax, uint16_t bx = 0) {
    pc::REGPACK r;
    r.r_ax = ax;
    r.r_bx = bx;
    r.r_flags = 0x0202;  // some other flags that must survive
    pc::intr(intno, &r);
    return r;
  }
  // The program's keypress: test, then read; 0 when none, 0x100 + scan for character 0.
  int keypress() {
    pc::REGPACK r = call(0x16, 0x0100);
    if (r.r_flags & pc::kZeroFlag) return 0;
    r = call(0x16, 0x0000);
    return (r.r_ax & 0xFF) ? (r.r_ax & 0xFF) : 0x100 + (r.r_ax >> 8);
  }
};

TEST_F(BiosTest, NoKeystrokeWaiting) {
  pc::REGPACK r = call(0x16, 0x0100);
  EXPECT_TRUE(r.r_flags & pc::kZeroFlag);
  EXPECT_EQ(r.r_flags & 0x0202, 0x0202);
  EXPECT_EQ(keypress(), 0);
  EXPECT_TRUE(m.keyboard.empty());
}

TEST_F(BiosTest, TestLeavesTheKeystrokeAndReadTakesIt) {
  m.keyboard.push({'A', 0x1E});
  pc::REGPACK r = call(0x16, 0x0100);
  EXPECT_FALSE(r.r_flags & pc::kZeroFlag);
  EXPECT_EQ(r.r_ax, 0x1E41);
  EXPECT_EQ(m.keyboard.size(), 1);
  r = call(0x16, 0x0000);
  EXPECT_EQ(r.r_ax, 0x1E41);
  EXPECT_TRUE(m.keyboard.empty());
}

TEST_F(BiosTest, KeystrokesInOrderAndExtendedKeys) {
  std::vector<pc::Keystroke> keys = {{27, 0x01}, {'m', 0x32}, {0, 0x4D}, {0, 0x3B},
                                     {0, 0x48},  {13, 0x1C},  {0, 0}};
  for (auto k : keys) m.keyboard.push(k);
  std::vector<int> got;
  while (int k = keypress()) got.push_back(k);
  // Right is 0x14D, never 'M'; a keystroke of character 0 and scan 0 is 0x100.
  EXPECT_EQ(got, (std::vector<int>{27, 'm', 0x14D, 0x13B, 0x148, 13, 0x100}));
  EXPECT_EQ(keypress(), 0);
}

TEST_F(BiosTest, FullBufferDropsTheSixteenth) {
  int taken = 0;
  for (int i = 0; i < 16; ++i) taken += m.keyboard.push({uint8_t('a' + i), 0});
  EXPECT_EQ(taken, 15);
  std::string got;
  while (int k = keypress()) got += char(k);
  EXPECT_EQ(got, "abcdefghijklmno");
}

// A key that arrives later, the way the terminal delivers one.
struct LateKey final : pc::EventSource {
  int64_t at;
  bool done = false;
  explicit LateKey(int64_t t) : at(t) {}
  int64_t next_deadline() override { return done ? pc::kNever : at; }
  void service(int64_t now, short) override {
    if (!done && now >= at) {
      pc::machine().keyboard.push({'x', 0x2D});
      done = true;
    }
  }
};

TEST_F(BiosTest, ReadWaitsForTheNextKeystroke) {
  LateKey key(700000000);
  m.add_source(&key);
  pc::REGPACK r = call(0x16, 0x0000);
  EXPECT_EQ(r.r_ax, 0x2D78);
  EXPECT_EQ(clock.now(), 700000000);  // woke when the key came, not before or after
  m.remove_source(&key);
}

TEST_F(BiosTest, ShiftFlags) {
  m.keyboard.shift_flags = 0x40;  // Caps Lock only
  EXPECT_EQ(call(0x16, 0x0200).r_ax & 0xFF, 0x40);
  m.shift_source = [] { return uint8_t(0x02); };  // left Shift held, as the terminal reads it
  EXPECT_EQ(call(0x16, 0x0200).r_ax & 0xFF, 0x02);
}

TEST_F(BiosTest, ReadsCharacterAndAttributeAtTheCursor) {
  pc::textmode(pc::C80);
  pc::clrscr();
  pc::gotoxy(10, 4);
  pc::REGPACK r = call(0x10, 0x0800);
  EXPECT_EQ(r.r_ax & 0xFF, 32);  // blank
  EXPECT_EQ(r.r_ax >> 8, 0x07);

  pc::textcolor(14);
  pc::textbackground(1);
  pc::gotoxy(42, 7);
  pc::cprintf("%s", CP437("▀"));
  pc::gotoxy(42, 7);
  r = call(0x10, 0x0800);
  EXPECT_EQ(r.r_ax & 0xFF, 223);
  EXPECT_EQ(r.r_ax >> 8, 0x1E);
  EXPECT_EQ(pc::wherex(), 42);  // reading does not move the cursor
}

TEST_F(BiosTest, OtherInterruptsRunTheirVector) {
  static int hits;
  hits = 0;
  pc::setvect(0x60, [] { ++hits; });
  call(0x60, 0);
  EXPECT_EQ(hits, 1);
}

}  // namespace
