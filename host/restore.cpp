#include "host/restore.h"

#include <signal.h>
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

void on_termination(int sig) {
  if (g_terminations.fetch_add(1) > 0) {
    // Asked twice: the program is not reaching its next wait.
    run_emergency_restores();
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
  }
  pc::Machine::request_termination(sig);
}

void on_fatal(int sig) {
  run_emergency_restores();
  signal(sig, SIG_DFL);
  raise(sig);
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
  for (int i = kSlots - 1; i >= 0; --i) {
    EmergencyRestore fn = g_slots[i].fn.exchange(nullptr);
    if (fn) fn(g_slots[i].arg);
  }
}

void install_signal_handlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_termination;
  sa.sa_flags = 0;  // no SA_RESTART: the wait must see EINTR
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
  sa.sa_handler = on_fatal;
  sa.sa_flags = SA_RESETHAND;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a dropped TCP line is seen as an error, not a death
}

void die_by_signal(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace host
