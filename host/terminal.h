#pragma once
// The operator's terminal as the emulated PC's screen and keyboard.
//
// The terminal is taken over (ncurses, alternate screen) the first time
// the program waits, so whatever was printed before stays readable in the
// user's terminal afterwards. At every wait the cells of video memory that
// changed since the last wait are drawn (CP437 shown as Unicode), and the
// bytes typed become BIOS keystrokes in the machine's keyboard buffer.
//
// host::Session (host/session.h) sets it up for a program; one made by
// hand needs host::prepare_process() first (the signal handlers, the
// locale), then attach(m) to the machine, and restore() after the program
// (also done by the destructor).
//
// Every way out gives the terminal back as it was: restore() (or the
// destructor) after an orderly end, which includes exit(), the terminating
// signals and the terminal going away; std::exit; and the fatal signals,
// through an async-signal-safe emergency restore registered with
// host::restore.
//
// ncurses draws the full pictures (take-over, redraws, resizes); the cells
// that changed since are drawn here, by cursor address, attributes and
// glyph, which costs a fraction of ncurses' comparison of the screens.
//
// Output never blocks: the drawing goes into a buffer of ours, which goes to
// the terminal as fast as it takes it. While the terminal has not taken
// everything (a stalled connection, output paused), nothing new is drawn;
// once it has, the next wait draws what video memory holds then.
#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/key_decoder.h"
#include "pc/machine.h"

struct screen;

namespace host {

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that
// nothing opened later (a serial device) is taken for a standard stream.
void open_missing_standard_streams();

// On a terminal without colours, the attributes (ncurses A_* bits) that
// stand for a PC foreground and background: bright colours bold, dark gray
// dim where the terminal has it (else plain), so that a lit lamp never
// looks like an unlit one; a background other than black or blue in
// reverse video, so that highlighted rows, boxes and the activity line
// stand out from the panels.
unsigned mono_attributes(int fg, int bg, bool has_dim);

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

  // Why this terminal cannot be used ("" when it can): input or output not
  // a terminal, no TERM, an unknown terminal type, one that cannot move
  // the cursor (TERM=dumb).
  static std::string check(int out_fd = 1, const char* term = nullptr, int in_fd = 0);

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
  int colors() const { return colors_; }
  // Times the terminal took less than it was given.
  long output_waits() const { return output_waits_; }
  // Bytes drawn but not yet taken by the terminal.
  size_t output_pending() const { return pending_.size(); }

  // pc::EventSource
  int64_t next_deadline() override;
  pollfd poll_request() override;
  void service(int64_t now, short revents) override;
  void before_wait() override { mirror(); }

 private:
  // Writes what the terminal still has to get; true when it has it all.
  bool flush_output();
  // Waits up to `ms` for the terminal to take what it still has to get.
  void drain_output(int ms);
  // What ncurses wrote since the last call, onto pending_.
  void collect();
  void apply_program_mode();
  void apply_shell_mode();
  void hand_back();
  void suspend();  // Ctrl-Z: give the terminal back, stop, take it again
  void resume();   // continued: modes again, full redraw
  void gone();     // the terminal went away: end in order
  [[noreturn]] void fail(const std::string& why);
  void take_over();
  void handle_resize();
  void show_too_small();
  short pair_for(int fg, int bg);
  // The attributes and colour pair a cell is drawn with.
  void look(const pc::Cell& c, unsigned& attrs, short& pair);
  void draw_cell(int y, int x, const pc::Cell& c);
  // An update drawn without ncurses' screen comparison (see mirror()).
  void draw_changes(pc::Video& v);
  void move_to(int y, int x);
  // After draw_changes(), puts the cursor back where ncurses believes it
  // is, before ncurses writes anything itself.
  void sync_curses();
  uint8_t read_shift() const;
  static void emergency(void* self);

  TerminalOptions opt_;
  pc::Machine* machine_ = nullptr;
  KeyDecoder decoder_;
  std::vector<pc::Keystroke> keys_;
  bool done_ = false;
  bool input_closed_ = false;
  bool output_gone_ = false;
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
  bool has_dim_ = false;

  // What the terminal shows now.
  pc::Cell drawn_[pc::kRows][pc::kCols];
  bool full_ = true;
  uint32_t drawn_writes_ = 0;  // the video memory's write count last drawn
  int drawn_x_ = -1, drawn_y_ = -1, drawn_shape_ = -1;

  // Drawing changes directly: where the terminal's cursor is (x -1: not
  // known, as after the last column), and whether ncurses still believes
  // it elsewhere. ncurses' own picture of the screen is stale after it;
  // it only ever draws again from scratch (a full redraw).
  bool direct_ = false;
  const char* cup_ = nullptr;
  std::string cup_at_[pc::kRows][pc::kCols];  // cup_ formatted for each cell, as first needed
  int at_y_ = 0, at_x_ = -1;
  bool curses_cursor_stale_ = false;
  int curses_y_ = 0, curses_x_ = 0;  // where ncurses last put the cursor
  char glyph_[256][4] = {};
  uint8_t glyph_len_[256] = {};

  // Output: ncurses writes to a memory file; what the terminal has not
  // taken yet waits in pending_.
  class Output final : public pc::EventSource {
   public:
    explicit Output(Terminal& t) : t_(t) {}
    pollfd poll_request() override;
    void service(int64_t now, short revents) override;

   private:
    Terminal& t_;
  };
  Output output_{*this};
  int buffer_fd_ = -1;      // the memory file ncurses writes to
  int write_fd_ = -1;       // the terminal, non-blocking
  bool own_write_fd_ = false;  // a description of our own (else out_fd with O_NONBLOCK set)
  int out_flags_ = 0;       // out_fd's flags as found, when we set O_NONBLOCK on them
  std::string pending_;
  long output_waits_ = 0;

  // For restoring.
  termios saved_in_{}, saved_out_{};
  bool have_in_ = false, have_out_ = false;
  int emergency_slot_ = -1;
  char leave_seq_[128] = {};
  int leave_len_ = 0;
};

}  // namespace host
