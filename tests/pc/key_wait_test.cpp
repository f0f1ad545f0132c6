// A program that does nothing but test for a keystroke waits for the next
// interrupt at the second test in a row; any other platform call between
// two tests keeps the test from waiting.
#include <gtest/gtest.h>

#include "pc/machine.h"
#include "pc/platform.h"

namespace {

constexpr int64_t kMs = 1000000;

struct KeyAt final : pc::EventSource {
  int64_t at;
  explicit KeyAt(int64_t t) : at(t) {}
  int64_t next_deadline() override { return at; }
  void service(int64_t now, short) override {
    if (now < at) return;
    at = pc::kNever;
    pc::machine().keyboard.push({27, 0x01});
  }
};

struct KeyWait : ::testing::Test {
  pc::VirtualClock clock;
  pc::Machine m{clock};
  pc::MachineScope scope{m};
  bool key_waiting() {
    pc::REGPACK r;
    r.r_ax = 0x0100;
    pc::intr(0x16, &r);
    return !(r.r_flags & pc::kZeroFlag);
  }
};

TEST_F(KeyWait, ALoopOfTestsAloneSleepsFromTickToTickUntilTheKey) {
  KeyAt key(1000 * kMs);
  m.add_source(&key);
  int tests = 0;
  while (!key_waiting() && tests < 1000) ++tests;
  m.remove_source(&key);
  EXPECT_EQ(clock.now(), 1000 * kMs);  // woke as the key came
  // About one test per tick (18.2 a second), not a spin.
  EXPECT_GE(tests, 17);
  EXPECT_LE(tests, 20);
}

TEST_F(KeyWait, ATestAfterAnyOtherCallAnswersAtOnce) {
  EXPECT_FALSE(key_waiting());  // the first test never waits
  for (int i = 0; i < 100; ++i) {
    (void)pc::inportb(0x21);
    EXPECT_FALSE(key_waiting());
    pc::gotoxy(1, 1);
    EXPECT_FALSE(key_waiting());
  }
  EXPECT_EQ(clock.now(), 0);
  m.keyboard.push({'a', 0x1E});
  EXPECT_TRUE(key_waiting());
  EXPECT_TRUE(key_waiting());  // still there: a test does not take it, and does not wait with one waiting
  EXPECT_EQ(clock.now(), 0);
}

}  // namespace
