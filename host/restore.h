#pragma once
// Putting the host back on every way out. Orderly ends (ESC, exit(), a
// termination signal seen on the program thread) run the machine's exit
// hooks and the owners' destructors. A crash cannot: for that the terminal
// and the serial lines register an async-signal-safe restore here, which
// the fatal-signal handler runs before it re-raises the signal.
namespace host {

using EmergencyRestore = void (*)(void* arg);

// Returns a slot to pass to unregister_emergency(); -1 if the table is full.
int register_emergency(EmergencyRestore fn, void* arg);
void unregister_emergency(int slot);
// Runs every registered restore once, newest first (async-signal-safe).
void run_emergency_restores();

// SIGTERM, SIGINT, SIGHUP: the program ends in order at its next wait
// (a second one ends it at once). SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT:
// restore, then re-raise so the crash still shows.
void install_signal_handlers();
// After an orderly end caused by `sig`, end the process the way that
// signal would have (status as the shell expects).
[[noreturn]] void die_by_signal(int sig);

}  // namespace host
