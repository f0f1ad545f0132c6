#include "host/restore.h"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include "pc/machine.h"

namespace host {

namespace {
constexpr int kSlots = 16;
struct Slot {
  std::atomic<EmergencyRestore> fn{nullptr};
  void* arg = nullptr;
};
Slot g_slots[kSlots];
std::atomic<int> g_terminations{0};

// Lines held back while the screen is taken.
char g_held[4096];
std::atomic<size_t> g_held_len{0};
std::atomic<bool> g_screen_taken{false};

// What the crash signals had before us, to run first.
struct sigaction g_previous[NSIG];
char g_altstack[64 * 1024];

void write_all(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w > 0) {
      s += w;
      n -= size_t(w);
    } else if (!(w < 0 && errno == EINTR)) {
      return;
    }
  }
}

void write_held() {
  size_t n = g_held_len.exchange(0);
  if (n > sizeof g_held) n = sizeof g_held;
  write_all(2, g_held, n);
}

// Ends the process by `sig` with its default action, from anywhere.
[[noreturn]] void die_now(int sig, bool core) {
  if (!core) {
    // An orderly end has nothing to show in a core file.
    struct rlimit rl {};
    if (getrlimit(RLIMIT_CORE, &rl) == 0) {
      rl.rlim_cur = 0;
      setrlimit(RLIMIT_CORE, &rl);
    }
  }
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);  // inside its own handler it is blocked
  raise(sig);
  _exit(128 + sig);
}

void on_termination(int sig) {
  int saved = errno;
  if (g_terminations.fetch_add(1) > 0) {
    // Asked twice: the program is not reaching its next wait, or is slow to end.
    run_emergency_restores();
    die_now(sig, false);
  }
  pc::Machine::request_termination(sig);
  errno = saved;
}

void on_crash(int sig, siginfo_t* info, void* ctx) {
  run_emergency_restores();
  const struct sigaction& old = g_previous[sig];
  if (old.sa_flags & SA_SIGINFO) {
    if (old.sa_sigaction) old.sa_sigaction(sig, info, ctx);
  } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    old.sa_handler(sig);
  }
  const char* name = sigabbrev_np(sig);
  const char* what = sigdescr_np(sig);
  const char* prog = program_invocation_short_name;
  write_all(2, prog, strlen(prog));
  write_all(2, ": crashed: SIG", 14);
  write_all(2, name ? name : "?", name ? strlen(name) : 1);
  if (what) {
    write_all(2, " (", 2);
    write_all(2, what, strlen(what));
    write_all(2, ")", 1);
  }
  write_all(2, "; backtrace:\n", 13);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, 2);
  die_now(sig, true);
}

}  // namespace

int register_emergency(EmergencyRestore fn, void* arg) {
  for (int i = 0; i < kSlots; ++i) {
    if (g_slots[i].fn.load() == nullptr) {
      g_slots[i].arg = arg;
      g_slots[i].fn.store(fn);
      return i;
    }
  }
  return -1;
}

void unregister_emergency(int slot) {
  if (slot >= 0 && slot < kSlots) g_slots[slot].fn.store(nullptr);
}

void run_emergency_restores() {
  int saved = errno;
  for (int i = kSlots - 1; i >= 0; --i) {
    EmergencyRestore fn = g_slots[i].fn.exchange(nullptr);
    if (fn) fn(g_slots[i].arg);
  }
  g_screen_taken.store(false);
  write_held();
  errno = saved;
}

void report_after_restore(const char* line) {
  size_t n = strlen(line);
  if (!g_screen_taken.load()) {
    write_all(2, line, n);
    if (n == 0 || line[n - 1] != '\n') write_all(2, "\n", 1);
    return;
  }
  size_t at = g_held_len.load();
  if (at >= sizeof g_held - 1) return;
  if (n > sizeof g_held - 1 - at) n = sizeof g_held - 1 - at;
  memcpy(g_held + at, line, n);
  at += n;
  if (g_held[at - 1] != '\n') g_held[at++] = '\n';
  g_held_len.store(at);
}

void set_screen_taken(bool taken) {
  g_screen_taken.store(taken);
  if (!taken) write_held();
}

void install_signal_handlers() {
  static bool done = false;
  if (done) return;
  done = true;

  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_termination;
  sa.sa_flags = 0;  // no SA_RESTART: the wait must see EINTR
  auto orderly = [&](int s) {
    struct sigaction old {};
    // A signal the parent left ignored (nohup, a background job) stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN && !(old.sa_flags & SA_SIGINFO)) return;
    sigaction(s, &sa, nullptr);
  };
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,
                SIGPWR, SIGSTKFLT})
    orderly(s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) orderly(s);

  // A write to a closed line or terminal, or past the file size limit, fails
  // with its error instead.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);

  // A crash may come from a stack overflow: give the handler a stack of its own.
  stack_t ss {};
  if (sigaltstack(nullptr, &ss) == 0 && (ss.ss_flags & SS_DISABLE)) {
    ss.ss_sp = g_altstack;
    ss.ss_size = sizeof g_altstack;
    ss.ss_flags = 0;
    sigaltstack(&ss, nullptr);
  }
  // backtrace() loads what it needs on its first call; not in the handler.
  void* frame[1];
  backtrace(frame, 1);
  struct sigaction crash {};
  sigemptyset(&crash.sa_mask);
  crash.sa_sigaction = on_crash;
  crash.sa_flags = int(SA_SIGINFO | SA_RESETHAND | SA_ONSTACK);  // SA_RESETHAND is the sign bit
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigaction(s, &crash, &g_previous[s]);
}

void die_by_signal(int sig) { die_now(sig, false); }

}  // namespace host
