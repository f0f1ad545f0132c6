// The load names: the editor on the status screen, and MGMTLABL.DAT, which
// is never torn, never taken for missing when it is there, and whose
// failures the operator sees.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "tests/app/scenario.h"

namespace {

using namespace scen;
using tav::BLUE, tav::BROWN, tav::RED, tav::WHITE, tav::YELLOW, tav::LIGHTRED;
namespace fs = std::filesystem;

constexpr int kBs = 8, kEnter = 13, kTab = 9;
constexpr int kHome = 0x147, kUp = 0x148, kPgUp = 0x149, kLeft = 0x14B, kRight = 0x14D, kEnd = 0x14F,
              kDown = 0x150, kIns = 0x152, kDel = 0x153, kF1 = 0x13B;

const std::string kTitle = "Managed Loads: Names and Sizes in Watts";
const std::string kEditTitle = "Edit labels. Press [ESC] to save on disk";

std::string record(int load, const std::string& name = "") {
  char num[12];
  snprintf(num, sizeof num, "%2d", load);
  std::string n = name + std::string(28 - name.size(), '_');
  return std::string(num) + "   " + n + '\0';
}
std::string image(const std::map<int, std::string>& names = {}) {
  std::string s;
  for (int i = 1; i <= 15; ++i) s += record(i, names.count(i) ? names.at(i) : "");
  return s;
}
std::string file_bytes(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void put_file(const std::string& name, const std::string& bytes) {
  std::ofstream(name, std::ios::binary) << bytes;
}
// Files other than `keep` in the folder (a temporary file left behind, say).
std::vector<std::string> strays(const std::string& dir, std::initializer_list<std::string> keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename();
    if (std::find(keep.begin(), keep.end(), n) == keep.end()) out.push_back(n);
  }
  return out;
}

::testing::AssertionResult shows_code(const Rig& s, int code) {
  static const std::map<int, std::string> first = {{1, " Sending status report requests.  "},
                                                   {7, " Edit the names of your managed   "},
                                                   {8, " Communications are down.         "}};
  if (s.text(1, 24, 34) != first.at(code))
    return ::testing::AssertionFailure() << "activity line reads \"" << s.text(1, 24, 34) << "\"";
  return ::testing::AssertionSuccess();
}

// Keys one after another, each handled by a pass of its own, with checks
// between them at the poll that follows.
struct Script {
  Scenario& s;
  int64_t t = 2 * kSec;
  Script& keys(std::initializer_list<int> codes) {
    for (int c : codes) {
      if (c >= 0x100)
        s.key(t, 0, uint8_t(c - 0x100));
      else
        s.key(t, uint8_t(c));
      t += 150 * kMs;
    }
    return *this;
  }
  Script& type(const std::string& text) {
    for (char c : text) keys({static_cast<unsigned char>(c)});
    return *this;
  }
  Script& then(std::function<void()> fn) {
    s.at_poll(t, std::move(fn));
    t += 150 * kMs;
    return *this;
  }
  int cx() const { return s.machine.video.cursor_x + 1; }
  int cy() const { return s.machine.video.cursor_y + 1; }
};

// Load k's row shows the default record (column 42 holds its lamp).
::testing::AssertionResult default_row(const Rig& s, int load) {
  const std::string r = record(load);
  if (s.text(39, load + 4, 2) != r.substr(0, 2) || s.text(43, load + 4, 30) != r.substr(4, 29) + "_")
    return ::testing::AssertionFailure() << "row " << load + 4 << " reads \"" << s.text(39, load + 4, 34) << "\"";
  return ::testing::AssertionSuccess();
}

// The title row shows the failure, white on red.
::testing::AssertionResult shows_fault(const Rig& s, const std::string& text) {
  std::string want = text + std::string(40 - text.size(), ' ');
  if (s.text(39, 3, 40) != want)
    return ::testing::AssertionFailure() << "title row reads \"" << s.text(39, 3, 40) << "\", not \"" << want << "\"";
  return s.colours(39, 3, 40, WHITE, RED);
}

// Runs fn as an ordinary user when this process is root, whose writes
// ignore permission bits; the child's failures fail the test.
void unprivileged(const std::function<void()>& fn) {
  if (geteuid() != 0) {
    fn();
    return;
  }
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    fn();
    fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "cannot become an ordinary user to test permissions";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the run as an ordinary user failed (see above)";
}

// A small file size limit, as a full disk, with SIGXFSZ ignored so that
// the write fails instead of ending the process.
struct FileSizeLimit {
  rlimit old{};
  void (*old_handler)(int) = nullptr;
  bool on = false;
  void set(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old);
    old_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit r{bytes, old.rlim_max};
    on = setrlimit(RLIMIT_FSIZE, &r) == 0;
    EXPECT_TRUE(on);
  }
  void lift() {
    if (!on) return;
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    on = false;
  }
  ~FileSizeLimit() { lift(); }
};

// ---------------------------------------------------------------- the editor

TEST(Labels, EditingKeysAsTheKeyTableSays) {
  Scenario s;
  FakeTav tav;
  s.wire(1, tav);
  Script k{s};
  const pc::Cell col72 = pc::Cell{'_', YELLOW, BLUE, false};
  k.keys({'l'}).then([&] {
    EXPECT_EQ(s.text(39, 3, 40), kEditTitle);
    EXPECT_TRUE(s.colours(39, 3, 40, YELLOW, BLUE));
    EXPECT_EQ(s.text(44, 5, 28), std::string(28, '_'));
    EXPECT_TRUE(s.colours(44, 5, 28, LIGHTRED, RED));
    EXPECT_TRUE(s.colours(44, 6, 28, YELLOW, BLUE));
    EXPECT_EQ(std::pair(k.cx(), k.cy()), std::pair(44, 5));
    EXPECT_EQ(s.machine.video.cursor_shape, pc::_NORMALCURSOR);
    EXPECT_TRUE(shows_code(s, 7));
    EXPECT_TRUE(s.colours(1, 24, 34, WHITE, BROWN));
    EXPECT_EQ(s.cell(72, 5), col72);
  });
  // Overwrite mode; Backspace writes "_" and only right of column 44.
  k.type("Pump").keys({kBs}).then([&] {
    EXPECT_EQ(s.text(44, 5, 5), "Pum__");
    EXPECT_TRUE(s.colours(44, 5, 4, LIGHTRED, RED));
    EXPECT_EQ(k.cx(), 47);
  });
  k.keys({kHome, kLeft, kBs}).then([&] {
    EXPECT_EQ(k.cx(), 44);
    EXPECT_EQ(s.text(44, 5, 3), "Pum");
  });
  k.keys({kRight, kRight}).then([&] { EXPECT_EQ(k.cx(), 46); });
  // Right and End stop at 71; typing reaches 72, where printable keys and
  // Right do nothing, Left goes back and Backspace clears 71.
  k.keys({kEnd, kRight}).then([&] { EXPECT_EQ(k.cx(), 71); });
  k.type("Z").then([&] {
    EXPECT_EQ(k.cx(), 72);
    EXPECT_EQ(s.cell(71, 5).ch, 'Z');
  });
  k.type("Q").keys({kRight}).then([&] {
    EXPECT_EQ(k.cx(), 72);
    EXPECT_EQ(s.cell(72, 5), col72);
  });
  k.keys({kLeft}).then([&] { EXPECT_EQ(k.cx(), 71); });
  k.type("Z").keys({kBs}).then([&] {
    EXPECT_EQ(k.cx(), 71);
    EXPECT_EQ(s.cell(71, 5).ch, '_');
  });
  k.type("Y");
  // Codes below 0x20 other than the editor's own, and extended keys other
  // than Home, End and the arrows, change nothing.
  std::vector<pc::Cell> panel;
  auto snap = [&] {
    std::vector<pc::Cell> v;
    for (int r = 3; r <= 19; ++r)
      for (int c = 38; c <= 78; ++c) v.push_back(s.cell(c, r));
    return v;
  };
  k.then([&] { panel = snap(); });
  k.keys({kTab, 0x01, 0x0A, 0x1F, kF1, kPgUp, kIns, kDel, 0x100}).then([&] {
    EXPECT_TRUE(snap() == panel);
    EXPECT_EQ(std::pair(k.cx(), k.cy()), std::pair(72, 5));
  });
  // Up on load 1: load 15, same column; the row left is read back and plain.
  k.keys({kUp}).then([&] {
    EXPECT_EQ(std::pair(k.cx(), k.cy()), std::pair(72, 19));
    EXPECT_TRUE(s.colours(44, 5, 28, YELLOW, BLUE));
    EXPECT_TRUE(s.colours(44, 19, 28, LIGHTRED, RED));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tav::MgmtBuff[0]) + 5, 28),
              "Pum" + std::string(24, '_') + "Y");
  });
  // Down on load 15: load 1, same column; Up back; Enter on 15: load 1 at 44.
  k.keys({kDown}).then([&] { EXPECT_EQ(std::pair(k.cx(), k.cy()), std::pair(72, 5)); });
  k.keys({kUp, kEnter}).then([&] {
    EXPECT_EQ(std::pair(k.cx(), k.cy()), std::pair(44, 5));
    EXPECT_TRUE(s.colours(44, 19, 28, YELLOW, BLUE));
  });
  k.keys({kDown}).type("Mill").keys({kEnter}).then([&] {
    EXPECT_EQ(std::pair(k.cx(), k.cy()), std::pair(44, 7));
    EXPECT_TRUE(s.colours(44, 6, 28, YELLOW, BLUE));
    EXPECT_EQ(s.text(44, 6, 4), "Mill");
  });
  k.keys({tav::ESC}).then([&] {
    EXPECT_EQ(s.text(39, 3, 40), kTitle + " ");
    EXPECT_TRUE(s.colours(39, 3, 40, YELLOW, BLUE));
    EXPECT_TRUE(s.colours(44, 7, 28, YELLOW, BLUE));
    EXPECT_EQ(s.machine.video.cursor_shape, pc::_NOCURSOR);
    EXPECT_EQ(file_bytes("MGMTLABL.DAT"), image({{1, "Pum" + std::string(24, '_') + "Y"}, {2, "Mill"}}));
  });
  k.then([&] { EXPECT_TRUE(shows_code(s, 1)); });
  // Typing outside the editor is no edit.
  k.type("xy").keys({tav::ESC});
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(file_bytes("MGMTLABL.DAT"), image({{1, "Pum" + std::string(24, '_') + "Y"}, {2, "Mill"}}));
  const std::string wire = s.line[0]->sent_text();
  EXPECT_EQ(wire.find_first_not_of("cXg"), std::string::npos) << "the editor sends only status requests";
}

TEST(Labels, EscStraightAfterLRewritesTheSameBytes) {
  // The program's own first-run file, and one written by an earlier
  // version with every byte value a name can hold.
  std::string earlier = image();
  for (int i = 0; i < 15; ++i)
    for (int k = 5; k <= 32; ++k) earlier[size_t(34 * i + k)] = char(0x20 + (i * 28 + k) % 0xE0);
  for (const std::string& before : {std::string(), earlier}) {
    Scenario s;
    FakeTav tav;
    s.wire(1, tav);
    if (!before.empty()) put_file("MGMTLABL.DAT", before);
    std::string first;
    s.at(kSec, [&] { first = file_bytes("MGMTLABL.DAT"); });
    Script k{s};
    k.keys({'L', tav::ESC}).then([&] { EXPECT_EQ(s.text(39, 3, 40), kTitle + " "); });
    k.keys({tav::ESC});
    EXPECT_EQ(s.run({}), 0);
    EXPECT_EQ(first, before.empty() ? image() : before);
    EXPECT_EQ(file_bytes("MGMTLABL.DAT"), first);
    EXPECT_EQ(strays(s.dir.path(), {"MGMTLABL.DAT"}), std::vector<std::string>{});
  }
}

TEST(Labels, EditingGoesOnWhileCommunicationsAreDown) {
  Scenario s;
  FakeTav tav;
  s.wire(1, tav);
  Script k{s};
  k.keys({'L'}).then([&] { tav.silent = true; });
  k.t += kSec;
  k.type("Gate").then([&] {
    EXPECT_TRUE(shows_code(s, 8));
    EXPECT_TRUE(s.colours(1, 24, 34, WHITE, RED, true));
    EXPECT_EQ(s.text(44, 5, 4), "Gate");
    EXPECT_EQ(k.cx(), 48);
  });
  k.keys({tav::ESC}).then([&] { EXPECT_EQ(s.text(39, 3, 40), kTitle + " "); });
  // L works while communications are down, too.
  k.then([&] { EXPECT_TRUE(shows_code(s, 8)); });
  k.keys({'l'}).then([&] { EXPECT_EQ(s.text(39, 3, 40), kEditTitle); });
  k.type("W").keys({tav::ESC}).then([&] { EXPECT_EQ(s.text(39, 3, 40), kTitle + " "); });
  k.keys({tav::ESC});
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(file_bytes("MGMTLABL.DAT"), image({{1, "Wate"}}));
}

TEST(Labels, KeysWaitInTheBufferAndAPasteLosesWhatItCannotHold) {
  Scenario s;
  FakeTav tav;
  s.wire(1, tav);
  Script k{s};
  k.keys({'L'});
  // Twenty keys at one instant: fifteen fit in the BIOS buffer.
  const int64_t paste = k.t;
  for (char c : std::string("ABCDEFGHIJKLMNOPQRST")) s.key(paste, uint8_t(c));
  // How many have been typed, at each poll from the paste on: one per pass.
  std::vector<int> typed;
  s.every_poll = [&] {
    if (s.machine.now() < paste || typed.size() > 40) return;
    int n = 0;
    while (n < 28 && s.cell(44 + n, 5).ch != '_') ++n;
    typed.push_back(n);
  };
  k.t += 3 * kSec;
  k.keys({tav::ESC}).keys({tav::ESC});
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(file_bytes("MGMTLABL.DAT"), image({{1, "ABCDEFGHIJKLMNO"}}));
  ASSERT_FALSE(typed.empty());
  EXPECT_LE(typed.front(), 1);
  EXPECT_EQ(typed.back(), 15);
  for (size_t i = 1; i < typed.size(); ++i) EXPECT_LE(typed[i] - typed[i - 1], 1) << ::testing::PrintToString(typed);
}

TEST(Labels, EmptyAndOverLongFilesAsTheFormatReadsThem) {
  struct Case {
    const char* what;
    std::string file;
    std::string saved;  // after L and ESC
  };
  std::string zeros(510, '\0');
  std::string first_row = zeros;
  first_row.replace(5, 28, std::string(28, '_'));  // the template's underscores, read back
  const std::vector<Case> cases = {
      {"empty", "", first_row},
      {"over-long", image({{1, "Pump"}}) + "trailing bytes", image({{1, "Pump"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario s;
    FakeTav tav;
    s.wire(1, tav);
    put_file("MGMTLABL.DAT", c.file);
    Script k{s};
    k.then([&] {
      EXPECT_EQ(s.text(39, 3, 39), kTitle);
      if (c.file.empty())
        for (int load = 1; load <= 15; ++load) EXPECT_TRUE(default_row(s, load));
      else
        EXPECT_EQ(s.text(44, 5, 5), "Pump_");
    });
    k.keys({'L', tav::ESC}).keys({tav::ESC});
    EXPECT_EQ(s.run({}), 0);
    EXPECT_EQ(file_bytes("MGMTLABL.DAT"), c.saved);
  }
}

TEST(Labels, TheNamesSavedAreTheOnesThePlantRecordHears) {
  struct Recorder final : pc::PlantRecorder {
    std::string load2;
    int calls = 0;
    void status(const unsigned char*, int, int) override {}
    void kw(float) override {}
    void loads(int, const int16_t*, const unsigned char* names, int stride) override {
      load2.assign(reinterpret_cast<const char*>(names) + stride + 5, 28);
      ++calls;
    }
  } rec;
  Scenario s;
  FakeTav tav;
  s.wire(1, tav);
  s.machine.plant_recorder = &rec;
  Script k{s};
  int before = 0;
  k.then([&] { before = rec.calls; });
  k.keys({'L', kDown}).type("Fan").keys({tav::ESC}).then([&] {
    EXPECT_GT(rec.calls, before);
    EXPECT_EQ(rec.load2, "Fan" + std::string(25, '_'));
  });
  k.keys({tav::ESC});
  EXPECT_EQ(s.run({}), 0);
  s.machine.plant_recorder = nullptr;
}

// ---------------------------------------------------------------- damaged files

TEST(Labels, ADamagedFileIsDrawnByteForByteEditedAndSaved) {
  // Load 1 holds every control byte; load 2 lacks its terminator; load 3 is
  // zeros; the file ends part way through load 4.
  std::string rec1 = record(1);
  const std::string ctl = "\x01\x07\x08\x09\x0A\x0B\x0C\x0D\x1A\x1B\x7F\xFF";
  rec1.replace(5, ctl.size(), ctl);
  std::string rec2 = record(2, "Boiler");
  rec2[33] = 'X';
  const std::string damaged = rec1 + rec2 + std::string(34, '\0') + " 4   abcde";

  // The same run with a sound file, for every cell outside the names.
  auto screen_at = [](const std::string& file, std::function<void(Scenario&)> more = {}) {
    std::vector<pc::Cell> cells;
    Scenario s;
    FakeTav tav;
    s.wire(1, tav);
    put_file("MGMTLABL.DAT", file);
    s.at_poll(2 * kSec, [&] {
      for (int r = 1; r <= 25; ++r)
        for (int c = 1; c <= 80; ++c) cells.push_back(s.cell(c, r));
    });
    if (more) more(s);
    s.key(more ? 20 * kSec : 3 * kSec, tav::ESC);
    EXPECT_EQ(s.run({}), 0);
    return cells;
  };
  const std::vector<pc::Cell> sound = screen_at(image());
  std::string saved;
  const std::vector<pc::Cell> shown = screen_at(damaged, [&](Scenario& s) {
    Script k{s, 3 * kSec};
    k.keys({'L'}).then([&] {
      // The highlight draws the control bytes as characters too.
      for (size_t i = 0; i < ctl.size(); ++i) EXPECT_EQ(s.cell(44 + int(i), 5).ch, uint8_t(ctl[i])) << i;
      EXPECT_TRUE(s.colours(44, 5, 28, LIGHTRED, RED));
      EXPECT_EQ(s.text(1, 1, 6), "TAVMON");
    });
    k.type("A").keys({kDown}).then([&] {
      EXPECT_EQ(s.text(44, 6, 28), "Boiler" + std::string(22, '_'));
      EXPECT_EQ(s.cell(72, 6).ch, '_');
    });
    // Load 3's name part is empty: the template's underscores are read back.
    k.keys({kDown}).type("Fan").keys({tav::ESC}).then([&] { saved = file_bytes("MGMTLABL.DAT"); });
  });
  for (int r = 1; r <= 25; ++r)
    for (int c = 1; c <= 80; ++c) {
      const size_t i = size_t((r - 1) * 80 + c - 1);
      if (r >= 5 && r <= 8 && c >= 39 && c <= 71) continue;
      EXPECT_EQ(shown[i], sound[i]) << "(" << c << "," << r << ") changed";
    }
  // Each byte in its own column: load 1 from its byte 0, load 2 up to byte 32
  // only, load 3 nothing (the template shows), load 4 the bytes there are.
  auto row_text = [&](int r, int to) {
    std::string t;
    for (int c = 39; c <= to; ++c) t += char(shown[size_t((r - 1) * 80 + c - 1)].ch);
    return t;
  };
  auto with_lamp = [&](std::string t, int r) {
    t[3] = char(sound[size_t((r - 1) * 80 + 41)].ch);
    return t;
  };
  EXPECT_EQ(row_text(5, 71), with_lamp(rec1.substr(0, 33), 5));
  EXPECT_EQ(row_text(6, 72), with_lamp(rec2.substr(0, 33) + "_", 6));
  EXPECT_EQ(row_text(7, 72), with_lamp(" 3   " + std::string(29, '_'), 7));
  EXPECT_EQ(row_text(8, 72), with_lamp(" 4   abcde" + std::string(24, '_'), 8));

  // Saved: 510 bytes, only the name parts edited changed, the rest as read.
  std::string want = std::string(damaged) + std::string(510 - damaged.size(), '\0');
  want[5] = 'A';
  want.replace(2 * 34 + 5, 28, "_Fan" + std::string(24, '_'));  // Down kept column 45
  EXPECT_EQ(saved, want);
}

// ---------------------------------------------------------------- files that cannot be used

struct Unusable {
  const char* what;
  std::function<void()> make;  // in the scenario's folder
  const char* reason;
  bool as_user = false;
};

TEST(Labels, AFileThatCannotBeUsedIsShownAndLeftAlone) {
  const std::vector<Unusable> cases = {
      {"a FIFO", [] { ASSERT_EQ(mkfifo("MGMTLABL.DAT", 0644), 0); }, "not a regular file"},
      {"a symlink to a FIFO",
       [] {
         ASSERT_EQ(mkfifo("fifo", 0644), 0);
         fs::create_symlink("fifo", "MGMTLABL.DAT");
       },
       "not a regular file"},
      {"a symlink to /dev/tty", [] { fs::create_symlink("/dev/tty", "MGMTLABL.DAT"); }, "not a regular file"},
      {"a symlink to /dev/null", [] { fs::create_symlink("/dev/null", "MGMTLABL.DAT"); }, "not a regular file"},
      {"a folder", [] { fs::create_directory("MGMTLABL.DAT"); }, "a folder in its place"},
      {"a symlink loop", [] { fs::create_symlink("MGMTLABL.DAT", "MGMTLABL.DAT"); }, "symbolic link loop"},
      {"a file without read permission",
       [] {
         put_file("MGMTLABL.DAT", image({{1, "Secret"}}));
         chmod("MGMTLABL.DAT", 0200);
       },
       "no permission", true},
  };
  for (const Unusable& u : cases) {
    SCOPED_TRACE(u.what);
    auto run = [&] {
      Scenario s;
      FakeTav tav;
      s.wire(1, tav);
      u.make();
      struct stat before {};
      lstat("MGMTLABL.DAT", &before);
      s.at_poll(kSec, [&] {
        EXPECT_TRUE(shows_fault(s, std::string("Names not read: ") + u.reason));
        for (int load = 1; load <= 15; ++load) EXPECT_TRUE(default_row(s, load));
      });
      Script k{s};
      k.keys({'L'}).type("New").keys({tav::ESC}).then([&] {
        EXPECT_TRUE(shows_fault(s, std::string("Names not saved: ") + u.reason));
        EXPECT_EQ(s.machine.video.cursor_shape, pc::_NOCURSOR);
        EXPECT_TRUE(s.colours(44, 5, 28, YELLOW, BLUE));
      });
      k.then([&] { EXPECT_TRUE(shows_code(s, 1)); });
      k.keys({tav::ESC});
      EXPECT_EQ(s.run({}), 0);
      struct stat after {};
      lstat("MGMTLABL.DAT", &after);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_size, before.st_size);
      if (u.as_user) {
        chmod("MGMTLABL.DAT", 0600);
        EXPECT_EQ(file_bytes("MGMTLABL.DAT"), image({{1, "Secret"}}));
      }
      EXPECT_EQ(strays(s.dir.path(), {"MGMTLABL.DAT", "fifo"}), std::vector<std::string>{});
    };
    if (u.as_user)
      unprivileged(run);
    else
      run();
  }
}

// ---------------------------------------------------------------- saves that fail

TEST(Labels, ASaveTheOwnerDidNotAllowFailsVisiblyAndTheNextOneWorks) {
  // A read-only folder stops the rename; a read-only file in a writable
  // folder could be renamed over, but its owner did not allow writing it.
  struct Case {
    const char* what;
    const char* path;
    mode_t locked, open;
  };
  for (const Case& c :
       {Case{"a read-only folder", ".", 0555, 0755}, Case{"a read-only file", "MGMTLABL.DAT", 0444, 0644}}) {
    SCOPED_TRACE(c.what);
    unprivileged([&] {
      Scenario s;
      FakeTav tav;
      s.wire(1, tav);
      put_file("MGMTLABL.DAT", image({{3, "Old"}}));
      Script k{s};
      k.then([&] { chmod(c.path, c.locked); });
      k.keys({'L'}).type("New").keys({tav::ESC}).then([&] {
        EXPECT_TRUE(shows_fault(s, "Names not saved: no permission"));
        EXPECT_EQ(file_bytes("MGMTLABL.DAT"), image({{3, "Old"}}));
        EXPECT_EQ(strays(s.dir.path(), {"MGMTLABL.DAT"}), std::vector<std::string>{});
        chmod(c.path, c.open);
      });
      // The names stay in memory: L and ESC again save them.
      k.keys({'L'}).then([&] { EXPECT_EQ(s.text(39, 3, 40), kEditTitle); });
      k.keys({tav::ESC}).then([&] {
        EXPECT_EQ(s.text(39, 3, 40), kTitle + " ");
        EXPECT_TRUE(s.colours(39, 3, 40, YELLOW, BLUE));
      });
      k.keys({tav::ESC});
      EXPECT_EQ(s.run({}), 0);
      EXPECT_EQ(file_bytes("MGMTLABL.DAT"), image({{1, "New"}, {3, "Old"}}));
    });
  }
}

TEST(Labels, AWriteThatFailsPartWayLeavesTheOldFile) {
  Scenario s;
  FakeTav tav;
  s.wire(1, tav);
  put_file("MGMTLABL.DAT", image({{3, "Old"}}));
  FileSizeLimit limit;
  Script k{s};
  k.then([&] { limit.set(100); });
  k.keys({'L'}).type("New").keys({tav::ESC}).then([&] {
    limit.lift();
    EXPECT_TRUE(shows_fault(s, "Names not saved: file too large"));
    EXPECT_TRUE(shows_code(s, 1));
    EXPECT_EQ(file_bytes("MGMTLABL.DAT"), image({{3, "Old"}}));
    EXPECT_EQ(strays(s.dir.path(), {"MGMTLABL.DAT"}), std::vector<std::string>{});
  });
  k.keys({'L', tav::ESC}).then([&] { EXPECT_EQ(s.text(39, 3, 40), kTitle + " "); });
  k.keys({tav::ESC});
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(file_bytes("MGMTLABL.DAT"), image({{1, "New"}, {3, "Old"}}));
}

TEST(Labels, AFirstRunOnAFullDiskLeavesNoEmptyFile) {
  Scenario s;
  FakeTav tav;
  s.wire(1, tav);
  FileSizeLimit limit;
  limit.set(100);
  s.at_poll(kSec, [&] {
    limit.lift();
    EXPECT_TRUE(shows_fault(s, "Names not saved: file too large"));
    EXPECT_EQ(strays(s.dir.path(), {}), std::vector<std::string>{});
    for (int load = 1; load <= 15; ++load) EXPECT_TRUE(default_row(s, load));
  });
  Script k{s};
  k.keys({'L', tav::ESC}).then([&] { EXPECT_EQ(s.text(39, 3, 40), kTitle + " "); });
  k.keys({tav::ESC});
  EXPECT_EQ(s.run({}), 0);
  EXPECT_EQ(file_bytes("MGMTLABL.DAT"), image());
}

// ---------------------------------------------------------------- where the names go

TEST(Labels, ASymlinkStaysAndTheFileItPointsToIsReplaced) {
  Scenario s;
  FakeTav tav;
  s.wire(1, tav);
  fs::create_directory("data");
  put_file("data/names", image({{2, "Old"}}));
  chmod("data/names", 0640);
  fs::create_symlink("data/names", "MGMTLABL.DAT");
  Script k{s};
  k.then([&] { EXPECT_EQ(s.text(44, 6, 3), "Old"); });
  k.keys({'L'}).type("Pump").keys({tav::ESC, tav::ESC});
  EXPECT_EQ(s.run({}), 0);
  EXPECT_TRUE(fs::is_symlink("MGMTLABL.DAT"));
  EXPECT_EQ(fs::read_symlink("MGMTLABL.DAT"), "data/names");
  EXPECT_EQ(file_bytes("data/names"), image({{1, "Pump"}, {2, "Old"}}));
  struct stat st {};
  stat("data/names", &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file keeps its permissions";
  EXPECT_EQ(strays(s.dir.path() + "/data", {"names"}), std::vector<std::string>{});
}

TEST(Labels, AFirstRunThroughASymlinkMakesTheFileItPointsTo) {
  Scenario s;
  FakeTav tav;
  s.wire(1, tav);
  fs::create_directory("data");
  fs::create_symlink("data/names", "MGMTLABL.DAT");
  s.key(2 * kSec, tav::ESC);
  EXPECT_EQ(s.run({}), 0);
  EXPECT_TRUE(fs::is_symlink("MGMTLABL.DAT"));
  EXPECT_EQ(file_bytes("data/names"), image());
}

TEST(Labels, ALoneCaseVariantIsReadAndSavedAndTwoAreNot) {
  {
    Scenario s;
    FakeTav tav;
    s.wire(1, tav);
    put_file("mgmtlabl.dat", image({{4, "Lower"}}));
    Script k{s};
    k.then([&] { EXPECT_EQ(s.text(44, 8, 5), "Lower"); });
    k.keys({'L'}).type("Up").keys({tav::ESC, tav::ESC});
    EXPECT_EQ(s.run({}), 0);
    EXPECT_EQ(file_bytes("mgmtlabl.dat"), image({{1, "Up"}, {4, "Lower"}}));
    EXPECT_EQ(strays(s.dir.path(), {"mgmtlabl.dat"}), std::vector<std::string>{});
  }
  {
    Scenario s;
    FakeTav tav;
    s.wire(1, tav);
    put_file("mgmtlabl.dat", image({{4, "Lower"}}));
    put_file("MgmtLabl.Dat", image({{4, "Mixed"}}));
    Script k{s};
    k.then([&] { EXPECT_EQ(s.text(44, 8, 5), "_____"); });
    k.keys({'L'}).type("Up").keys({tav::ESC, tav::ESC});
    EXPECT_EQ(s.run({}), 0);
    EXPECT_EQ(file_bytes("MGMTLABL.DAT"), image({{1, "Up"}}));
    EXPECT_EQ(file_bytes("mgmtlabl.dat"), image({{4, "Lower"}}));
    EXPECT_EQ(file_bytes("MgmtLabl.Dat"), image({{4, "Mixed"}}));
  }
}

}  // namespace
