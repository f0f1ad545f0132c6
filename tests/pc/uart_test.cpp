#include "pc/uart8250.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "host/serial_ports.h"
#include "pc/platform.h"

namespace {

using pc::Uart8250;
using U = pc::Uart8250;
constexpr int64_t kChar1200 = 9166666;  // 11 bits at 1200 bit/s

// A scripted far end: records what the UART tells it, delivers bytes at set times.
struct ScriptLine final : pc::SerialLine {
  struct Sent {
    uint8_t byte;
    int64_t at, done;
  };
  std::vector<Sent> sent;
  std::vector<pc::LineFormat> formats;
  std::vector<std::pair<bool, bool>> modem;
  std::deque<std::pair<int64_t, uint8_t>> incoming;
  uint8_t inputs = 0;
  int opens = 0;
  std::string fail;

  bool open(int64_t, std::string* error) override {
    ++opens;
    if (fail.empty()) return true;
    *error = fail;
    return false;
  }
  void set_format(const pc::LineFormat& f) override { formats.push_back(f); }
  void set_modem(bool dtr, bool rts) override { modem.emplace_back(dtr, rts); }
  uint8_t modem_inputs() override { return inputs; }
  void send(uint8_t b, int64_t now, int64_t done) override { sent.push_back({b, now, done}); }
  int64_t next_deadline() override { return incoming.empty() ? pc::kNever : incoming.front().first; }
  void service(int64_t now, short) override {
    while (!incoming.empty() && incoming.front().first <= now) {
      const auto [at, b] = incoming.front();
      incoming.pop_front();
      deliver(&b, 1, at);
    }
  }
  std::string describe() const override { return "script"; }
  // Bytes that reach the host at `t` in one read (a burst).
  void arrive(int64_t t, std::initializer_list<uint8_t> bytes) { arrive(t, std::vector<uint8_t>(bytes)); }
  void arrive(int64_t t, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) incoming.emplace_back(t, b);
  }
};

struct UartTest : ::testing::Test {
  pc::VirtualClock clock;
  pc::Machine m{clock};
  pc::MachineScope scope{m};
  ScriptLine* line = nullptr;
  std::unique_ptr<host::SerialPorts> ports;

  void SetUp() override { build({}); }
  void build(const pc::UartPowerOn& p) {
    ports.reset();
    std::array<host::PortSetup, 3> s;
    auto l = std::make_unique<ScriptLine>();
    line = l.get();
    s[0].power_on = p;
    s[0].line = std::move(l);
    ports = std::make_unique<host::SerialPorts>(m, std::move(s));
  }
  static uint8_t in(int reg) { return pc::inportb(uint16_t(0x3F8 + reg)); }
  static void out(int reg, uint8_t v) { pc::outportb(uint16_t(0x3F8 + reg), v); }
  static void program(uint16_t divisor, uint8_t lcr) {
    out(U::LCR, 0x80);
    out(U::DLL, uint8_t(divisor));
    out(U::DLM, uint8_t(divisor >> 8));
    out(U::LCR, lcr);
  }
  void wait_until(int64_t t) { m.sleep_until(t); }
};

// ---------------------------------------------------------------- registers

TEST_F(UartTest, PowerOnStateReadsBackThroughTheDivisorLatch) {
  struct Case {
    uint16_t divisor;
    uint8_t lcr, ier, mcr;
  };
  for (Case c : {Case{0, 0x03, 0x00, 0x00}, Case{12, 0x03, 0x00, 0x00}, Case{96, 0x07, 0x01, 0x0B},
                 Case{0x0180, 0x1F, 0x0F, 0x1F}}) {
    build({.divisor = c.divisor, .lcr = c.lcr, .ier = c.ier, .mcr = c.mcr});
    SCOPED_TRACE(c.divisor);
    EXPECT_EQ(in(U::IER), c.ier);
    EXPECT_EQ(in(U::LCR), c.lcr);
    EXPECT_EQ(in(U::MCR), c.mcr);
    out(U::LCR, 0x80);
    EXPECT_EQ(in(U::DLL), c.divisor & 0xFF);
    EXPECT_EQ(in(U::DLM), c.divisor >> 8);
    out(U::LCR, c.lcr);
    EXPECT_EQ(in(U::IER), c.ier);  // the latch and IER share +1 but not their contents
  }
}

TEST_F(UartTest, DivisorLatchWritesNeitherSendNorTouchIer) {
  build({.divisor = 12, .lcr = 0x03, .ier = 0x05});
  program(96, 0x07);
  EXPECT_TRUE(line->sent.empty());
  EXPECT_EQ(in(U::IER), 0x05);
  EXPECT_EQ(ports->uart(1)->format().divisor, 96);
  EXPECT_EQ(ports->uart(1)->format().describe(), "1200 8N2");
}

TEST_F(UartTest, ReadingRbrTakesTheByteOnce) {
  build({.rbr = 0x5A});  // a byte left from before
  EXPECT_EQ(in(U::LSR) & U::DR, U::DR);
  EXPECT_EQ(in(U::RBR), 0x5A);
  EXPECT_EQ(in(U::LSR) & U::DR, 0);
  EXPECT_EQ(in(U::RBR), 0x5A);  // the register still holds it, but nothing is ready
  EXPECT_EQ(in(U::LSR) & U::DR, 0);
}

TEST_F(UartTest, DeliveredBytesWaitForRbrToBeReadAndOnlyAFullQueueOverruns) {
  program(96, 0x07);
  line->arrive(clock.now() + 1000, {'a', 'b'});
  wait_until(clock.now() + 3 * kChar1200);
  EXPECT_EQ(in(U::LSR), U::DR | U::THRE | U::TEMT);  // 'b' waits behind the unread 'a'
  EXPECT_EQ(in(U::RBR), 'a');
  EXPECT_EQ(in(U::LSR), U::DR | U::THRE | U::TEMT);  // ... and is in RBR once 'a' is taken
  EXPECT_EQ(in(U::RBR), 'b');
  EXPECT_EQ(in(U::LSR) & U::DR, 0);

  // What comes beyond a full queue is lost.
  std::vector<uint8_t> flood(U::kRxQueueLimit + 3);
  for (size_t i = 0; i < flood.size(); ++i) flood[i] = uint8_t(i % 251);
  line->arrive(clock.now() + 1000, flood);
  wait_until(clock.now() + 2000);
  EXPECT_EQ(in(U::LSR), U::DR | U::OE | U::THRE | U::TEMT);
  EXPECT_EQ(in(U::LSR), U::DR | U::THRE | U::TEMT);  // errors went with the first read
  size_t got = 0;
  while (in(U::LSR) & U::DR) ASSERT_EQ(in(U::RBR), uint8_t(got++ % 251)) << got;
  EXPECT_EQ(got, U::kRxQueueLimit);  // the first ones, in order; the rest were lost
}

TEST_F(UartTest, InterruptIdentificationInPriorityOrderAndWhatEachReadClears) {
  out(U::MCR, U::LOOP);
  out(U::IER, 0x0F);
  out(U::MCR, U::LOOP | U::DTR);  // DSR changes: a modem-status delta
  out(U::THR, 'x');  // looped back into RBR
  out(U::THR, 'y');  // ... and overruns it
  wait_until(clock.now() + 3 * kChar1200);
  EXPECT_EQ(in(U::IIR), U::kIirLineStatus);
  EXPECT_EQ(in(U::LSR) & U::OE, U::OE);
  EXPECT_EQ(in(U::IIR), U::kIirReceived);
  EXPECT_EQ(in(U::RBR), 'y');
  EXPECT_EQ(in(U::IIR), U::kIirThre);
  EXPECT_EQ(in(U::IIR), U::kIirModem);  // reading IIR took the THRE interrupt away
  EXPECT_EQ(in(U::MSR), 0x20 | 0x02);   // DSR on, DDSR
  EXPECT_EQ(in(U::MSR), 0x20);          // delta cleared by the read
  EXPECT_EQ(in(U::IIR), U::kIirNone);
}

TEST_F(UartTest, IirReadKeepsTheThreInterruptWhenAnotherIsReported) {
  program(96, 0x07);
  out(U::IER, 0x03);
  line->arrive(clock.now() + 1, {'q'});
  wait_until(clock.now() + 2);
  EXPECT_EQ(in(U::IIR), U::kIirReceived);
  EXPECT_EQ(in(U::RBR), 'q');
  EXPECT_EQ(in(U::IIR), U::kIirThre);  // still there
  EXPECT_EQ(in(U::IIR), U::kIirNone);
  out(U::THR, 'z');  // THR passes it on at once and is empty again
  EXPECT_EQ(in(U::IIR), U::kIirThre);
}

TEST_F(UartTest, ModemStatusDeltasAndTrailingEdgeOfRing) {
  out(U::MCR, U::LOOP | U::OUT1);  // RI on
  EXPECT_EQ(in(U::MSR), 0x40);     // a rising RI is no delta
  out(U::MCR, U::LOOP);
  EXPECT_EQ(in(U::MSR), 0x04);  // TERI
  out(U::MCR, 0);
  line->inputs = pc::SerialLine::kCts | pc::SerialLine::kDcd;
  EXPECT_EQ(in(U::MSR), 0x90 | 0x09);  // from the line: CTS, DCD and their deltas
  EXPECT_EQ(in(U::MSR), 0x90);
}

// ---------------------------------------------------------------- interrupts

int g_rx_count = 0;
std::vector<uint8_t> g_rx;
std::vector<int64_t> g_rx_at;
bool g_send_eoi = true;
bool g_reenable = false;  // as the serial driver's handler does, before its EOI
int g_depth = 0, g_max_depth = 0;
void rx_isr() {
  g_max_depth = std::max(g_max_depth, ++g_depth);
  ++g_rx_count;
  g_rx.push_back(pc::inportb(0x3F8));
  g_rx_at.push_back(pc::machine().now());
  if (g_reenable) pc::enable();
  if (g_send_eoi) pc::outportb(0x20, 0x20);
  --g_depth;
}
void reset_isr(bool eoi, bool reenable = false) {
  g_rx_count = 0;
  g_rx.clear();
  g_rx_at.clear();
  g_send_eoi = eoi;
  g_reenable = reenable;
  g_depth = g_max_depth = 0;
  pc::setvect(0x0C, rx_isr);
}

TEST_F(UartTest, ReceiveInterruptNeedsIerOut2AndAnOpenPicLine) {
  for (int mask = 0; mask < 8; ++mask) {
    bool ier = mask & 1, out2 = mask & 2, open = mask & 4;
    build({});
    reset_isr(true);
    program(96, 0x07);
    out(U::MCR, U::DTR | U::RTS | (out2 ? U::OUT2 : 0));
    out(U::IER, ier ? 0x01 : 0x00);
    pc::outportb(0x21, open ? (pc::inportb(0x21) & ~0x10) : (pc::inportb(0x21) | 0x10));
    line->arrive(clock.now() + 1000, {'k'});
    wait_until(clock.now() + 2 * kChar1200);
    EXPECT_EQ(g_rx_count, (ier && out2 && open) ? 1 : 0) << "ier " << ier << " out2 " << out2 << " open " << open;
    pc::outportb(0x21, pc::inportb(0x21) | 0x10);
  }
}

TEST_F(UartTest, LineIsHeldInServiceUntilEndOfInterrupt) {
  reset_isr(false);
  program(96, 0x07);
  out(U::MCR, 0x0F);
  out(U::IER, 0x01);
  pc::outportb(0x21, pc::inportb(0x21) & ~0x10);
  line->arrive(clock.now() + 1000, {'1'});
  line->arrive(clock.now() + 1000 + 2 * kChar1200, {'2'});
  wait_until(clock.now() + 4 * kChar1200);
  EXPECT_EQ(g_rx_count, 1);  // the second byte waits in RBR behind the missing EOI
  EXPECT_EQ(in(U::LSR) & U::DR, U::DR);
  g_send_eoi = true;
  pc::outportb(0x20, 0x20);
  EXPECT_EQ(g_rx_count, 2);
  EXPECT_EQ(g_rx, (std::vector<uint8_t>{'1', '2'}));
}

struct UartRxTest : UartTest {
  void open_for_interrupts() {
    program(96, 0x07);
    out(U::MCR, 0x0F);
    out(U::IER, 0x01);
    pc::outportb(0x21, pc::inportb(0x21) & ~0x10);
  }
};

// A serial server or a USB adapter hands over in one piece what the wire
// brought over many character times: it is not paced a second time.
TEST_F(UartRxTest, DeliveredBytesReachTheHandlerAtOnceOneInterruptEachWithoutNesting) {
  struct Case {
    size_t n;
    bool reenable;
  };
  for (Case c : {Case{8, false}, Case{8, true}, Case{20000, true}}) {
    SCOPED_TRACE(::testing::Message() << c.n << " bytes, handler re-enables: " << c.reenable);
    build({});
    reset_isr(true, c.reenable);
    open_for_interrupts();
    std::vector<uint8_t> burst(c.n);
    for (size_t i = 0; i < c.n; ++i) burst[i] = uint8_t(i * 7);
    const int64_t t0 = clock.now() + 5000;
    line->arrive(t0, burst);
    wait_until(t0 + kChar1200);
    ASSERT_EQ(g_rx, burst);
    EXPECT_EQ(g_rx_count, int(c.n));
    EXPECT_EQ(g_rx_at.front(), t0);
    EXPECT_EQ(g_rx_at.back(), t0);
    EXPECT_EQ(g_max_depth, 1) << "a handler ran inside itself";
    EXPECT_EQ(ports->uart(1)->rx_queued(), 0u);
    EXPECT_EQ(in(U::LSR) & (U::OE | U::DR), 0);
  }
}

TEST_F(UartRxTest, BytesTheLinePacesEnterAsTheyCome) {
  reset_isr(true, true);
  open_for_interrupts();
  const int64_t t0 = clock.now() + 5000;
  for (int i = 0; i < 8; ++i) line->arrive(t0 + i * kChar1200, {uint8_t('0' + i)});
  wait_until(t0 + 10 * kChar1200);
  ASSERT_EQ(g_rx, (std::vector<uint8_t>{'0', '1', '2', '3', '4', '5', '6', '7'}));
  for (size_t i = 0; i < g_rx_at.size(); ++i) EXPECT_EQ(g_rx_at[i], t0 + int64_t(i) * kChar1200) << i;
}

// ---------------------------------------------------------------- transmitter

TEST_F(UartTest, TransmitterTakesOneCharacterTimePerByte) {
  struct Case {
    uint16_t divisor;
    uint8_t lcr;
    int64_t char_ns;
  };
  for (Case c : {Case{96, 0x07, kChar1200}, Case{96, 0x03, 8333333}, Case{12, 0x03, 1041666},
                 Case{96, 0x1B, kChar1200}, Case{96, 0x04, 6250000}, Case{0, 0x03, 5688888888}}) {
    build({});
    SCOPED_TRACE(c.divisor * 256 + c.lcr);
    program(c.divisor, c.lcr);
    EXPECT_EQ(ports->uart(1)->format().char_ns(), c.char_ns);
    int64_t t0 = clock.now();
    for (uint8_t b : {'a', 'b', 'c', 'd'}) {
      while (!(in(U::LSR) & U::THRE)) pc::halt();
      out(U::THR, b);
    }
    EXPECT_EQ(in(U::LSR) & (U::THRE | U::TEMT), 0);  // one on the wire, one waiting in THR
    // TEMT raises no interrupt, so a halting program would not see it
    // before the next tick; look just before and at the moment it is due.
    m.sleep_until(t0 + 4 * c.char_ns - 1);
    EXPECT_EQ(in(U::LSR) & U::TEMT, 0);
    m.sleep_until(t0 + 4 * c.char_ns);
    EXPECT_NE(in(U::LSR) & U::TEMT, 0);
    ASSERT_EQ(line->sent.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(line->sent[i].at, t0 + int64_t(i) * c.char_ns);  // back to back
      EXPECT_EQ(line->sent[i].done, t0 + int64_t(i + 1) * c.char_ns);
    }
  }
}

TEST_F(UartTest, ALoneByteWakesTheMachineOnceWhenItHasLeft) {
  program(96, 0x07);
  const int64_t tick = m.next_tick_time();
  const int64_t done = clock.now() + pc::LineFormat{96, 0x07}.char_ns();
  ASSERT_LT(done, tick);
  out(U::THR, 'a');
  EXPECT_EQ(in(U::LSR) & U::TEMT, 0);
  // A driver waiting for the transmitter to empty sees it as the last stop
  // bit ends, not at the next tick.
  pc::halt();
  EXPECT_EQ(clock.now(), done);
  EXPECT_NE(in(U::LSR) & U::TEMT, 0);
  pc::halt();
  EXPECT_EQ(clock.now(), tick);  // and nothing more until then
}

TEST_F(UartTest, FormatReachesTheLineOnlyWhenInForce) {
  build({.divisor = 12, .lcr = 0x03});
  // The driver's open: save, then program; none of this is in force yet.
  in(U::IER);
  out(U::LCR, 0x80);
  in(U::DLL);
  in(U::DLM);
  out(U::LCR, 0x03);
  out(U::IER, 0);
  program(96, 0x07);
  out(U::MCR, 0x0F);
  in(U::RBR);
  EXPECT_TRUE(line->formats.empty());
  out(U::IER, 0x01);
  ASSERT_EQ(line->formats.size(), 1u);
  EXPECT_EQ(line->formats[0].describe(), "1200 8N2");
  out(U::IER, 0x01);
  out(U::THR, 'g');
  EXPECT_EQ(line->formats.size(), 1u);  // unchanged: not sent again
  // The close writes back 9600 8N1 with IER 0: never in force.
  out(U::IER, 0);
  program(12, 0x03);
  out(U::IER, 0);
  EXPECT_EQ(line->formats.size(), 1u);
  out(U::THR, 'x');  // until a byte goes out in it
  ASSERT_EQ(line->formats.size(), 2u);
  EXPECT_EQ(line->formats[1].describe(), "9600 8N1");
}

TEST_F(UartTest, DtrAndRtsFollowMcr) {
  out(U::MCR, 0x0F);
  out(U::MCR, 0x0F);
  out(U::MCR, 0x09);  // RTS off
  out(U::MCR, 0x1B);  // loopback holds the outputs off
  out(U::MCR, 0x00);
  using P = std::pair<bool, bool>;
  EXPECT_EQ(line->modem, (std::vector<P>{{true, true}, {true, false}, {false, false}}));
}

TEST_F(UartTest, LoopbackKeepsTheLineIdleAndInterruptsOffTheBus) {
  reset_isr(true);
  program(96, 0x07);
  out(U::MCR, U::LOOP | U::OUT2);
  out(U::IER, 0x01);
  pc::outportb(0x21, pc::inportb(0x21) & ~0x10);
  line->arrive(clock.now() + 10, {'L'});  // the receiver does not hear the line now
  out(U::THR, 'T');
  EXPECT_EQ(in(U::LSR) & U::DR, 0);
  wait_until(clock.now() + kChar1200);
  EXPECT_EQ(in(U::LSR) & U::DR, U::DR);
  EXPECT_EQ(in(U::RBR), 'T');
  EXPECT_TRUE(line->sent.empty());
  EXPECT_EQ(g_rx_count, 0);  // OUT2 is held inactive in loopback
  pc::outportb(0x21, pc::inportb(0x21) | 0x10);
}

// ---------------------------------------------------------------- the line

TEST_F(UartTest, LineOpensAtTheFirstRegisterAccessOfItsPortOnly) {
  std::array<host::PortSetup, 3> s;
  auto l1 = std::make_unique<ScriptLine>(), l2 = std::make_unique<ScriptLine>();
  ScriptLine *p1 = l1.get(), *p2 = l2.get();
  s[0].line = std::move(l1);
  s[1].line = std::move(l2);
  ports.reset();
  ports = std::make_unique<host::SerialPorts>(m, std::move(s));
  m.sleep_until(clock.now() + 1000000000);  // the machine runs; nobody touches the ports
  EXPECT_EQ(p1->opens + p2->opens, 0);
  pc::inportb(0x2FD);
  EXPECT_EQ(p1->opens, 0);
  EXPECT_EQ(p2->opens, 1);
  pc::inportb(0x2F8);
  EXPECT_EQ(p2->opens, 1);
}

TEST_F(UartTest, LineThatCannotOpenEndsTheProgramWithStatus1) {
  line->fail = "prog: COM1: /dev/ttyS0 does not exist.";
  testing::internal::CaptureStderr();
  try {
    in(U::LCR);
    FAIL() << "no exit";
  } catch (const pc::ProgramExit& e) {
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.signal, 0);
  }
  in(U::LCR);  // the exit path may touch the port again: no second attempt, no second message
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: COM1: /dev/ttyS0 does not exist.\n");
  EXPECT_EQ(line->opens, 1);
}

TEST_F(UartTest, AbsentPortReadsFF) {
  std::array<host::PortSetup, 3> s;
  s[1].present = false;
  ports.reset();
  ports = std::make_unique<host::SerialPorts>(m, std::move(s));
  EXPECT_EQ(ports->uart(2), nullptr);
  for (int r = 0; r < 8; ++r) EXPECT_EQ(pc::inportb(uint16_t(0x2F8 + r)), 0xFF);
  EXPECT_EQ(pc::inportb(0x3FB), 0x03);  // COM1 is there
}

}  // namespace
