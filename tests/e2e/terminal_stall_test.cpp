// A terminal that stops taking output (a stalled connection, output paused
// with ^S) while TAVMON polls a controller: the polling goes on at the
// line's rate, and once the terminal takes output again it gets the
// picture video memory holds. The program runs here, its screen on a pty
// whose far end is, when read, copied into a tmux pane that shows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "host/clock.h"
#include "host/session.h"
#include "host/terminal.h"
#include "pc/cp437.h"
#include "tests/app/scenario.h"
#include "tests/e2e/tmux.h"

namespace {

using scen::kMs;
using scen::kSec;

constexpr int64_t kStall = 10 * kSec;

// Reports that differ in every lamp and bit pattern, so that every poll
// has much to draw.
constexpr std::array<uint8_t, 8> kReportA{0x20, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00};
constexpr std::array<uint8_t, 8> kReportB{0x60, 0xF0, 0xFF, 0x18, 0x80, 0x7E, 0xFF, 0xFF};

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
  return s;
}

// Calls `at` once, at a given time, on the program thread.
class At final : public pc::EventSource {
 public:
  At(int64_t t, std::function<void()> at) : t_(t), at_(std::move(at)) {}
  int64_t next_deadline() override { return t_; }
  void service(int64_t now, short) override {
    if (now < t_) return;
    t_ = pc::kNever;
    at_();
  }

 private:
  int64_t t_;
  std::function<void()> at_;
};

enum class Stall { kUnread, kPaused };

class TerminalStall : public ::testing::TestWithParam<Stall> {};

TEST_P(TerminalStall, PollingGoesOnAndThePictureCatchesUp) {
  const bool unread = GetParam() == Stall::kUnread;
  // The pane shows whatever reaches the fifo, byte for byte.
  e2e::TmuxSession view(unread ? "stall-unread" : "stall-paused");
  const std::string fifo = (view.dir() / "screen").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  view.script("stty raw -echo\nexec cat " + fifo + "\n");
  view.start();

  winsize ws{};
  ws.ws_row = 25;
  ws.ws_col = 80;
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  if (!unread) tcflow(slave, TCOOFF);  // ^S: the terminal keeps reading, the tty sends nothing

  const std::string home = std::filesystem::current_path();
  ASSERT_EQ(chdir(view.dir().c_str()), 0);  // MGMTLABL.DAT goes there
  tav::reset_program_state();
  host::RealClock clock;
  pc::Machine m(clock);
  pc::MachineScope scope(m);
  const int64_t t0 = clock.now();

  std::atomic<bool> stalled{true};
  auto line = std::make_unique<scen::TestLine>();
  scen::TestLine& wire = *line;
  scen::FakeTav tav;
  tav.on_g = [&](int n) { tav.status = (stalled && (n & 1)) ? kReportB : kReportA; };
  wire.respond = std::ref(tav);
  std::array<host::PortSetup, 3> setups;
  setups[0].line = std::move(line);
  setups[2].present = false;
  host::SerialPorts ports(m, std::move(setups));

  host::prepare_process();
  host::TerminalOptions o;
  o.in_fd = o.out_fd = slave;
  o.term = "tmux-256color";
  host::Terminal term(o);
  term.attach(m);

  // The terminal's side, on threads of its own: the program's never waits for them.
  std::thread reader([&] {
    if (unread) std::this_thread::sleep_for(std::chrono::nanoseconds(kStall));
    int out = open(fifo.c_str(), O_WRONLY);
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0)
      if (out >= 0 && write(out, buf, size_t(n)) != n) break;
    if (out >= 0) close(out);
  });
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::nanoseconds(kStall));
    stalled = false;
    if (!unread) tcflow(slave, TCOON);
  });

  long waits_in_stall = -1;
  At end_of_stall(t0 + kStall + 500 * kMs, [&] { waits_in_stall = term.output_waits(); });
  At check(t0 + kStall + 2 * kSec, [&] {
    // Whatever the terminal still has to get goes out now.
    for (int i = 0; i < 100 && (term.mirror(), term.output_pending() > 0); ++i) {
      pollfd p{slave, POLLOUT, 0};
      poll(&p, 1, 100);
    }
    EXPECT_EQ(term.output_pending(), 0u);
    const pc::Video& v = m.video;
    std::string differs;
    auto same = [&] {
      e2e::Pane p = e2e::parse_capture(view.run("capture-pane -p -e -N -t t"));  // trailing blanks too
      for (int y = 0; y < pc::kRows; ++y)
        for (int x = 0; x < pc::kCols; ++x) {
          const pc::Cell& c = v.cells[y][x];
          e2e::Cell got = p.at(x + 1, y + 1);
          if (got.ch != utf8(pc::cp437::to_unicode(c.ch)) || got.fg != e2e::ansi(c.fg) ||
              got.bg != e2e::ansi(c.bg) || got.blink != c.blink) {
            differs = "at " + std::to_string(x + 1) + "," + std::to_string(y + 1) + ": '" + got.ch + "' " +
                      std::to_string(got.fg) + "/" + std::to_string(got.bg) + (got.blink ? " blinking" : "") +
                      " for '" + utf8(pc::cp437::to_unicode(c.ch)) + "' " + std::to_string(e2e::ansi(c.fg)) + "/" +
                      std::to_string(e2e::ansi(c.bg)) + (c.blink ? " blinking" : "");
            return false;
          }
        }
      return true;
    };
    EXPECT_TRUE(view.wait(same)) << differs << "\n" << view.text();
    EXPECT_NE(view.text().find("REAL TIME SYSTEM STATUS"), std::string::npos) << view.text();
    m.keyboard.push(pc::Keystroke{27, 0x01});
  });
  m.add_source(&end_of_stall);
  m.add_source(&check);

  char name[] = "tavmon";
  char* argv[] = {name, nullptr};
  const int status = pc::run_program(tav::main, 1, argv);
  m.remove_source(&end_of_stall);
  m.remove_source(&check);
  term.restore();
  close(slave);  // the reader sees the end
  release.join();
  reader.join();
  close(master);
  ASSERT_EQ(chdir(home.c_str()), 0);

  EXPECT_EQ(status, 0);
  EXPECT_GT(waits_in_stall, 0) << "the terminal never held the output up";
  // The polls while the terminal took nothing, from 2 s in (after the load
  // list) to the end of the stall, against the line's limit: a request and
  // its 8 reply characters, and the controller's turnaround.
  int polls = 0;
  for (const scen::WireByte& w : wire.sent)
    if (w.b == 'g' && w.t >= t0 + 2 * kSec && w.t < t0 + kStall) ++polls;
  const double limit = double(kStall - 2 * kSec) / double(9 * scen::kCharNs + wire.turnaround);
  EXPECT_GE(polls, int(0.8 * limit)) << "of a possible " << limit;
}

INSTANTIATE_TEST_SUITE_P(Terminal, TerminalStall, ::testing::Values(Stall::kUnread, Stall::kPaused),
                         [](const auto& info) { return info.param == Stall::kUnread ? "Unread" : "Paused"; });

}  // namespace
