/*
 * Turns wiring texts into serial lines and checks what comes out, then talks to the built-in
 * controller through an emulated UART. The Wiring tests call make_line, parse_options and
 * from_environment directly and need no machine. SimLineTest puts a sim line behind COM1 of a
 * machine on a virtual clock, so the arrival of each reply byte can be compared to the nanosecond.
 * Its program helper sets the UART's format and has to run before ask, which sends a command byte
 * and gathers the reply.
 */
#include "host/serial_line.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/serial_ports.h"
#include "host/sim_line.h"
#include "pc/platform.h"

namespace {

TEST(Wiring, EachKindOfWiringGivesItsLine) {
  struct Case {
    const char* wiring;
    const char* line;
  };
  for (Case c : {Case{"none", "none"}, Case{"sim", "sim"}, Case{"sim:loads=7,seed=3", "sim"},
                 Case{"tcp:localhost:2000", "tcp:localhost:2000"}, Case{"tcp:[::1]:7", "tcp:[::1]:7"},
                 Case{"/dev/ttyUSB0", "/dev/ttyUSB0"}}) {
    EXPECT_EQ(host::make_line(c.wiring, 1)->describe(), c.line) << c.wiring;
  }
}

// A name the parser does not know and a known name with a bad value give different reasons. A bare
// cut lacks its number, and silent=1 has a value where none is taken.
TEST(Wiring, WiringThatDoesNotParseFailsAtOpenNamingTheVariable) {
  struct Case {
    const char* wiring;
    const char* reason;
  };
  for (Case c : {Case{"sim:loads=8", "bad value in 'loads=8'"}, Case{"sim:fast", "unknown option 'fast'"},
                 Case{"sim:late=3600001", "bad value in 'late=3600001'"}, Case{"sim:x-ff", "unknown option 'x-ff'"},
                 Case{"sim:silent=1", "bad value in 'silent=1'"}, Case{"sim:cut", "bad value in 'cut'"},
                 Case{"tcp:nohost", "tcp:HOST:PORT"}, Case{"tcp:h:0", "port must be a number"},
                 Case{"tcp:[::1:5", "[ADDRESS]:PORT"}, Case{"", "empty"}}) {
    std::string err;
    // make_line returns a line object even for text it cannot parse; the reason is held until
    // open, which returns false.
    EXPECT_FALSE(host::make_line(c.wiring, 2)->open(0, &err));
    EXPECT_NE(err.find(std::string("COM2: TAVMON_COM2='") + c.wiring + "' is not understood"), std::string::npos)
        << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
  }
}

TEST(Wiring, SimOptionsReachTheController) {
  sim::Options o;
  std::string err;
  ASSERT_TRUE(host::SimLine::parse_options("loads=7,seed=3,silent,cut=2,noise=5,late=40", &o, &err)) << err;
  EXPECT_EQ(o.loads, 7);
  EXPECT_EQ(o.seed, 3u);
  EXPECT_TRUE(o.faults.silent);
  EXPECT_EQ(o.faults.cut_after, 2);
  EXPECT_EQ(o.faults.noise_per_mille, 5);
  // late is given in milliseconds and kept in nanoseconds: 40 * 1000000 = 40000000.
  EXPECT_EQ(o.faults.late_ns, 40000000);
}

TEST(Wiring, FromEnvironment) {
  setenv("TAVMON_COM1", "sim", 1);
  // An empty variable counts as unset, so COM2 gets its default device, although an empty wiring
  // handed to make_line is an error.
  setenv("TAVMON_COM2", "", 1);
  auto s = host::SerialPorts::from_environment();
  EXPECT_EQ(s[0].wiring, "sim");
  EXPECT_EQ(s[1].wiring, "/dev/ttyS1");
  EXPECT_EQ(s[2].wiring, "none");
  unsetenv("TAVMON_COM1");
  unsetenv("TAVMON_COM2");
  EXPECT_EQ(host::SerialPorts::from_environment()[0].wiring, "/dev/ttyS0");
}

// The built-in controller behind COM1, in virtual time.
struct SimLineTest : ::testing::Test {
  // The order of these members matters: m refers to clock, and scope and ports refer to m. They
  // are destroyed in reverse, so ports goes while its machine still exists.
  pc::VirtualClock clock;
  pc::Machine m{clock};
  pc::MachineScope scope{m};
  std::unique_ptr<host::SerialPorts> ports;
  host::SimLine* sim = nullptr;

  void SetUp() override {
    std::array<host::PortSetup, 3> s;
    s[0].wiring = "sim:loads=7";
    ports = std::make_unique<host::SerialPorts>(m, std::move(s));
    sim = dynamic_cast<host::SimLine*>(ports->line(1));
    ASSERT_NE(sim, nullptr);
  }
  static uint8_t in(int reg) { return pc::inportb(uint16_t(0x3F8 + reg)); }
  static void out(int reg, uint8_t v) { pc::outportb(uint16_t(0x3F8 + reg), v); }
  // Setting bit 7 of the LCR (register 3) turns registers 0 and 1 into the divisor latch; writing
  // lcr, with that bit clear, turns them back. The last write therefore reaches the interrupt
  // enable register, not the divisor. Divisor 96 gives 115200 / 96 = 1200 bit/s.
  static void program(uint16_t divisor, uint8_t lcr) {
    out(3, 0x80);
    out(0, uint8_t(divisor));
    out(1, uint8_t(divisor >> 8));
    out(3, lcr);
    out(4, 0x0F);
    out(1, 0x01);
  }
  // Sends one command byte; returns the reply bytes and when each entered RBR.
  std::vector<std::pair<uint8_t, int64_t>> ask(uint8_t cmd, int64_t* sent_done) {
    out(0, cmd);
    int64_t done = clock.now() + ports->uart(1)->format().char_ns();
    if (sent_done) *sent_done = done;
    std::vector<std::pair<uint8_t, int64_t>> got;
    // Listens for a full virtual second whatever arrives, so an empty result means silence and a
    // surplus byte would be noticed.
    int64_t end = clock.now() + 1000000000;
    while (clock.now() < end) {
      if (in(5) & 0x01)
        got.emplace_back(in(0), clock.now());
      else
        m.halt(end);
    }
    return got;
  }
};

TEST_F(SimLineTest, ControllerAnswersAt1200Bit8N2OnTheWireClock) {
  EXPECT_EQ(sim->controller().loads(), 7);
  program(96, 0x07);
  int64_t done;
  auto reply = ask('c', &done);
  ASSERT_EQ(reply.size(), 8u);
  const int64_t c = sim::Controller::kCharNs;
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(reply[i].first, sim->controller().config()[i]) << i;
    // A byte counts as received when its last bit is in: byte 0 is due one character time after
    // the turnaround, byte 7 eight.
    EXPECT_EQ(reply[i].second, done + sim::Controller::kTurnaroundNs + int64_t(i + 1) * c) << i;
  }
}

TEST_F(SimLineTest, OtherFormatsAreGarbageBothWays) {
  // Each format is wrong in one respect: 9600 bit/s instead of 1200, one stop bit instead of two,
  // even parity instead of none.
  for (auto [divisor, lcr] : {std::pair<uint16_t, uint8_t>{12, 0x07}, {96, 0x03}, {96, 0x1F}}) {
    program(divisor, lcr);
    EXPECT_TRUE(ask('c', nullptr).empty()) << divisor << " " << int(lcr);
  }
  // A reply under way when the format changes is lost too.
  program(96, 0x07);
  out(0, 'c');
  m.sleep_until(clock.now() + 4 * sim::Controller::kCharNs);
  program(12, 0x03);
  while (in(5) & 0x01) (void)in(0);  // what came before the change
  m.sleep_until(clock.now() + 1000000000);
  EXPECT_EQ(in(5) & 0x01, 0);
  // Back in the right format, exactly eight bytes show that nothing of the broken-off reply is
  // left over.
  program(96, 0x07);
  EXPECT_EQ(ask('c', nullptr).size(), 8u);
}

}  // namespace
