// The serial driver against the emulated 8250 and 8259, in virtual time.
#include <gtest/gtest.h>

#include "comm/COMM.h"
#include "tests/app/scenario.h"

namespace {

using namespace scen;

struct DriverTest : ::testing::Test, Rig {
  tav::COMMTABLE* com1 = &tav::port[0];
  void open(int comms = 1) {
    tav::comms = static_cast<signed char>(comms);
    start();
    tav::init_a2d();
  }
  // Lets the line deliver what was pushed, with room to spare.
  void settle(int chars) { run_until(machine.now() + (chars + 2) * kCharNs); }
};

struct PortCase {
  int comms;
  int record;
  int vector;
  int irq;
  uint16_t base;
  pc::Isr entry;
};

TEST_F(DriverTest, OpenSetsUpOnlyTheSelectedPortAndCloseRestoresEverything) {
  for (const PortCase& c : {PortCase{1, 0, 0x0C, 4, 0x3F8, tav::com1handler},
                            PortCase{2, 1, 0x0B, 3, 0x2F8, tav::com2handler}}) {
    SCOPED_TRACE(c.comms);
    tav::reset_program_state();
    const MachineSnapshot before = snapshot();
    const int other = c.comms == 1 ? 1 : 0;  // the other UART's index in the snapshot
    open(c.comms);

    EXPECT_EQ(machine.getvect(c.vector), c.entry);
    EXPECT_EQ(machine.getvect(0x1C), tav::timeint);
    EXPECT_EQ(machine.pic().imr, before.imr & ~(1 << c.irq));
    EXPECT_TRUE(uart(c.comms)->format().is_1200_8n2());
    EXPECT_EQ(machine.in(uint16_t(c.base + 1)), 0x01);  // received data only
    EXPECT_EQ(machine.in(uint16_t(c.base + 4)), 0x0F);  // DTR RTS OUT1 OUT2
    const tav::COMMTABLE& p = tav::port[c.record];
    EXPECT_EQ(p.ubase, c.base);
    EXPECT_EQ(p.irq, c.irq);
    EXPECT_EQ(p.ivect, c.vector);
    EXPECT_EQ(p.rsize, 2048);
    EXPECT_EQ(p.rtime, 3);
    EXPECT_EQ(p.ttime, 2);
    EXPECT_EQ(p.comm_isr[1], before.vec[c.vector - 0x0B]);

    const MachineSnapshot open_state = snapshot();
    EXPECT_EQ(open_state.uart[other], before.uart[other]);
    EXPECT_EQ(open_state.vec[c.comms == 1 ? 0 : 1], before.vec[c.comms == 1 ? 0 : 1]);
    EXPECT_EQ(tav::port[1 - c.record].ubase, 0) << "the other record stays closed";

    tav::close_a2d();
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(tav::a2d_open);
  }
}

TEST_F(DriverTest, CloseMasksTheLineAgainOnlyIfItWasMasked) {
  for (uint8_t imr : {uint8_t(0xB8), uint8_t(0xA8)}) {  // COM1's line 4 masked, unmasked
    SCOPED_TRACE(int(imr));
    machine.pic().imr = imr;
    open(1);
    EXPECT_EQ(machine.pic().imr & 0x10, 0);
    tav::close_a2d();
    EXPECT_EQ(machine.pic().imr, imr);
  }
}

struct DivisorCase {
  int comms;
  uint16_t found;
  uint16_t after;
  const char* printed;
};

TEST(DriverUart, DivisorFoundIsPutBackAndZeroIsWarnedAbout) {
  const DivisorCase cases[] = {
      {1, 0, 96,
       "\n\nCannot set baud rate on serial port COM1.\n"
       "The COM1 port may be damaged. Trying to use it anyway:\n\n"},
      {2, 0, 96,
       "\n\nCannot set baud rate on serial port COM2.\n"
       "The COM2 port may be damaged. Trying to use it anyway:\n\n"},
      {1, 12, 12, ""},    // 9600
      {2, 384, 384, ""},  // 300
      {1, 96, 96, ""},
  };
  for (const DivisorCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "COM" << c.comms << " divisor " << c.found);
    Rig rig;
    rig.setups[size_t(c.comms - 1)].power_on.divisor = c.found;
    rig.setups[size_t(c.comms - 1)].power_on.lcr = 0x1B;  // 8E1
    rig.setups[size_t(c.comms - 1)].power_on.mcr = 0x03;
    MachineSnapshot before = rig.snapshot();
    tav::comms = static_cast<signed char>(c.comms);
    ::testing::internal::CaptureStdout();
    tav::init_a2d();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_TRUE(rig.uart(c.comms)->format().is_1200_8n2());
    tav::close_a2d();
    MachineSnapshot after = rig.snapshot();
    EXPECT_EQ(after.uart[c.comms - 1].divisor, c.after);
    before.uart[c.comms - 1].divisor = c.after;
    EXPECT_EQ(after, before);
  }
}

TEST_F(DriverTest, ReceivedBytesWaitInTheRingInOrder) {
  open();
  line[0]->push_at(machine.now(), {0x11, 0x22, 0x33});
  settle(3);
  EXPECT_EQ(tav::port_getn(com1), 3);
  const int64_t t0 = machine.now();
  uint8_t buf[5] = {0, 0, 0, 0xEE, 0xEE};
  EXPECT_EQ(tav::port_get(buf, 0, com1), 1);
  EXPECT_EQ(tav::port_get(buf, 2, com1), 1);
  EXPECT_EQ(machine.now(), t0) << "waiting bytes are taken at once";
  EXPECT_EQ(buf[0], 0x11);
  EXPECT_EQ(buf[1], 0x22);
  // The third byte comes, the fourth times out: bytes before it are kept.
  EXPECT_EQ(tav::port_get(buf + 2, 3, com1), 0);
  EXPECT_EQ(buf[2], 0x33);
  EXPECT_EQ(buf[3], 0xEE);
  EXPECT_EQ(buf[4], 0xEE);
}

// A serial server hands over in one piece what the wire brought: the
// program has it as soon as it arrives, and a flood passes through the
// ring at once, so the flush leaves nothing to come later.
TEST_F(DriverTest, BytesHandedOverTogetherAreTakenAtOnceAndAFloodGoesWithOneFlush) {
  open();
  const int64_t t0 = machine.now() + 20 * kMs;
  line[0]->burst_at(t0, {1, 2, 3, 4, 5, 6, 7, 8});
  uint8_t buf[8] = {};
  EXPECT_EQ(tav::port_get(buf, 8, com1), 1);
  EXPECT_EQ(machine.now(), t0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  const int64_t t1 = machine.now() + kMs;
  line[0]->burst_at(t1, std::vector<uint8_t>(60000, 0xFF));
  run_until(t1 + kMs);
  EXPECT_EQ(tav::port_getn(com1), 2047);
  EXPECT_EQ(uart(1)->rx_queued(), 0u);
  tav::port_rflush(com1);
  run_until(t1 + kSec);
  EXPECT_EQ(tav::port_getn(com1), 0);
}

TEST_F(DriverTest, FullRingDropsTheOldestByteAndKeepsTheCount) {
  open();
  std::vector<uint8_t> bytes(2048);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i % 251);
  line[0]->push_at(machine.now(), bytes);
  settle(2048);
  EXPECT_EQ(tav::port_getn(com1), 2047);
  for (int i = 1; i < 2048; ++i) {
    uint8_t c = 0;
    ASSERT_EQ(tav::port_getc(&c, com1), 1) << i;
    ASSERT_EQ(c, i % 251) << i;
  }
  EXPECT_EQ(tav::port_getn(com1), 0);
}

TEST_F(DriverTest, FlushDropsEverythingWaiting) {
  open();
  line[0]->push_at(machine.now(), {1, 2, 3, 4, 5});
  settle(5);
  ASSERT_EQ(tav::port_getn(com1), 5);
  tav::port_rflush(com1);
  EXPECT_EQ(tav::port_getn(com1), 0);
  EXPECT_EQ(com1->rhead, 0);
  EXPECT_EQ(com1->rtail, 0);
  uint8_t c = 0x5A;
  EXPECT_EQ(tav::port_getc(&c, com1), 0);
  EXPECT_EQ(c, 0x5A);
  // The ring works on from the start.
  line[0]->push_at(machine.now(), {9});
  settle(1);
  EXPECT_EQ(tav::port_getc(&c, com1), 1);
  EXPECT_EQ(c, 9);
}

TEST_F(DriverTest, ReceiveTimeoutIsTwoToThreeTicksWhereverItStarts) {
  open();
  for (int64_t phase : {int64_t(1), 20 * kMs, 54 * kMs}) {
    SCOPED_TRACE(phase);
    run_until(machine.next_tick_time() + phase);
    const int64_t t0 = machine.now();
    uint8_t c = 0xAA;
    EXPECT_EQ(tav::port_getc(&c, com1), 0);
    EXPECT_EQ(c, 0xAA);
    const int64_t took = machine.now() - t0;
    EXPECT_GT(took, 2 * pc::tick_time(1));
    EXPECT_LE(took, 3 * pc::tick_time(1));
    EXPECT_GE(took, 110 * kMs);
    EXPECT_LE(took, 165 * kMs);
  }
}

TEST_F(DriverTest, SentBytesGoOutBackToBackAt1200_8N2) {
  open();
  const int64_t t0 = machine.now();
  EXPECT_EQ(tav::port_putc('T', com1), 1);
  EXPECT_EQ(tav::port_putc('B', com1), 1);
  settle(2);
  ASSERT_EQ(line[0]->sent.size(), 2u);
  EXPECT_EQ(line[0]->sent_text(), "TB");
  EXPECT_TRUE(line[0]->sent[0].fmt.is_1200_8n2());
  EXPECT_EQ(line[0]->sent[0].t - t0, kCharNs);
  EXPECT_EQ(line[0]->sent[1].t - line[0]->sent[0].t, kCharNs);
}

TEST_F(DriverTest, DrainReturnsAsTheLastByteHasLeftAndTimesOutOnAStuckOne) {
  open();
  const int64_t t0 = machine.now();
  EXPECT_EQ(tav::port_drain(com1), 1) << "nothing sent: empty at once";
  EXPECT_EQ(machine.now(), t0);
  tav::port_putc('g', com1);
  tav::port_putc('c', com1);
  EXPECT_EQ(tav::port_drain(com1), 1);
  EXPECT_EQ(machine.now() - t0, 2 * kCharNs);
  EXPECT_EQ(line[0]->sent.back().t, machine.now());
  // About 6 s per character: the wait gives up after its one to two ticks.
  tav::outportb(0x3FB, 0x87);
  tav::outportb(0x3F8, 0xFF);
  tav::outportb(0x3F9, 0xFF);
  tav::outportb(0x3FB, 0x07);
  tav::port_putc('a', com1);
  const int64_t t1 = machine.now();
  EXPECT_EQ(tav::port_drain(com1), 0);
  EXPECT_GT(machine.now() - t1, pc::tick_time(1));
  EXPECT_LE(machine.now() - t1, 2 * pc::tick_time(1));
}

TEST_F(DriverTest, TransmitterThatDoesNotFreeUpTimesOutInOneToTwoTicks) {
  open();
  // A divisor of 65535 makes one character take about 6 s.
  tav::outportb(0x3FB, 0x87);
  tav::outportb(0x3F8, 0xFF);
  tav::outportb(0x3F9, 0xFF);
  tav::outportb(0x3FB, 0x07);
  EXPECT_EQ(tav::port_putc('a', com1), 1);
  EXPECT_EQ(tav::port_putc('b', com1), 1);  // waits in the holding register
  const int64_t t0 = machine.now();
  EXPECT_EQ(tav::port_putc('c', com1), 0);
  const int64_t took = machine.now() - t0;
  EXPECT_GT(took, pc::tick_time(1));
  EXPECT_LE(took, 2 * pc::tick_time(1));
}

TEST_F(DriverTest, ARecordNeverOpenedReturnsAtOnceWithoutTouchingHardware) {
  start();
  const int64_t t0 = machine.now();
  uint8_t c = 7;
  EXPECT_EQ(tav::port_getc(&c, &tav::port[5]), 0);
  EXPECT_EQ(tav::port_putc('g', &tav::port[5]), 0);
  EXPECT_EQ(tav::port_drain(&tav::port[5]), 0);
  EXPECT_EQ(c, 7);
  EXPECT_EQ(machine.now(), t0);
  EXPECT_EQ(line[0]->opens, 0);
}

TEST_F(DriverTest, TickCountsBothTimeoutsDownToZeroOnly) {
  open();
  run_until(machine.next_tick_time() + kMs);
  tav::ticks[0] = 2;
  tav::ticks[1] = 5;
  tav::ticks[2] = 7;
  run_until(machine.next_tick_time() + 2 * pc::tick_time(1) + kMs);  // three ticks
  EXPECT_EQ(tav::ticks[0], 0);
  EXPECT_EQ(tav::ticks[1], 2);
  EXPECT_EQ(tav::ticks[2], 7);
}

TEST_F(DriverTest, RtsIsOnOnlyForFlagOne) {
  open();
  for (int flag : {1, 0, 2, -1}) {
    tav::rts(flag, com1);
    EXPECT_EQ(machine.in(0x3FC), flag == 1 ? 0x0B : 0x09) << flag;
  }
}

// However the program ends, the exit hook puts the machine back.
int ends_by_exit(int, char**) {
  tav::init_a2d();
  tav::exit(3);
}
int ends_by_signal(int, char**) {
  tav::init_a2d();
  pc::Machine::request_termination(SIGTERM);
  for (;;) tav::halt();
}
int returns_without_close(int, char**) {
  tav::init_a2d();
  return 5;
}

TEST(DriverExit, VectorsMaskAndUartGoBackOnEveryWayOut) {
  struct Case {
    int (*entry)(int, char**);
    int status;
  };
  for (const Case& c : {Case{ends_by_exit, 3}, Case{ends_by_signal, 128 + SIGTERM}, Case{returns_without_close, 5}}) {
    Rig rig;
    rig.setups[0].power_on.divisor = 12;
    const MachineSnapshot before = rig.snapshot();
    char name[] = "t";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(pc::run_program(c.entry, 1, argv), c.status);
    EXPECT_EQ(rig.snapshot(), before) << c.status;
    EXPECT_FALSE(tav::a2d_open);
  }
}

}  // namespace

// ---------------------------------------------------------------- a late wake

struct LateCase {
  int64_t late;        // how long after each deadline the host wakes
  int64_t turnaround;  // from the end of 'g' to the start of the reply
  int64_t stray = -1;  // when a byte not asked for is in, from the start of 'g'; -1: none
};

// A loaded host wakes late when the request has left: the transmitter
// emptying, what arrived while 'g' was going out and the reply's first
// bytes reach the machine together. The reply is whole; the byte that was
// on its way before the request had left is not part of it.
TEST_F(DriverTest, AReplyComesWholeHoweverLateTheHostWakesAfterTheRequest) {
  open();
  const std::vector<uint8_t> reply{0x20, 0x70, 0xA5, 0x08, 0x80, 0xEA, 100, 0x3C};
  int64_t stray = -1;
  line[0]->respond = [&](uint8_t b, int64_t) { return b == 'g' ? reply : std::vector<uint8_t>{}; };
  every_poll = [&] {  // as 'g' starts to go
    if (stray >= 0) line[0]->push_at(machine.now() + stray - kCharNs, {0x99});
  };
  for (const LateCase& c : {LateCase{0, 0}, LateCase{15 * kMs, 3 * kMs}, LateCase{15 * kMs, 0},
                            LateCase{40 * kMs, 0}, LateCase{0, 3 * kMs, 4 * kMs},
                            LateCase{20 * kMs, 3 * kMs, 4 * kMs}, LateCase{15 * kMs, 0, kCharNs}}) {
    SCOPED_TRACE(::testing::Message() << "late " << c.late << ", turnaround " << c.turnaround << ", stray "
                                      << c.stray);
    clock.oversleep = c.late;
    line[0]->turnaround = c.turnaround;
    stray = c.stray;
    uint8_t got[8] = {};
    EXPECT_EQ(tav::Serial_Read_n_Bytes(com1, got, 8, 'g', true), 8);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), got));
    clock.oversleep = 0;
    settle(2);
    EXPECT_EQ(tav::port_getn(com1), 0) << "nothing left over";
  }
}

// Held back until the program has seen the transmitter empty or waits
// again: a request whose answer is taken without looking at the
// transmitter gets it as well.
TEST_F(DriverTest, AnAnswerToARequestNotDrainedComesAfterALateWake) {
  open();
  line[0]->respond = [](uint8_t b, int64_t) { return b == 'X' ? std::vector<uint8_t>{15} : std::vector<uint8_t>{}; };
  line[0]->turnaround = 0;
  clock.oversleep = 15 * kMs;
  const int64_t t0 = machine.now();
  EXPECT_EQ(tav::Serial_Askfor_1_Byte(com1, 'X'), 15);
  EXPECT_LE(machine.now() - t0, 2 * kCharNs + 2 * clock.oversleep);
}
