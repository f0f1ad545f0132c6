#include "pc/machine.h"

#include <gtest/gtest.h>

#include "pc/platform.h"

namespace {

using pc::Machine;

struct MachineTest : ::testing::Test {
  pc::VirtualClock clock;
  Machine m{clock};
  pc::MachineScope scope{m};
};

int g_user_ticks = 0;
void count_tick() { ++g_user_ticks; }

TEST_F(MachineTest, TickPeriodAndUserHook) {
  EXPECT_EQ(pc::tick_time(1), 54925401);  // 65536 / 1193182 s
  g_user_ticks = 0;
  pc::setvect(0x1C, count_tick);
  int64_t start = clock.now();
  while (g_user_ticks < 10) pc::halt();
  // Ten ticks, landing exactly on the tenth tick boundary.
  EXPECT_EQ(clock.now() - start, pc::tick_time(10));
  EXPECT_EQ(m.bios_ticks(), 10u);
}

// The tick keeps its period however long the machine has been up: hours,
// months, a year (its times are exact fractions of a large product).
TEST_F(MachineTest, TickPeriodHoldsAfterLongUptimes) {
  g_user_ticks = 0;
  pc::setvect(0x1C, count_tick);
  constexpr int64_t kHour = 3600LL * 1000000000LL;
  for (int64_t up : {kHour, 3 * kHour, 30 * 24 * kHour, 90 * 24 * kHour, 365 * 24 * kHour}) {
    SCOPED_TRACE(up / kHour);
    clock.advance_to(up);  // ticks over the jump are lost, as on a busy PC
    const int first = g_user_ticks + 1;  // the one tick that was due at once
    // Bounded: a tick grid gone wrong must fail here, not hang.
    for (int i = 0; i < 1000 && g_user_ticks <= first; ++i) pc::halt();
    const int64_t t1 = clock.now();
    const uint32_t bios1 = m.bios_ticks();
    for (int i = 0; i < 1000 && g_user_ticks < first + 101; ++i) pc::halt();
    EXPECT_NEAR(double(clock.now() - t1), 100 * 54925401.15, 1.0);
    EXPECT_EQ(m.bios_ticks() - bios1, 100u);
    // On a boundary of the tick grid that started with the machine.
    const __int128 k = (__int128(t1) * pc::kPitHz) / (__int128(pc::kTickDivisor) * 1000000000);
    EXPECT_TRUE(t1 == int64_t(k * pc::kTickDivisor * 1000000000 / pc::kPitHz) ||
                t1 == int64_t((k + 1) * pc::kTickDivisor * 1000000000 / pc::kPitHz));
  }
}

// A wait loaded with 3 ticks, as the byte timeouts do.
int g_count = 0;
void countdown() {
  if (g_count) --g_count;
}

TEST_F(MachineTest, ThreeTickWaitEndsBetweenTwoAndThreePeriods) {
  pc::setvect(0x1C, countdown);
  for (int phase : {1, 20000000, 54000000}) {
    m.sleep_until(clock.now() + phase);  // start somewhere inside a period
    int64_t start = clock.now();
    g_count = 3;
    while (g_count) pc::halt();
    int64_t took = clock.now() - start;
    EXPECT_GT(took, 2 * pc::tick_time(1) - 1) << phase;
    EXPECT_LE(took, 3 * pc::tick_time(1)) << phase;
  }
}

TEST_F(MachineTest, UnmappedPortReadsFF) { EXPECT_EQ(pc::inportb(0x3FD), 0xFF); }

int g_irq4 = 0;
void irq4_no_eoi() { ++g_irq4; }
void irq4_eoi() {
  ++g_irq4;
  pc::outportb(0x20, 0x20);
}

TEST_F(MachineTest, MaskedOrInServiceLineIsHeld) {
  g_irq4 = 0;
  pc::setvect(0x0C, irq4_no_eoi);
  EXPECT_EQ(pc::inportb(0x21) & 0x10, 0x10);  // masked as the BIOS leaves it
  m.set_irq_line(4, true);
  m.poll();
  EXPECT_EQ(g_irq4, 0);  // masked: held
  pc::outportb(0x21, pc::inportb(0x21) & ~0x10);
  EXPECT_EQ(g_irq4, 1);  // delivered once unmasked
  m.set_irq_line(4, false);
  m.set_irq_line(4, true);
  m.poll();
  EXPECT_EQ(g_irq4, 1);  // still in service: held
  pc::outportb(0x20, 0x20);
  EXPECT_EQ(g_irq4, 2);  // acknowledged: the new request comes in
  pc::outportb(0x20, 0x20);

  pc::disable();
  m.set_irq_line(4, false);
  m.set_irq_line(4, true);
  m.poll();
  EXPECT_EQ(g_irq4, 2);  // interrupts off: held
  pc::enable();
  EXPECT_EQ(g_irq4, 3);
  pc::outportb(0x20, 0x20);
}

TEST_F(MachineTest, TimerHasPriorityOverSerialInService) {
  g_irq4 = 0;
  g_user_ticks = 0;
  pc::setvect(0x1C, count_tick);
  pc::setvect(0x0C, irq4_no_eoi);
  pc::outportb(0x21, 0);
  m.set_irq_line(4, true);
  m.poll();
  ASSERT_EQ(g_irq4, 1);
  int64_t t = clock.now();
  while (g_user_ticks == 0) pc::halt();  // IRQ 4 in service does not block IRQ 0
  EXPECT_LE(clock.now() - t, pc::tick_time(1));
}

TEST_F(MachineTest, VectorsSetAndPutBack) {
  pc::Isr old1c = pc::getvect(0x1C), old0c = pc::getvect(0x0C);
  EXPECT_EQ(old1c, &pc::bios_user_tick_isr);
  pc::setvect(0x1C, countdown);
  pc::setvect(0x0C, irq4_eoi);
  EXPECT_EQ(pc::getvect(0x1C), &countdown);
  pc::setvect(0x1C, old1c);
  pc::setvect(0x0C, old0c);
  EXPECT_EQ(pc::getvect(0x1C), old1c);
  EXPECT_EQ(pc::getvect(0x0C), old0c);
}

TEST_F(MachineTest, DelayAndCalendarShareTheClock) {
  long t0 = pc::time(nullptr);
  pc::delay(3000);
  EXPECT_EQ(pc::time(nullptr), t0 + 3);
  EXPECT_GE(clock.now(), 3000000000LL);
}

TEST_F(MachineTest, TerminationRequestEndsAtTheNextWait) {
  Machine::request_termination(15);
  try {
    pc::halt();
    FAIL() << "halt returned";
  } catch (const pc::ProgramExit& e) {
    EXPECT_EQ(e.signal, 15);
    EXPECT_EQ(e.status, 143);
  }
}

}  // namespace
