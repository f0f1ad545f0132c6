#pragma once
// The operator's terminal as the emulated PC's screen and keyboard.
//
// The terminal is taken over (ncurses, alternate screen) the first time
// the program waits, so whatever was printed before stays readable in the
// user's terminal afterwards. At every wait the cells of video memory that
// changed since the last wait are drawn (CP437 shown as Unicode), and the
// bytes typed become BIOS keystrokes in the machine's keyboard buffer.
//
// Use, in a program's entry:
//
//   host::install_signal_handlers();
//   host::RealClock clock;
//   pc::Machine m(clock);
//   pc::MachineScope scope(m);
//   host::Terminal term;          // stdin / stdout; nothing happens yet
//   term.attach(m);
//   int sig = 0;
//   int status = pc::run_program(entry, argc, argv, &sig);
//   term.restore();               // also done by the destructor
//   if (sig) host::die_by_signal(sig);
//
// Every way out gives the terminal back as it was: restore() (or the
// destructor) after an orderly end, which includes exit() and SIGTERM,
// SIGINT and SIGHUP; std::exit; and the fatal signals, through an
// async-signal-safe emergency restore registered with host::restore.
#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pc/machine.h"

struct screen;

namespace host {

// BIOS shift-flag bits from the Linux console's shift state (TIOCLINUX
// subcode 6, KG_* bits) and lock flags (KDGKBLED, LED_* bits).
uint8_t bios_shift_flags(unsigned linux_shift_state, unsigned linux_lock_flags);

// Terminal input bytes to BIOS keystrokes. A lone ESC is told from the
// start of an escape sequence by a short wait for the rest.
class KeyDecoder {
 public:
  explicit KeyDecoder(int64_t esc_delay_ns = 30000000) : esc_delay_(esc_delay_ns) {}
  // Bytes read at time `now`; completed keystrokes are appended to `out`.
  void feed(const uint8_t* data, size_t n, int64_t now, std::vector<pc::Keystroke>& out);
  // When what is held must be decided without more bytes (kNever: nothing held).
  int64_t deadline() const;
  // At or after deadline(): a held ESC becomes the ESC key, a cut-off
  // sequence is dropped.
  void expire(int64_t now, std::vector<pc::Keystroke>& out);

  // How long the rest of a sequence may take once its start has come.
  static constexpr int64_t kSequenceDelayNs = 300000000;

 private:
  // 1: a keystroke was taken off the front; 0: the front is incomplete.
  int take(std::vector<pc::Keystroke>& out);
  void drop(size_t n);

  int64_t esc_delay_;
  uint8_t held_[32];
  size_t held_n_ = 0;
  int64_t held_since_ = 0;
};

struct TerminalOptions {
  int in_fd = 0;
  int out_fd = 1;
  const char* term = nullptr;     // terminal type; nullptr: $TERM
  int64_t esc_delay_ns = 30000000;
};

class Terminal final : public pc::EventSource {
 public:
  explicit Terminal(const TerminalOptions& opt = {});
  ~Terminal() override;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Why this terminal cannot be used ("" when it can): not a terminal, no
  // TERM, an unknown terminal type. For a clear message before start.
  static std::string check(int out_fd = 1, const char* term = nullptr);

  // Becomes one of the machine's event sources (keys, ESC timing, the
  // mirror at each wait) and, on the Linux console, its shift-flag source.
  void attach(pc::Machine& m);
  void detach();

  // Gives the terminal back (leaves the alternate screen, shows the cursor,
  // puts the tty modes back). Idempotent; after it the terminal is never
  // taken again and no more keys are read.
  void restore();

  // What each wait does: take the terminal over if not yet done, then draw
  // the cells, cursor and cursor shape that changed.
  void mirror();
  // The next mirror draws every cell.
  void redraw();

  bool taken() const { return screen_ != nullptr; }
  bool restored() const { return done_; }
  int colors() const { return colors_; }

  // pc::EventSource
  int64_t next_deadline() override { return decoder_.deadline(); }
  pollfd poll_request() override;
  void service(int64_t now, short revents) override;
  void before_wait() override { mirror(); }

 private:
  void take_over();
  void handle_resize();
  void show_too_small();
  short pair_for(int fg, int bg);
  void draw_cell(int y, int x, const pc::Cell& c);
  uint8_t read_shift() const;
  static void emergency(void* self);

  TerminalOptions opt_;
  pc::Machine* machine_ = nullptr;
  KeyDecoder decoder_;
  std::vector<pc::Keystroke> keys_;
  bool done_ = false;
  bool input_closed_ = false;
  bool linux_console_ = false;

  // ncurses
  screen* screen_ = nullptr;
  FILE* out_file_ = nullptr;
  FILE* in_file_ = nullptr;
  int colors_ = 0;
  int pairs_ = 0;
  short pair_of_[256] = {};
  short next_pair_ = 1;
  bool too_small_ = false;
  int small_rows_ = -1, small_cols_ = -1;
  bool has_alt_screen_ = false;

  // What the terminal shows now.
  pc::Cell drawn_[pc::kRows][pc::kCols];
  bool full_ = true;
  uint32_t drawn_writes_ = 0;  // the video memory's write count last drawn
  int drawn_x_ = -1, drawn_y_ = -1, drawn_shape_ = -1;

  // For restoring.
  termios saved_in_{}, saved_out_{};
  bool have_in_ = false, have_out_ = false;
  int emergency_slot_ = -1;
  char leave_seq_[128] = {};
  int leave_len_ = 0;
};

}  // namespace host
