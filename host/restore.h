#pragma once
// Putting the host back on every way out. Orderly ends (ESC, exit(), a
// termination signal seen on the program thread) run the machine's exit
// hooks and the owners' destructors. A crash cannot: for that the terminal
// and the serial lines register an async-signal-safe restore here, which
// the fatal-signal handler runs before anything else.
namespace host {

using EmergencyRestore = void (*)(void* arg);

// Returns a slot to pass to unregister_emergency(); -1 if the table is full.
int register_emergency(EmergencyRestore fn, void* arg);
void unregister_emergency(int slot);
// Runs every registered restore once, newest first, then writes what
// report_after_restore() held back (async-signal-safe).
void run_emergency_restores();

// A line for stderr that must be read after the terminal is given back
// (a serial device that could not be put back, say): written at once
// while no screen is taken, else held until the screen is given back.
// Async-signal-safe; what does not fit in a few kilobytes is cut.
void report_after_restore(const char* line);
// The terminal says when it takes the screen and gives it back; giving it
// back writes the held lines.
void set_screen_taken(bool taken);

// The signals whose default would end the process:
//  - SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
//    SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT and the real-time ones:
//    the program ends in order at its next wait and the process then dies
//    by that signal; a second one meanwhile restores at once and dies;
//  - SIGPIPE and SIGXFSZ are ignored: the failed write reports them;
//  - SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS (a crash):
//    restore, run the handler that was there before (a sanitizer's, say),
//    write one line naming the signal and a backtrace to stderr, then die
//    by the signal.
void install_signal_handlers();
// After an orderly end caused by `sig`, end the process the way that
// signal would have (status as the shell expects; no core file, since
// nothing crashed).
[[noreturn]] void die_by_signal(int sig);

}  // namespace host
