#pragma once
// Driving a program in a real terminal: a tmux server of its own per
// session, the pane read back cell by cell with its colours.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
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

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One cell of a pane as `capture-pane -e` describes it. Colours are the
// terminal's numbers (ANSI order), -1 for the default.
struct Cell {
  std::string ch = " ";
  int fg = -1, bg = -1;
  bool blink = false;
  bool bold = false, dim = false, reverse = false;
};

// What each PC colour must be in a pane: the number capture-pane gives
// for it in tmux-256color (whose order has red where the PC has blue).
namespace in_tmux {
constexpr int kBlack = 0, kBlue = 4, kGreen = 2, kCyan = 6, kRed = 1, kMagenta = 5, kBrown = 3, kLightGray = 7,
              kDarkGray = 8, kLightBlue = 12, kLightGreen = 10, kLightCyan = 14, kLightRed = 9, kLightMagenta = 13,
              kYellow = 11, kWhite = 15;
// By PC colour number, for a screen compared cell by cell.
constexpr int kByPcColour[16] = {kBlack,    kBlue,      kGreen,     kCyan,      kRed,     kMagenta,
                                 kBrown,    kLightGray, kDarkGray,  kLightBlue, kLightGreen, kLightCyan,
                                 kLightRed, kLightMagenta, kYellow, kWhite};
}  // namespace in_tmux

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

inline void apply_sgr(const std::vector<int>& p, Cell& a) {
  for (size_t i = 0; i < p.size(); ++i) {
    int v = p[i];
    if (v == 0) a = Cell{};
    else if (v == 5) a.blink = true;
    else if (v == 25) a.blink = false;
    else if (v == 1) a.bold = true;
    else if (v == 2) a.dim = true;
    else if (v == 22) a.bold = a.dim = false;
    else if (v == 7) a.reverse = true;
    else if (v == 27) a.reverse = false;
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

inline Pane parse_capture(const std::string& s) {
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

// A tmux server of its own running `sh run.sh` in a pane; the caller
// writes the script (script()) before start().
class TmuxSession {
 public:
  explicit TmuxSession(const std::string& name) {
    char tmpl[] = "/tmp/tave2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
    sock_ = "tave2e-" + std::to_string(getpid()) + "-" + name;
    std::ofstream(dir_ / "tmux.conf") << "set -g default-terminal tmux-256color\n"
                                         "set -sg escape-time 0\n"
                                         "set -g status off\n";
  }
  ~TmuxSession() {
    run("kill-server");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  const fs::path& dir() const { return dir_; }
  void script(const std::string& body) { std::ofstream(dir_ / "run.sh") << body; }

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
  std::string file(const char* name) {
    std::ifstream f(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The program's pid, which the script wrote to the file "pid".
  int pid() {
    int p = 0;
    std::ifstream(dir_ / "pid") >> p;
    return p;
  }
  // For scripts that print "shell-line-1", run the program, print
  // "exit-status=$?" and keep "stty -g" from before and after it: the
  // program ended with `status`, the shell's screen is back without
  // `program_text`, the cursor is shown and the tty modes are as before.
  void expect_shell_back(const std::string& status, const std::string& program_text) {
    ASSERT_TRUE(wait_text("exit-status=" + status)) << text();
    ASSERT_TRUE(wait([&] { return !file("after").empty(); }));
    std::string t = text();
    EXPECT_NE(t.find("shell-line-1"), std::string::npos) << t;
    EXPECT_EQ(t.find(program_text), std::string::npos) << t;
    EXPECT_EQ(format("#{alternate_on}"), "0");
    EXPECT_EQ(format("#{cursor_flag}"), "1");
    EXPECT_EQ(file("after"), file("before"));
  }

 private:
  fs::path dir_;
  std::string sock_;
};

}  // namespace e2e
