#include "host/terminal.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/tiocl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <term.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <cwchar>

#include "host/clock.h"
#include "host/restore.h"
#include "pc/cp437.h"

// term.h defines macros named like terminfo capabilities; keep them out of the way.
#undef lines
#undef columns

namespace host {

// ---------------------------------------------------------------- terminal

unsigned mono_attributes(int fg, int bg, bool has_dim) {
  attr_t a = A_NORMAL;
  if (fg == 8)
    a |= has_dim ? A_DIM : A_NORMAL;  // an unlit lamp: never as bright as a lit one
  else if (fg > 8)
    a |= A_BOLD;
  if ((bg & 7) > 1) a |= A_REVERSE;  // black and blue are the screen's own backgrounds
  return a;
}

namespace {

volatile sig_atomic_t g_resized = 0;
volatile sig_atomic_t g_stop = 0;       // Ctrl-Z: give the terminal back and stop
volatile sig_atomic_t g_continued = 0;  // continued after a stop of any kind
void on_winch(int) { g_resized = 1; }
void on_tstp(int) { g_stop = 1; }
void on_cont(int) { g_continued = 1; }

Terminal* g_live = nullptr;  // the terminal that is taken over, for std::exit
bool g_atexit_done = false;
void restore_at_exit() {
  if (g_live) g_live->restore();
}

constexpr int kLeaveWaitMs = 1000;  // for the last picture and the way back, at most

// Where tputs and vid_puts write for a directly drawn update.
std::string* g_sink = nullptr;
int to_sink(int ch) {
  g_sink->push_back(char(ch));
  return ch;
}

// PC colour number to the terminal's (ANSI order: red and blue swapped).
int ansi(int pc) {
  static constexpr int k[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return k[pc & 7] + (pc & 8);
}

const char* capability(const char* name) {
  char* s = tigetstr(const_cast<char*>(name));
  return (s == nullptr || s == reinterpret_cast<char*>(-1)) ? nullptr : s;
}

void handle(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// "standard input", "standard output" or the descriptor's number.
std::string stream_name(int fd) {
  if (fd == 0) return "standard input";
  if (fd == 1) return "standard output";
  return "descriptor " + std::to_string(fd);
}

// What a descriptor that is not a terminal is: "a pipe", "/dev/null", ...
std::string what_it_is(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::strerror(errno);
  if (S_ISFIFO(st.st_mode)) return "a pipe";
  if (S_ISREG(st.st_mode)) return "a file";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISDIR(st.st_mode)) return "a directory";
  char path[64], target[256];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(path, target, sizeof target - 1);
  if (n > 0) return std::string(target, size_t(n));
  return "a device";
}

// The modes the program runs the terminal in: keys one by one, unechoed,
// Ctrl-C and Ctrl-Z still signals; ^S and ^Q keys, not flow control that
// would freeze the screen; a line feed only moves down.
termios program_mode(termios t) {
  t.c_lflag &= tcflag_t(~(ICANON | ECHO | ECHONL));
  t.c_lflag |= ISIG | NOFLSH;
  t.c_iflag &= tcflag_t(~(ICRNL | INLCR | IGNCR | IXON | IXOFF));
  t.c_oflag &= tcflag_t(~ONLCR);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

int set_mode(int fd, const termios& t) {
  int r;
  do r = tcsetattr(fd, TCSANOW, &t);
  while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int n = open("/dev/null", O_RDWR);  // the lowest free number: this one
    if (n >= 0 && n != fd) close(n);
  }
}

Terminal::Terminal(const TerminalOptions& opt) : opt_(opt), decoder_(opt.esc_delay_ns) {}

Terminal::~Terminal() {
  restore();
  detach();
}

std::string Terminal::check(int out_fd, const char* term, int in_fd) {
  const bool in_tty = isatty(in_fd), out_tty = isatty(out_fd);
  if (!in_tty && !out_tty && in_fd == 0 && out_fd == 1)
    return "neither standard input (" + what_it_is(in_fd) + ") nor standard output (" + what_it_is(out_fd) +
           ") is a terminal";
  if (!in_tty) return stream_name(in_fd) + " is not a terminal (it is " + what_it_is(in_fd) + ")";
  if (!out_tty) return stream_name(out_fd) + " is not a terminal (it is " + what_it_is(out_fd) + ")";
  const char* t = term ? term : std::getenv("TERM");
  if (!t || !*t) return "TERM is not set";
  int err = 0;
  if (setupterm(const_cast<char*>(t), out_fd, &err) != OK) {
    // The terminal library says only "not found", also when it could not
    // open its files at all.
    int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0) return std::string("cannot read its terminfo entry: ") + std::strerror(errno);
    ::close(probe);
    return std::string("the terminal type '") + t + "' is not known here (no terminfo entry)";
  }
  // The screen is drawn by moving the cursor to each changed cell.
  const bool addressable = capability("cup") != nullptr;
  del_curterm(cur_term);
  if (!addressable) return std::string("the terminal type '") + t + "' cannot move the cursor (no cursor addressing)";
  return "";
}

void Terminal::attach(pc::Machine& m) {
  machine_ = &m;
  m.add_source(this);
  m.add_source(&output_);
  char arg = TIOCL_GETSHIFTSTATE;
  linux_console_ = ioctl(opt_.in_fd, TIOCLINUX, &arg) == 0;
  if (linux_console_) m.shift_source = [this] { return read_shift(); };
}

void Terminal::detach() {
  if (!machine_) return;
  machine_->remove_source(this);
  machine_->remove_source(&output_);
  if (linux_console_) machine_->shift_source = nullptr;
  machine_ = nullptr;
}

uint8_t Terminal::read_shift() const {
  char shift = TIOCL_GETSHIFTSTATE;
  if (ioctl(opt_.in_fd, TIOCLINUX, &shift) != 0) return 0;
  char locks = 0;
  if (ioctl(opt_.in_fd, KDGKBLED, &locks) != 0) locks = 0;
  return bios_shift_flags(static_cast<unsigned char>(shift), static_cast<unsigned char>(locks));
}

int64_t Terminal::next_deadline() {
  // A stop or a continue is seen at the next service point.
  if (taken() && (g_stop || g_continued)) return 0;
  return decoder_.deadline();
}

pollfd Terminal::poll_request() {
  if (!taken() || input_closed_) return pollfd{-1, 0, 0};
  return pollfd{opt_.in_fd, POLLIN, 0};
}

void Terminal::service(int64_t now, short revents) {
  if (revents & POLLIN) {
    uint8_t buf[256];
    ssize_t n = read(opt_.in_fd, buf, sizeof buf);
    if (n > 0)
      decoder_.feed(buf, size_t(n), now, keys_);
    else if (n == 0 || (errno != EINTR && errno != EAGAIN))
      gone();  // end of file or EIO: hung up without a SIGHUP
  } else if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
    gone();
  }
  decoder_.expire(now, keys_);
  if (machine_)
    for (const pc::Keystroke& k : keys_) machine_->keyboard.push(k);  // a full buffer drops it
  keys_.clear();
  if (taken() && (g_stop || g_continued)) mirror();
}

void Terminal::gone() {
  if (input_closed_ && output_gone_) return;
  input_closed_ = output_gone_ = true;
  pending_.clear();
  pc::Machine::request_termination(SIGHUP);
}

pollfd Terminal::Output::poll_request() {
  if (!t_.taken() || t_.pending_.empty() || t_.output_gone_) return pollfd{-1, 0, 0};
  return pollfd{t_.write_fd_, POLLOUT, 0};
}

void Terminal::Output::service(int64_t, short revents) {
  if (revents) t_.flush_output();
}

bool Terminal::flush_output() {
  while (!pending_.empty() && !output_gone_) {
    ssize_t w = write(write_fd_, pending_.data(), pending_.size());
    if (w > 0) {
      pending_.erase(0, size_t(w));
      if (!pending_.empty()) ++output_waits_;
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else if (w < 0 && errno == EAGAIN) {
      ++output_waits_;
      return false;
    } else {
      gone();
    }
  }
  return true;
}

void Terminal::drain_output(int ms) {
  using Steady = std::chrono::steady_clock;
  const auto end = Steady::now() + std::chrono::milliseconds(ms);
  while (!flush_output()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
    if (left <= 0) return;
    pollfd p{write_fd_, POLLOUT, 0};
    poll(&p, 1, int(left));
  }
}

void Terminal::collect() {
  std::fflush(out_file_);
  off_t end = lseek(buffer_fd_, 0, SEEK_CUR);
  if (end > 0) {
    size_t at = pending_.size();
    pending_.resize(at + size_t(end));
    ssize_t n = pread(buffer_fd_, pending_.data() + at, size_t(end), 0);
    pending_.resize(at + size_t(n > 0 ? n : 0));
    // Not truncated: the next picture is written over this one from the
    // start, and only as far as it goes is read.
    lseek(buffer_fd_, 0, SEEK_SET);
  }
  if (output_gone_) pending_.clear();
}

void Terminal::apply_program_mode() {
  if (have_in_) set_mode(opt_.in_fd, program_mode(saved_in_));
  if (have_out_) set_mode(opt_.out_fd, program_mode(saved_out_));
  if (!own_write_fd_) fcntl(opt_.out_fd, F_SETFL, out_flags_ | O_NONBLOCK);
}

void Terminal::apply_shell_mode() {
  // TCSANOW: waiting for the output to drain would hang on a stalled terminal.
  if (have_in_) set_mode(opt_.in_fd, saved_in_);
  if (have_out_) set_mode(opt_.out_fd, saved_out_);
  if (!own_write_fd_) fcntl(opt_.out_fd, F_SETFL, out_flags_);
}

void Terminal::emergency(void* self) {
  // Async-signal-safe: write(2), tcsetattr(3) and fcntl(2) only, on data prepared at take-over.
  auto* t = static_cast<Terminal*>(self);
  ssize_t r = write(t->write_fd_, t->leave_seq_, size_t(t->leave_len_));
  (void)r;
  if (t->have_in_) tcsetattr(t->opt_.in_fd, TCSANOW, &t->saved_in_);
  if (t->have_out_) tcsetattr(t->opt_.out_fd, TCSANOW, &t->saved_out_);
  if (!t->own_write_fd_) fcntl(t->opt_.out_fd, F_SETFL, t->out_flags_);
}

void Terminal::fail(const std::string& why) {
  if (screen_) delscreen(screen_);
  screen_ = nullptr;
  if (out_file_) std::fclose(out_file_);
  if (in_file_) std::fclose(in_file_);
  out_file_ = in_file_ = nullptr;
  if (own_write_fd_ && write_fd_ >= 0) close_watched(write_fd_);
  write_fd_ = buffer_fd_ = -1;
  done_ = true;
  const char* term = opt_.term ? opt_.term : std::getenv("TERM");
  std::fprintf(stderr, "Cannot use this terminal (TERM=%s): %s\n", term ? term : "", why.c_str());
  throw pc::ProgramExit{1, 0};
}

void Terminal::take_over() {
  // Every check comes before the terminal is touched.
  std::string why = check(opt_.out_fd, opt_.term, opt_.in_fd);
  if (!why.empty()) fail(why);

  // The termination handlers and the locale are the process's
  // (host::prepare_process).
  handle(SIGWINCH, on_winch);
  handle(SIGTSTP, on_tstp);  // before newterm, which would otherwise install its own
  handle(SIGCONT, on_cont);
  g_stop = 0;
  g_continued = 0;

  // ncurses writes into a memory file and never to the terminal itself,
  // so that a terminal that does not read cannot block the program.
  buffer_fd_ = memfd_create("tavmon-screen", MFD_CLOEXEC);
  if (buffer_fd_ < 0) fail(std::string("no buffer for its output: ") + std::strerror(errno));
  out_file_ = fdopen(buffer_fd_, "w");
  if (!out_file_) {
    int e = errno;
    ::close(buffer_fd_);
    fail(std::string("no buffer for its output: ") + std::strerror(e));
  }
  int ifd = dup(opt_.in_fd);
  in_file_ = ifd >= 0 ? fdopen(ifd, "r") : nullptr;
  if (!in_file_) {
    int e = errno;
    if (ifd >= 0) ::close(ifd);
    fail(std::string("cannot duplicate its input: ") + std::strerror(e));
  }
  // The terminal written to without blocking: a description of our own,
  // so the shell's stays as it was; failing that, the shared one, whose
  // flags are put back on every way out.
  own_write_fd_ = false;
  out_flags_ = fcntl(opt_.out_fd, F_GETFL);
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", opt_.out_fd);
  write_fd_ = open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (write_fd_ >= 0 && isatty(write_fd_)) {
    own_write_fd_ = true;
  } else {
    if (write_fd_ >= 0) ::close(write_fd_);
    if (errno == EMFILE || errno == ENFILE) fail(std::string("cannot open it for writing: ") + std::strerror(errno));
    write_fd_ = opt_.out_fd;
  }

  const char* term = opt_.term ? opt_.term : std::getenv("TERM");
  screen_ = newterm(const_cast<char*>(term), out_file_, in_file_);
  if (!screen_) {
    why = check(opt_.out_fd, opt_.term, opt_.in_fd);
    if (why.empty()) {
      int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
      why = probe < 0 ? std::strerror(errno) : "the terminal library cannot set it up";
      if (probe >= 0) ::close(probe);
    }
    fail(why);
  }
  set_term(screen_);
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, FALSE);  // the bytes are decoded here
  typeahead(-1);          // never cut a redraw short because a key is waiting
  leaveok(stdscr, FALSE);
  scrollok(stdscr, FALSE);
  // Until it has once been through endwin and back, ncurses writes out
  // after every cursor move: a dozen writes for an update of a few cells.
  // Before the colours are started, so that coming back does not reset
  // the terminal's palette.
  endwin();
  doupdate();

  have_in_ = tcgetattr(opt_.in_fd, &saved_in_) == 0;
  have_out_ = opt_.out_fd != opt_.in_fd && tcgetattr(opt_.out_fd, &saved_out_) == 0;
  apply_program_mode();
  has_dim_ = capability("dim") != nullptr;
  if (has_colors()) {
    start_color();
    colors_ = COLORS;
    pairs_ = COLOR_PAIRS;
  }

  // Changed cells are drawn without ncurses' screen comparison where that
  // shows exactly what ncurses would: every glyph one column wide in the
  // locale's encoding, and no scrolling when the last cell is written.
  cup_ = capability("cup");
  for (auto& row : cup_at_)
    for (std::string& c : row) c.clear();
  direct_ = cup_ != nullptr && !(tigetflag(const_cast<char*>("am")) > 0 && tigetflag(const_cast<char*>("xenl")) <= 0);
  for (int i = 0; i < 256 && direct_; ++i) {
    const wchar_t wc = wchar_t(pc::cp437::to_unicode(uint8_t(i)));
    char mb[MB_LEN_MAX];
    std::mbstate_t st{};
    const size_t n = std::wcrtomb(mb, wc, &st);
    if (wcwidth(wc) != 1 || n == size_t(-1) || n > sizeof glyph_[i]) {
      direct_ = false;
    } else {
      std::memcpy(glyph_[i], mb, n);
      glyph_len_[i] = uint8_t(n);
    }
  }
  at_x_ = -1;
  curses_cursor_stale_ = false;

  // What a crash writes: leave the alternate screen, show the cursor, plain attributes.
  leave_len_ = 0;
  const char* rmcup = capability("rmcup");
  has_alt_screen_ = rmcup != nullptr;
  for (const char* s : {capability("sgr0"), capability("cnorm"), rmcup}) {
    size_t n = s ? std::strlen(s) : 0;
    if (n && size_t(leave_len_) + n < sizeof leave_seq_) {
      std::memcpy(leave_seq_ + leave_len_, s, n);
      leave_len_ += int(n);
    }
  }
  emergency_slot_ = register_emergency(&Terminal::emergency, this);
  set_screen_taken(true);
  g_live = this;
  if (!g_atexit_done) {
    std::atexit(restore_at_exit);
    g_atexit_done = true;
  }
  pending_.clear();
  handle_resize();  // ncurses cannot ask a memory file for the size
  too_small_ = false;
  small_rows_ = small_cols_ = -1;
}

// The screen given back to the shell: cursor shown, curses left, what is
// still to be written out within its limit, the shell's terminal modes.
void Terminal::hand_back() {
  if (!isendwin()) {
    sync_curses();
    curs_set(1);
    endwin();
  }
  collect();
  drain_output(kLeaveWaitMs);
  apply_shell_mode();
}

void Terminal::suspend() {
  g_stop = 0;
  hand_back();
  // Stop as the default action would, and take the terminal again once continued.
  handle(SIGTSTP, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGTSTP);
  handle(SIGTSTP, on_tstp);
  g_continued = 1;
}

void Terminal::resume() {
  g_continued = 0;
  // Stopped from outside, the terminal was not given back, but the shell
  // has put its own modes back and written over the screen meanwhile.
  if (!isendwin()) {
    sync_curses();
    curs_set(1);
    endwin();
  }
  apply_program_mode();
  g_resized = 1;
  drawn_shape_ = -1;
  redraw();
}

void Terminal::redraw() {
  full_ = true;
  if (taken()) clearok(curscr, TRUE);  // and not just to ncurses: to the terminal
}

void Terminal::handle_resize() {
  g_resized = 0;
  winsize ws{};
  if (ioctl(opt_.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
    resizeterm(ws.ws_row, ws.ws_col);
  clearok(curscr, TRUE);
  full_ = true;
  drawn_shape_ = -1;
}

void Terminal::show_too_small() {
  if (too_small_ && small_rows_ == LINES && small_cols_ == COLS) return;
  too_small_ = true;
  small_rows_ = LINES;
  small_cols_ = COLS;
  char msg[160];
  std::snprintf(msg, sizeof msg, "Terminal too small: needs 80 x 25, has %d x %d.",
                COLS, LINES);
  sync_curses();
  clearok(curscr, TRUE);  // what ncurses believes is shown may be stale
  wattrset(stdscr, A_NORMAL);
  werase(stdscr);
  mvwaddnstr(stdscr, 0, 0, msg, COLS);
  wnoutrefresh(stdscr);
  doupdate();
  at_y_ = curses_y_ = getcury(stdscr);
  at_x_ = curses_x_ = getcurx(stdscr);
  collect();
  flush_output();
}

short Terminal::pair_for(int fg, int bg) {
  int i = fg * 16 + bg;
  if (pair_of_[i] == 0 && next_pair_ < pairs_) {
    init_pair(next_pair_, short(ansi(fg)), short(ansi(bg)));
    pair_of_[i] = next_pair_++;
  }
  return pair_of_[i];  // 0 (the default colours) when the pairs run out
}

void Terminal::look(const pc::Cell& c, unsigned& attrs, short& pair) {
  attr_t a = c.blink ? A_BLINK : A_NORMAL;
  pair = 0;
  int fg = c.fg & 15, bg = c.bg & 15;
  if (colors_ >= 16) {
    pair = pair_for(fg, bg);
  } else {
    // Eight colours: a bright foreground is bold; a bright background has no
    // equivalent and shows as its dark one.
    if (colors_ >= 8) {
      if (fg >= 8) a |= A_BOLD;
      pair = pair_for(fg & 7, bg & 7);
    } else {
      a |= mono_attributes(fg, bg, has_dim_);
    }
  }
  attrs = unsigned(a);
}

void Terminal::draw_cell(int y, int x, const pc::Cell& c) {
  unsigned a;
  short pair;
  look(c, a, pair);
  wchar_t wc[2] = {wchar_t(pc::cp437::to_unicode(c.ch)), 0};
  cchar_t cc;
  setcchar(&cc, wc, attr_t(a), pair, nullptr);
  mvwadd_wch(stdscr, y, x, &cc);
}

void Terminal::move_to(int y, int x) {
  if (at_x_ == x && at_y_ == y) return;
  // Formatting terminfo parameters is most of the cost of a move.
  if (y >= 0 && y < pc::kRows && x >= 0 && x < pc::kCols && g_sink) {
    std::string& cup = cup_at_[y][x];
    if (cup.empty()) {
      std::string* out = g_sink;
      g_sink = &cup;
      tputs(tiparm(cup_, y, x), 1, to_sink);
      g_sink = out;
    }
    g_sink->append(cup);
  } else {
    tputs(tiparm(cup_, y, x), 1, to_sink);
  }
  at_y_ = y;
  at_x_ = x;
}

void Terminal::sync_curses() {
  if (!curses_cursor_stale_) return;
  curses_cursor_stale_ = false;
  // Back to where ncurses left the cursor, so that its relative moves hold.
  g_sink = &pending_;
  at_x_ = -1;
  move_to(curses_y_, curses_x_);
  g_sink = nullptr;
}

// ncurses' doupdate spends some 100 000 instructions on an update of a few
// cells, most of them weighing cursor motions and formatting parameters.
// Here each run of changed cells costs one cursor address, the attribute
// changes (through ncurses' own vid_puts, which also keeps its idea of the
// terminal's attributes right) and the glyphs.
void Terminal::draw_changes(pc::Video& v) {
  if (v.cursor_shape != drawn_shape_) {
    curs_set(v.cursor_shape == 0 ? 0 : v.cursor_shape == 1 ? 2 : 1);  // written out at once
    drawn_shape_ = v.cursor_shape;
    collect();
  }
  std::string& out = pending_;
  const size_t start = out.size();
  g_sink = &out;
  bool first = true;
  unsigned cur_a = 0;
  short cur_pair = 0;
  if (v.writes != drawn_writes_) {
    for (int y = 0; y < pc::kRows; ++y) {
      if (!(v.changed_rows & (1u << y))) continue;
      for (int x = 0; x < pc::kCols; ++x) {
        const pc::Cell& c = v.cells[y][x];
        if (c == drawn_[y][x]) continue;
        move_to(y, x);
        unsigned a;
        short pair;
        look(c, a, pair);
        if (first || a != cur_a || pair != cur_pair) {
          vid_puts(attr_t(a), pair, nullptr, to_sink);
          cur_a = a;
          cur_pair = pair;
          first = false;
        }
        out.append(glyph_[c.ch], glyph_len_[c.ch]);
        at_x_ = x + 1 < COLS ? x + 1 : -1;  // after the last column: wherever the terminal put it
        drawn_[y][x] = c;
      }
    }
    drawn_writes_ = v.writes;
    v.changed_rows = 0;
  }
  // A hidden cursor stays where the last glyph left it.
  if (v.cursor_shape != 0 || at_x_ < 0) move_to(v.cursor_y, v.cursor_x);
  drawn_x_ = v.cursor_x;
  drawn_y_ = v.cursor_y;
  if (out.size() != start) curses_cursor_stale_ = true;
  g_sink = nullptr;
  if (output_gone_) out.resize(start);
}

void Terminal::mirror() {
  if (done_) return;
  if (!taken()) take_over();
  if (g_stop) suspend();
  if (g_continued) resume();
  if (output_gone_) return;
  // Nothing new while the terminal has not taken the last picture: what
  // it gets next is video memory as it is once it has.
  if (!flush_output()) return;
  pc::Video& v = machine_ ? machine_->video : pc::machine().video;
  // A hidden cursor's moves need not be shown.
  const bool moved = v.cursor_shape != 0 && (v.cursor_x != drawn_x_ || v.cursor_y != drawn_y_);
  // Most waits follow a tick or a received byte with nothing new to show:
  // they cost no terminal work and no system call.
  if (!full_ && !g_resized && !too_small_ && v.writes == drawn_writes_ && v.cursor_shape == drawn_shape_ && !moved)
    return;
  if (g_resized) handle_resize();
  if (LINES < pc::kRows || COLS < pc::kCols) {
    show_too_small();
    return;
  }
  if (too_small_) {
    too_small_ = false;
    werase(stdscr);
    clearok(curscr, TRUE);
    full_ = true;
    drawn_shape_ = -1;
  }
  if (direct_ && !full_) {
    draw_changes(v);
    flush_output();
    return;
  }
  bool changed = false;
  if (full_ || v.writes != drawn_writes_) {
    for (int y = 0; y < pc::kRows; ++y) {
      if (!full_ && !(v.changed_rows & (1u << y))) continue;
      for (int x = 0; x < pc::kCols; ++x) {
        const pc::Cell& c = v.cells[y][x];
        if (full_ || !(c == drawn_[y][x])) {
          draw_cell(y, x, c);
          drawn_[y][x] = c;
          changed = true;
        }
      }
    }
    drawn_writes_ = v.writes;
    v.changed_rows = 0;
  }
  full_ = false;
  if (v.cursor_shape != drawn_shape_) {
    curs_set(v.cursor_shape == 0 ? 0 : v.cursor_shape == 1 ? 2 : 1);
    drawn_shape_ = v.cursor_shape;
    changed = true;
  }
  if (changed || moved) {
    sync_curses();
    wmove(stdscr, v.cursor_y, v.cursor_x);
    wnoutrefresh(stdscr);
    doupdate();
    at_y_ = curses_y_ = v.cursor_y;
    at_x_ = curses_x_ = v.cursor_x;
    drawn_x_ = v.cursor_x;
    drawn_y_ = v.cursor_y;
    collect();  // ncurses writes nothing unless it was given something to draw
  }
  flush_output();
}

void Terminal::restore() {
  if (done_ && !taken()) return;
  done_ = true;
  if (!taken()) return;
  // Without an alternate screen the last picture stays: show the final one.
  if (!has_alt_screen_ && !too_small_ && !output_gone_) {
    drain_output(kLeaveWaitMs);
    full_ = false;
    done_ = false;
    mirror();
    done_ = true;
  }
  hand_back();
  unregister_emergency(emergency_slot_);
  emergency_slot_ = -1;
  delscreen(screen_);
  screen_ = nullptr;
  std::fclose(out_file_);
  std::fclose(in_file_);
  out_file_ = in_file_ = nullptr;
  if (own_write_fd_) close_watched(write_fd_);
  write_fd_ = buffer_fd_ = -1;
  pending_.clear();
  if (g_live == this) g_live = nullptr;
  for (int s : {SIGWINCH, SIGTSTP, SIGCONT}) handle(s, SIG_DFL);
  set_screen_taken(false);
}

}  // namespace host
