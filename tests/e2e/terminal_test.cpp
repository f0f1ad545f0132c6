// The terminal layer in a real terminal: tool_termdemo running in tmux.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One cell of a pane as `capture-pane -e` describes it. Colours are the
// terminal's numbers (ANSI order), -1 for the default.
struct Cell {
  std::string ch = " ";
  int fg = -1, bg = -1;
  bool blink = false;
};

// The ANSI number of a PC colour (the PC has blue and red swapped).
int ansi(int pc) {
  static const int k[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return k[pc & 7] + (pc & 8);
}

struct Pane {
  std::vector<std::vector<Cell>> rows;
  // 1-based, as the program positions its text.
  Cell at(int x, int y) const {
    if (y < 1 || y > int(rows.size()) || x < 1 || x > int(rows[y - 1].size())) return Cell{};
    return rows[y - 1][x - 1];
  }
  std::string text(int x, int y, int n) const {
    std::string s;
    for (int i = 0; i < n; ++i) s += at(x + i, y).ch;
    return s;
  }
};

void apply_sgr(const std::vector<int>& p, Cell& a) {
  for (size_t i = 0; i < p.size(); ++i) {
    int v = p[i];
    if (v == 0) a = Cell{};
    else if (v == 5) a.blink = true;
    else if (v == 25) a.blink = false;
    else if (v >= 30 && v <= 37) a.fg = v - 30;
    else if (v >= 90 && v <= 97) a.fg = v - 90 + 8;
    else if (v >= 40 && v <= 47) a.bg = v - 40;
    else if (v >= 100 && v <= 107) a.bg = v - 100 + 8;
    else if (v == 39) a.fg = -1;
    else if (v == 49) a.bg = -1;
    else if ((v == 38 || v == 48) && i + 2 < p.size() && p[i + 1] == 5) {
      (v == 38 ? a.fg : a.bg) = p[i + 2];
      i += 2;
    }
  }
}

Pane parse_capture(const std::string& s) {
  Pane pane;
  std::istringstream in(s);
  std::string line;
  Cell attr;  // tmux carries the attributes on from one line to the next
  while (std::getline(in, line)) {
    std::vector<Cell> row;
    for (size_t i = 0; i < line.size();) {
      if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
        size_t j = i + 2;
        std::vector<int> params{0};
        while (j < line.size() && (std::isdigit(static_cast<unsigned char>(line[j])) || line[j] == ';')) {
          if (line[j] == ';')
            params.push_back(0);
          else
            params.back() = params.back() * 10 + (line[j] - '0');
          ++j;
        }
        if (j < line.size() && line[j] == 'm') apply_sgr(params, attr);
        i = j + 1;
        continue;
      }
      unsigned char b = static_cast<unsigned char>(line[i]);
      size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      Cell c = attr;
      c.ch = line.substr(i, len);
      row.push_back(c);
      i += len;
    }
    pane.rows.push_back(row);
  }
  return pane;
}

// A tmux server of its own, with the demo tool under a shell script that
// records the tty settings before and after it.
class Tmux {
 public:
  explicit Tmux(const std::string& name) {
    char tmpl[] = "/tmp/tavterm-XXXXXX";
    dir_ = mkdtemp(tmpl);
    sock_ = "tavterm-" + std::to_string(getpid()) + "-" + name;
    std::ofstream(dir_ / "tmux.conf") << "set -g default-terminal tmux-256color\n"
                                         "set -sg escape-time 0\n"
                                         "set -g status off\n";
    // The shell outlives a Ctrl-C meant for the tool (both get it).
    std::ofstream(dir_ / "run.sh") << "trap : INT\n"
                                   << "stty -g > " << (dir_ / "before") << "\n"
                                   << "echo shell-line-1\n"
                                   << TAV_BINARY_DIR "/tests/tool_termdemo " << (dir_ / "pid") << "\n"
                                   << "echo \"exit-status=$?\"\n"
                                   << "stty -g > " << (dir_ / "after") << "\n"
                                   << "exec sleep 600\n";
  }
  ~Tmux() {
    run("kill-server");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string run(const std::string& args) {
    std::string cmd = "tmux -L " + sock_ + " -f " + (dir_ / "tmux.conf").string() + " " + args +
                      " 2>&1 </dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }

  void start(int cols = 80, int rows = 25) {
    run("new-session -d -s t -x " + std::to_string(cols) + " -y " + std::to_string(rows) +
        " -e LANG=C.UTF-8 'sh " + (dir_ / "run.sh").string() + "'");
  }
  std::string text() { return run("capture-pane -p -t t"); }
  Pane pane() { return parse_capture(run("capture-pane -p -e -t t")); }
  std::string format(const std::string& f) {
    std::string s = run("display -p -t t '" + f + "'");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void keys(const std::string& k) { run("send-keys -t t " + k); }

  // Polls until `ok` holds; false after `ms`.
  bool wait(const std::function<bool()>& ok, int ms = 10000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ok();
  }
  bool wait_text(const std::string& s, int ms = 10000) {
    return wait([&] { return text().find(s) != std::string::npos; }, ms);
  }
  bool ready() { return wait_text("ready"); }
  bool cursor_hidden() {
    keys("h");
    return wait([&] { return format("#{cursor_flag}") == "0"; });
  }

  int pid() {
    int p = 0;
    std::ifstream(dir_ / "pid") >> p;
    return p;
  }
  std::string file(const char* name) {
    std::ifstream f(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // The shell's screen is back and the tty is as it was.
  void expect_restored(const std::string& status) {
    ASSERT_TRUE(wait_text("exit-status=" + status)) << text();
    ASSERT_TRUE(wait([&] { return !file("after").empty(); }));
    std::string t = text();
    EXPECT_NE(t.find("shell-line-1"), std::string::npos) << t;
    EXPECT_NE(t.find("termdemo: before the screen is taken"), std::string::npos) << t;
    EXPECT_EQ(t.find("TERMDEMO"), std::string::npos) << t;
    EXPECT_EQ(format("#{alternate_on}"), "0");
    EXPECT_EQ(format("#{cursor_flag}"), "1");  // the cursor shown again
    EXPECT_EQ(file("after"), file("before"));   // tty modes put back
    // What the shell writes afterwards has plain attributes.
    Pane p = pane();
    for (size_t y = 0; y < p.rows.size(); ++y)
      if (p.text(1, int(y) + 1, 12) == "exit-status=") {
        EXPECT_EQ(p.at(1, int(y) + 1).fg, -1);
        EXPECT_EQ(p.at(1, int(y) + 1).bg, -1);
        EXPECT_FALSE(p.at(1, int(y) + 1).blink);
      }
  }

 private:
  fs::path dir_;
  std::string sock_;
};

TEST(Terminal, DrawsCharactersAndColours) {
  Tmux t("cells");
  t.start();
  ASSERT_TRUE(t.ready()) << t.text();
  EXPECT_EQ(t.format("#{alternate_on}"), "1");
  Pane p = t.pane();
  EXPECT_EQ(p.text(1, 1, 24), "TERMDEMO ┌──┐ █▀▄ ■ ↑↓ µ");
  struct Case {
    int x, y;
    const char* ch;
    int fg, bg;  // PC colours
    bool blink;
  } cases[] = {
      {1, 1, "T", 14, 1, false},   // yellow on blue
      {15, 1, "█", 14, 1, false},
      {10, 1, "┌", 14, 1, false},
      {1, 2, "B", 12, 4, true},    // light red blinking on red
      {10, 2, "▄", 1, 8, false},   // the shadow: blue over dark gray
      {1, 3, "r", 15, 0, false},   // white on black
  };
  for (const Case& c : cases) {
    Cell cell = p.at(c.x, c.y);
    EXPECT_EQ(cell.ch, c.ch) << c.x << "," << c.y;
    EXPECT_EQ(cell.fg, ansi(c.fg)) << c.x << "," << c.y;
    EXPECT_EQ(cell.bg, ansi(c.bg)) << c.x << "," << c.y;
    EXPECT_EQ(cell.blink, c.blink) << c.x << "," << c.y;
  }
  EXPECT_EQ(p.text(1, 25, 8), "last row");
  // The cursor stands where the program left it, 0-based in tmux.
  EXPECT_EQ(t.format("#{cursor_x},#{cursor_y}"), "43,24");
  EXPECT_EQ(t.format("#{cursor_flag}"), "1");
  EXPECT_TRUE(t.cursor_hidden());
  t.keys("q");
  t.expect_restored("0");
}

TEST(Terminal, KeysArriveAsBiosKeystrokes) {
  Tmux t("keys");
  t.start();
  ASSERT_TRUE(t.ready());
  // Fewer than 15 at a time: the BIOS buffer holds 15.
  t.keys("a Up Down Left Right Home End PageUp PageDown IC DC");
  ASSERT_TRUE(t.wait_text("keys=11")) << t.text();
  t.keys("F1 F5 F10 Tab BSpace C-h Enter");
  ASSERT_TRUE(t.wait_text("keys=18")) << t.text();
  t.keys("-l 'é€µ↑'");  // € is not in CP437: dropped
  ASSERT_TRUE(t.wait_text("keys=21")) << t.text();
  Pane p = t.pane();
  std::string got = p.text(1, 5, 13 * 6) + p.text(1, 6, 8 * 6);
  EXPECT_EQ(got,
            "61:1E 00:48 00:50 00:4B 00:4D 00:47 00:4F 00:49 00:51 00:52 00:53 00:3B 00:3F "
            "00:44 09:0F 08:0E 08:0E 0D:1C 82:00 E6:00 18:00 ");
  t.keys("q");
  t.expect_restored("0");
}

TEST(Terminal, EscapeArrivesPromptly) {
  Tmux t("esc");
  t.start();
  ASSERT_TRUE(t.ready());
  auto sent = Clock::now();
  t.keys("Escape");
  ASSERT_TRUE(t.wait_text("1B:01", 3000)) << t.text();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
  // The decoder waits 30 ms for the rest of a sequence; a terminal
  // library's default would be a whole second.
  EXPECT_LT(ms, 400);
  t.keys("q");
  t.expect_restored("0");
}

TEST(Terminal, RestoredOnEveryWayOut) {
  struct Case {
    const char* name;
    std::function<void(Tmux&)> end;
    const char* status;
  } cases[] = {
      {"exit", [](Tmux& t) { t.keys("x"); }, "3"},
      {"sigterm", [](Tmux& t) { kill(t.pid(), SIGTERM); }, "143"},
      {"ctrl-c", [](Tmux& t) { t.keys("C-c"); }, "130"},
      {"sigsegv", [](Tmux& t) { kill(t.pid(), SIGSEGV); }, "139"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tmux t(c.name);
    t.start();
    ASSERT_TRUE(t.ready());
    ASSERT_TRUE(t.cursor_hidden());  // so that showing it again is seen
    c.end(t);
    t.expect_restored(c.status);
  }
}

TEST(Terminal, SmallTerminalShowsANoticeUntilResized) {
  Tmux t("small");
  t.start(60, 20);
  ASSERT_TRUE(t.wait_text("needs 80 x 25")) << t.text();
  EXPECT_NE(t.text().find("has 60 x 20"), std::string::npos) << t.text();
  t.run("resize-window -t t -x 80 -y 25");
  ASSERT_TRUE(t.ready()) << t.text();
  EXPECT_EQ(t.pane().text(1, 1, 8), "TERMDEMO");
  EXPECT_EQ(t.text().find("needs 80 x 25"), std::string::npos);
  t.keys("q");
  t.expect_restored("0");
}

}  // namespace
