#pragma once
// One run of a program on the emulated PC on this host, set up and torn
// down in the same order by every executable (tavmon and the test tools):
//
//   host::Session s;                 // process, real clock, machine made current
//   s.wire_ports(wiring);            // COM1-COM3, when the program has any
//   s.use_terminal();                // when this terminal is its screen
//   return s.run(entry, argc, argv); // the program, then everything put back
//
// run() ends the program however it ends (return, exit(), a termination
// signal, the terminal going away), gives the terminal back, then closes
// the serial lines (devices put back as found); a signal that ended the
// program then ends the process as that signal would have. A crash is
// handled by the signal handlers of host/restore.h, installed here first.
#include <functional>
#include <memory>

#include "host/clock.h"
#include "host/serial_ports.h"
#include "host/terminal.h"
#include "pc/machine.h"

namespace host {

// Process-wide, once (later calls do nothing), before anything takes the
// terminal: /dev/null on a closed descriptor 0, 1 or 2; the signal
// handlers of host/restore.h; a UTF-8 LC_CTYPE for the screen's glyphs
// (the user's locale when it is one, else C.UTF-8). A program that makes
// its own Terminal without a Session calls it first.
void prepare_process();

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pc::Machine& machine() { return machine_; }
  // The serial ports, wired as `setups` say (before the terminal).
  SerialPorts& wire_ports(std::array<PortSetup, 3> setups);
  // The screen and keyboard are this terminal, taken at the program's
  // first wait.
  void use_terminal();
  // Runs `entry` and returns its exit status, or ends the process by the
  // signal that ended it. `after_screen` runs once the terminal is back
  // and before the lines close (tavmon flushes its records there).
  int run(int (*entry)(int, char**), int argc, char** argv, const std::function<void()>& after_screen = {});

 private:
  struct Prepared {
    Prepared() { prepare_process(); }
  };
  Prepared prepared_;  // before the clock and the machine
  RealClock clock_;
  pc::Machine machine_;
  pc::MachineScope scope_;
  std::unique_ptr<SerialPorts> ports_;
  std::unique_ptr<Terminal> terminal_;  // last: goes first
};

}  // namespace host
