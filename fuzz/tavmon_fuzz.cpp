// The whole program under libFuzzer, in virtual time. One input is:
//
//   byte 0          bit 0: a MGMTLABL.DAT is given
//   [2 bytes, LE]   its length (mod 1025), then that many bytes
//   2 bytes, LE     length of the event stream, then the events
//   the rest        the reply stream
//
// Events (op, arg; each op also lets (op >> 3) * 20 ms pass): a key from a
// table, a raw key, a short or long wait, stray bytes, a flood past the
// receive ring, the shift flags. Every byte the program sends takes one
// control byte from the reply stream: its low nibble is the reply's length
// (the bytes follow), its high nibble the delay (normal, late, very late;
// 7: the reply in one piece), 0xF0 and up a sane controller's answer. An
// exhausted stream answers sanely.
// After the events, ESC is pressed once a second until the program ends.
//
// Checked: the title on row 1, no scroll and no cursor move off the screen,
// the template outside the box area at every event, the load panel as it
// was drawn at start-up when the program ends, MGMTLABL.DAT left as given
// or 510 bytes at every event and at the end, only the commands the program
// knows on the wire, and the end within a minute of the first ESC.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/TAVC2_00.h"
#include "pc/clock.h"
#include "pc/serial_line.h"
#include "host/serial_ports.h"
#include "pc/machine.h"
#include "pc/platform.h"

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000 * kMs;
constexpr int64_t kCharNs = 11LL * kSec / 1200;
constexpr int64_t kEventBudget = 60 * kSec;  // virtual time the events may use: long enough to fill the ring
constexpr int64_t kEndWithin = 60 * kSec;     // from the first ESC of the ending

const pc::Video* g_video = nullptr;  // the screen of the run in progress

[[noreturn]] void finding(const char* what, int col = 0, int row = 0) {
  std::fprintf(stderr, "\n*** invariant broken: %s", what);
  if (col) std::fprintf(stderr, " at (%d,%d)", col, row);
  std::fprintf(stderr, "\n");
  if (g_video) {
    // The screen, for the report (CP437 bytes above 0x7F as '#').
    for (int r = 1; r <= pc::kRows; ++r) {
      std::fprintf(stderr, "%2d|", r);
      for (int c = 1; c <= pc::kCols; ++c) {
        const uint8_t ch = g_video->at(c, r).ch;
        std::fputc(ch >= 0x20 && ch < 0x7F ? ch : '#', stderr);
      }
      std::fprintf(stderr, "|\n");
    }
  }
  std::abort();
}

struct Reader {
  const uint8_t* p = nullptr;
  size_t n = 0, i = 0;
  bool done() const { return i >= n; }
  uint8_t take() { return i < n ? p[i++] : 0; }
  size_t left() const { return n - i; }
};

// A controller that answers what it is asked, the way the real one does.
struct SaneTav {
  int data_left = 0;
  int x_pos = 0;
  size_t msg_pos = 0;
  static constexpr char kMessage[] = "TAV small hydro controller\nFirmware 2.13\n0315 release\n\x80" "board 07\n";

  std::vector<uint8_t> answer(uint8_t b) {
    if (data_left > 0) {
      --data_left;
      return {};
    }
    switch (b) {
      case 'T':
      case 'L':
        data_left = 1;
        return {};
      case 'V':
        data_left = 2;
        return {};
      case 'g':
        return {0x40, 0x58, 0x00, 0x00, 0x80, 0xE4, 0x32, 0x11};
      case 'c':
        return {53, 10, 30, 20, 30, 0, 20, 131};
      case 'X':
        if (x_pos == 0) {
          x_pos = 1;
          return {15};
        }
        x_pos = x_pos == 15 ? 0 : x_pos + 1;
        return {uint8_t(20 + 7 * x_pos)};
      case 'm': {
        const size_t len = sizeof kMessage - 1;
        if (msg_pos >= len) {
          msg_pos = 0;
          return {0};
        }
        return {uint8_t(kMessage[msg_pos++])};
      }
      case 'z':
        msg_pos = 0;
        return {0x06};
      default:
        return {};
    }
  }
};

// What the program may send: the command table, with the data bytes each
// command carries.
class WireCheck {
 public:
  void byte(uint8_t b) {
    if (pending_ == 'V') {
      if (data_ == 0 && !(b <= 22)) finding("a write to an address the program does not use");
      if (++data_ == 2) pending_ = 0;
      return;
    }
    if (pending_ == 'T') {
      if (b != 'B' && b != 'U') finding("'T' followed by neither 'B' nor 'U'");
      pending_ = 0;
      return;
    }
    if (pending_ == 'L') {
      if (b != 'S') finding("'L' not followed by 'S'");
      pending_ = 0;
      return;
    }
    switch (b) {
      case 'g':
      case 'c':
      case 'X':
      case 'm':
      case 'z':
        return;
      case 'V':
      case 'T':
      case 'L':
        pending_ = b;
        data_ = 0;
        return;
      default:
        finding("a byte outside the command set on the wire");
    }
  }

 private:
  uint8_t pending_ = 0;
  int data_ = 0;
};

class Session;

// COM1's far end: the reply stream, stray bytes pushed by events.
class FuzzLine final : public pc::SerialLine {
 public:
  explicit FuzzLine(Session& s) : s_(s) {}
  bool open(int64_t, std::string*) override { return true; }
  void set_modem(bool dtr, bool) override;
  void send(uint8_t byte, int64_t, int64_t done) override;
  void push_at(int64_t t, const uint8_t* b, size_t n) {
    t = std::max(t, free_);
    for (size_t i = 0; i < n; ++i) {
      t += kCharNs;
      out_.push_back({t, b[i]});
    }
    free_ = t;
  }
  // Bytes handed over in one piece, as a TCP server or a USB adapter does.
  void burst_at(int64_t t, std::vector<uint8_t> b) { bursts_.emplace(t, std::move(b)); }
  int64_t next_deadline() override {
    const int64_t burst = bursts_.empty() ? pc::kNever : bursts_.begin()->first;
    return out_.empty() ? burst : std::min(burst, out_.front().t);
  }
  void service(int64_t now, short) override {
    while (!bursts_.empty() && bursts_.begin()->first <= now) {
      const std::vector<uint8_t> b = std::move(bursts_.begin()->second);
      bursts_.erase(bursts_.begin());
      deliver(b.data(), b.size());
    }
    while (!out_.empty() && out_.front().t <= now) {
      uint8_t b = out_.front().b;
      out_.pop_front();
      deliver(&b, 1);
    }
  }
  std::string describe() const override { return "fuzz"; }

  Reader replies;

 private:
  struct Out {
    int64_t t;
    uint8_t b;
  };
  Session& s_;
  SaneTav sane_;
  WireCheck wire_;
  std::deque<Out> out_;
  std::multimap<int64_t, std::vector<uint8_t>> bursts_;
  int64_t free_ = 0;
  bool dtr_ = false;
};

struct Key {
  uint8_t ch, scan;
};
// Every key some loop of the program acts on, and a few it must ignore.
constexpr Key kKeys[] = {
    {27, 0x01},  {'M', 0x32}, {'m', 0x32}, {'S', 0x1F}, {'s', 0x1F}, {'C', 0x2E}, {'c', 0x2E}, {'L', 0x26},
    {'l', 0x26}, {'B', 0x30}, {'b', 0x30}, {'U', 0x16}, {'u', 0x16}, {'A', 0x1E}, {'a', 0x1E}, {'0', 0x0B},
    {'1', 0x02}, {'5', 0x06}, {'9', 0x0A}, {' ', 0x39}, {13, 0x1C},  {8, 0x0E},   {0, 0x48},   {0, 0x50},
    {0, 0x4B},   {0, 0x4D},   {0, 0x47},   {0, 0x4F},   {9, 0x0F},   {'x', 0x2D}, {0xE1, 0},   {0, 0x3B},
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// The status screen as printmain leaves it, and which of its cells the
// lamps, fields and activity line may change.
struct Template {
  pc::Cell cells[pc::kRows][pc::kCols];
  bool dynamic[pc::kRows][pc::kCols] = {};

  // The panel's title row takes the names editor's 40-column title too.
  static bool in_box_area(int col, int row) {
    return row >= 3 && row <= 19 && col >= 39 && (col <= 77 || (row == 3 && col == 78));
  }

  void mark(int col, int row, int n) {
    for (int i = 0; i < n; ++i) dynamic[row - 1][col - 1 + i] = true;
  }
  Template() {
    pc::VirtualClock clock;
    pc::Machine m(clock);
    pc::MachineScope scope(m);
    tav::reset_program_state();
    pc::textmode(pc::C80);
    tav::printmain();
    std::memcpy(cells, m.video.cells, sizeof cells);
    mark(23, 9, 6);    // throttle
    mark(13, 18, 19);  // ballast bar and level
    mark(15, 14, 2);   // overheat
    mark(29, 14, 2);   // overspeed
    mark(6, 9, 10);    // speed
    mark(14, 5, 2);    // phase
    mark(30, 6, 1);    // throttle mode
    mark(30, 7, 1);
    mark(5, 19, 4);    // kW
    mark(29, 19, 2);   // damping
    for (int r = 22; r <= 25; ++r) {
      mark(44, r, 8);  // raw bytes
      mark(67, r, 8);
    }
    mark(1, 24, 34);  // activity line
    mark(1, 25, 34);
  }
};

const Template& the_template() {
  static const Template t;
  return t;
}

// The first status decode comes from the main loop, before any dialog: the
// screen then is the one start-up drew. (A byte's send is no such mark: it
// leaves the transmitter after the program may have gone on.)
class Session final : public pc::EventSource, private pc::PlantRecorder {
 public:
  pc::VirtualClock clock;
  pc::Machine machine{clock};
  pc::MachineScope scope{machine};
  FuzzLine* line = nullptr;
  std::unique_ptr<host::SerialPorts> ports;

  bool started = false;  // the first status request went out
  bool closed = false;   // the program closed the port
  pc::Cell panel[pc::kRows][pc::kCols];  // the screen at the first status decode
  int64_t first_esc = pc::kNever;

  Session() {
    tav::reset_program_state();
    std::array<host::PortSetup, 3> setups;
    auto l = std::make_unique<FuzzLine>(*this);
    line = l.get();
    setups[0].line = std::move(l);
    setups[2].present = false;
    ports = std::make_unique<host::SerialPorts>(machine, std::move(setups));
    machine.add_source(this);
    machine.plant_recorder = this;
    g_video = &machine.video;
  }
  ~Session() override {
    g_video = nullptr;
    machine.remove_source(this);
    ports.reset();
  }

  void at(int64_t t, std::function<void()> fn) { events_.emplace(t, std::move(fn)); }

  int64_t next_deadline() override { return events_.empty() ? pc::kNever : events_.begin()->first; }
  void service(int64_t now, short) override {
    while (!events_.empty() && events_.begin()->first <= now) {
      auto fn = std::move(events_.begin()->second);
      events_.erase(events_.begin());
      fn();
      check_screen();
      check_file();
    }
  }

  // MGMTLABL.DAT as given, or 510 bytes once the program has written it.
  bool has_file = false;
  std::vector<uint8_t> given;
  void check_file() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size("MGMTLABL.DAT", ec);
    if (ec || size == 510) return;
    if (!has_file || size != given.size()) finding("MGMTLABL.DAT is not 510 bytes after a save");
    std::ifstream f("MGMTLABL.DAT", std::ios::binary);
    const std::vector<uint8_t> now{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (now != given) finding("MGMTLABL.DAT is not 510 bytes after a save");
  }

  void status(const unsigned char*, int, int) override { first_poll(); }
  void kw(float) override {}
  void loads(int, const int16_t*, const unsigned char*, int) override {}

  void first_poll() {
    if (started) return;
    started = true;
    std::memcpy(panel, machine.video.cells, sizeof panel);
  }

  // Always: the title, nothing scrolled or placed off the screen, and the
  // template outside the box area.
  void check_screen() const {
    const pc::Video& v = machine.video;
    if (v.scrolls) finding("the screen scrolled");
    if (v.off_screen_moves) finding("the cursor was sent off the screen");
    if (!started) return;
    const Template& t = the_template();
    for (int row = 1; row <= pc::kRows; ++row)
      for (int col = 1; col <= pc::kCols; ++col) {
        if (t.dynamic[row - 1][col - 1] || Template::in_box_area(col, row)) continue;
        if (!(v.at(col, row) == t.cells[row - 1][col - 1]))
          finding(row == 1 ? "the title row changed" : "the template changed outside the box area", col, row);
      }
  }

  // When the program closes its port after ESC, no box is open: the load
  // panel is what start-up drew, but for the lamps, the sizes and the names
  // as the editor left them in the program's records.
  void check_panel() {
    closed = true;
    check_screen();
    const pc::Video& v = machine.video;
    for (int row = 3; row <= 19; ++row)
      for (int col = 39; col <= 77; ++col) {
        if (row >= 5 && (col == 42 || col >= 73)) continue;
        pc::Cell want = panel[row - 1][col - 1];
        const pc::Cell& got = v.at(col, row);
        if (row >= 5 && col >= 44 && col <= 71) {
          // The name as start-up drew it from the record's first byte, or as
          // the editor drew it from the name's first byte.
          const unsigned char* rec = tav::MgmtBuff[row - 5];
          const int k = col - 39;
          const bool whole = std::find(rec, rec + k + 1, 0) == rec + k + 1;
          const bool name = std::find(rec + 5, rec + k + 1, 0) == rec + k + 1;
          if ((whole || name) && got.ch == rec[k]) want.ch = rec[k];
        }
        if (got.ch != want.ch || got.fg != want.fg || got.bg != want.bg || got.blink != want.blink) {
          std::fprintf(stderr, "cell %02X %d/%d%s, was %02X %d/%d%s\n", got.ch, got.fg, got.bg, got.blink ? " blinking" : "",
                       want.ch, want.fg, want.bg, want.blink ? " blinking" : "");
          finding("the load panel was not restored", col, row);
        }
      }
  }

 private:
  std::multimap<int64_t, std::function<void()>> events_;
};

void FuzzLine::set_modem(bool dtr, bool) {
  // DTR drops when the program puts the UART back as it found it.
  if (dtr_ && !dtr && s_.started && !s_.closed) s_.check_panel();
  dtr_ = dtr;
}

void FuzzLine::send(uint8_t byte, int64_t, int64_t done) {
  wire_.byte(byte);
  std::vector<uint8_t> sane = sane_.answer(byte);
  std::vector<uint8_t> reply;
  int64_t delay = 3 * kMs;
  if (replies.done()) {
    reply = sane;
  } else {
    const uint8_t c = replies.take();
    if (c >= 0xF0) {
      reply = sane;
    } else {
      const size_t len = std::min<size_t>(c & 0x0F, replies.left());
      for (size_t i = 0; i < len; ++i) reply.push_back(replies.take());
      static constexpr int64_t kDelay[15] = {3,   3,   3,   3,   3,   3,   3,   3,
                                             20,  60,  120, 170, 250, 400, 1000};
      delay = kDelay[c >> 4] * kMs;
      if ((c >> 4) == 7 && !reply.empty()) {  // the reply in one piece
        burst_at(done + delay, std::move(reply));
        return;
      }
    }
  }
  if (!reply.empty()) push_at(done + delay, reply.data(), reply.size());
}

void write_file(const char* name, const std::vector<uint8_t>& bytes) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> read_file(const char* name, bool* exists) {
  std::ifstream f(name, std::ios::binary);
  *exists = bool(f);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void run_one(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint8_t flags = in.take();
  const bool has_file = flags & 1;
  std::vector<uint8_t> file;
  std::remove("MGMTLABL.DAT");
  if (has_file) {
    size_t len = size_t(in.take() | in.take() << 8) % 1025;
    len = std::min(len, in.left());
    file.assign(data + in.i, data + in.i + len);
    in.i += len;
    write_file("MGMTLABL.DAT", file);
  }
  size_t elen = size_t(in.take() | in.take() << 8);
  elen = std::min(elen, in.left());
  Reader ev{data + in.i, elen};
  Session s;
  s.has_file = has_file;
  s.given = file;
  s.line->replies = Reader{data + in.i + elen, in.left() - elen};

  pc::Machine& m = s.machine;
  FuzzLine* line = s.line;
  int64_t t = 50 * kMs;
  while (!ev.done() && t < kEventBudget) {
    const uint8_t op = ev.take();
    const uint8_t arg = ev.take();
    switch (op & 7) {
      case 0: {
        const Key k = kKeys[arg % kKeyCount];
        s.at(t, [&m, k] { m.keyboard.push(pc::Keystroke{k.ch, k.scan}); });
        break;
      }
      case 1:
        t = std::min(t + arg * 10 * kMs, kEventBudget);
        break;
      case 2:
        t = std::min(t + arg * 500 * kMs, kEventBudget);
        break;
      case 3: {
        std::vector<uint8_t> b;
        for (int i = 0; i < arg && !ev.done(); ++i) b.push_back(ev.take());
        s.at(t, [line, b, &m] { line->push_at(m.now(), b.data(), b.size()); });
        break;
      }
      case 4: {
        // Past the ring: at line speed (even arg) or in one piece (odd).
        std::vector<uint8_t> b(2000 + size_t(arg) * 4);
        for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(arg + i * 7);
        if (arg & 1)
          s.at(t, [line, b, &m] { line->burst_at(m.now(), b); });
        else
          s.at(t, [line, b, &m] { line->push_at(m.now(), b.data(), b.size()); });
        break;
      }
      case 5:
        s.at(t, [&m, arg] { m.keyboard.shift_flags = arg; });
        break;
      case 6: {
        const uint8_t scan = ev.take();
        s.at(t, [&m, arg, scan] { m.keyboard.push(pc::Keystroke{arg, scan}); });
        break;
      }
      case 7:
        for (int i = 0; i < arg % 16; ++i) {
          const Key k = kKeys[ev.take() % kKeyCount];
          s.at(t, [&m, k] { m.keyboard.push(pc::Keystroke{k.ch, k.scan}); });
        }
        break;
    }
    t = std::min(t + (op >> 3) * 20 * kMs, kEventBudget);
  }

  // The ending: ESC once a second, with no shift key held.
  s.first_esc = t + 200 * kMs;
  s.at(s.first_esc, [&m] { m.keyboard.shift_flags = 0; });
  for (int i = 0; i < 60; ++i)
    s.at(s.first_esc + i * kSec, [&m] { m.keyboard.push(pc::Keystroke{27, 0x01}); });
  bool hung = false;
  s.at(s.first_esc + kEndWithin, [&hung] {
    hung = true;
    pc::Machine::request_termination(SIGTERM);
  });

  char name[] = "tavmon";
  char* argv[] = {name, nullptr};
  int sig = 0;
  const int status = pc::run_program(tav::main, 1, argv, &sig);
  if (hung) finding("the program did not end on ESC");
  if (status != 0) finding("the program ended with a status other than 0");
  if (!s.closed) finding("the program ended without closing its port");

  bool exists = false;
  const std::vector<uint8_t> now = read_file("MGMTLABL.DAT", &exists);
  if (!exists) finding("MGMTLABL.DAT is missing");
  if (now.size() != 510 && !(has_file && now == file)) finding("MGMTLABL.DAT is not 510 bytes after a save");
}

std::string g_dir;   // this process's working directory while an input runs
std::string g_home;  // and the one it was started in (libFuzzer's, e.g. fork mode's argv[0])
void remove_dir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}
std::vector<std::string> g_args;
std::vector<char*> g_argv;

}  // namespace

// MGMTLABL.DAT lives in the working directory, so each fuzzing process
// runs its inputs in one of its own (parallel jobs would share the file
// otherwise). A crash leaves it there: the corpus paths and the artifact
// prefix are made absolute.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  const std::filesystem::path here = std::filesystem::current_path();
  bool prefix = false;
  for (int i = 0; i < *argc; ++i) {
    std::string a = (*argv)[i];
    if (a.rfind("-artifact_prefix=", 0) == 0 || a.rfind("-exact_artifact_path=", 0) == 0) prefix = true;
    if (i > 0 && !a.empty() && a[0] != '-') a = std::filesystem::absolute(a).string();
    g_args.push_back(a);
  }
  if (!prefix) g_args.push_back("-artifact_prefix=" + here.string() + "/");
  for (std::string& a : g_args) g_argv.push_back(a.data());
  g_argv.push_back(nullptr);
  *argc = int(g_args.size());
  *argv = g_argv.data();

  char tmpl[] = "/tmp/tavmon-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("tavmon fuzz: working directory");
    std::exit(1);
  }
  g_dir = tmpl;
  g_home = here.string();
  std::atexit(remove_dir);
  the_template();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (chdir(g_dir.c_str()) != 0) std::abort();
  run_one(data, size);
  if (chdir(g_home.c_str()) != 0) std::abort();
  return 0;
}
