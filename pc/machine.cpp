/*
 * Drives the emulated PC: poll raises a due timer tick, services the event sources whose deadline
 * has come, then delivers pending interrupts through the vector table. Port access goes through
 * poll, while halt also blocks on the clock until a deadline, a ready descriptor or a signal.
 * Hardware interrupts are delivered only while if_ is set, and call_vector clears it around each
 * handler. Free functions reach the machine through g_current, so a MachineScope must be alive
 * before they are called.
 */
#include "pc/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace pc {

volatile std::sig_atomic_t Machine::pending_signal_ = 0;

namespace {
Machine* g_current = nullptr;
}

// ---------------------------------------------------------------- BIOS defaults

void bios_timer_isr() {
  Machine& m = machine();
  ++m.bios_ticks_;
  m.call_vector(0x1C);
  // End of interrupt to the PIC, sent only after the 0x1C hook has returned.
  m.out(0x20, 0x20);
}
void bios_user_tick_isr() {}
void bios_irq_isr() { machine().out(0x20, 0x20); }
void bios_iret_isr() {}

// ---------------------------------------------------------------- machine

Machine::Machine(Clock& clock, int64_t uptime) : clock_(clock), t0_(clock.now() - uptime) {
  bios_ticks_ = uint64_t(ticks_at(uptime));
  // The first tick not yet counted in bios_ticks_.
  next_tick_ = ticks_at(uptime) + 1;
  for (int i = 0; i < 256; ++i) vectors_[i] = bios_iret_isr;
  vectors_[0x08] = bios_timer_isr;
  for (int i = 0x09; i <= 0x0F; ++i) vectors_[i] = bios_irq_isr;
  vectors_[0x1C] = bios_user_tick_isr;
  map_io(0x20, 2, &pic_);
}

Machine::~Machine() {
  if (g_current == this) g_current = nullptr;
}

void Machine::map_io(uint16_t first, uint16_t count, IoDevice* dev) {
  // A 32-bit counter, because a 16-bit one would wrap to 0 after port 65535 and never end the loop
  // there.
  for (uint32_t p = first; p < uint32_t(first) + count && p < 65536; ++p) io_[p] = dev;
}

void Machine::unmap_io(IoDevice* dev) {
  for (auto& d : io_)
    if (d == dev) d = nullptr;
}

uint8_t Machine::in(uint16_t port) {
  poll();
  IoDevice* d = io_[port];
  return d ? d->in(port) : 0xFF;
}

void Machine::out(uint16_t port, uint8_t value) {
  poll();
  if (IoDevice* d = io_[port]) d->out(port, value);
  poll();  // a write may raise a line (or clear an in-service bit)
}

void Machine::enable() {
  if_ = true;
  deliver();
}

void Machine::call_vector(int n) {
  // The handler's own polls deliver nothing unless it calls enable(); the caller's flag comes back
  // whatever the handler did to it.
  bool saved = if_;
  if_ = false;
  ++delivering_;
  vectors_[n & 0xFF]();
  --delivering_;
  if_ = saved;
}

void Machine::add_source(EventSource* s) {
  if (std::find(sources_.begin(), sources_.end(), s) != sources_.end()) return;
  // The snapshots are fixed arrays of kMaxSources on the stack, so the list must never outgrow
  // them.
  if (sources_.size() == kMaxSources) {
    std::fputs("internal error: too many event sources\n", stderr);
    std::abort();
  }
  sources_.push_back(s);
  ++sources_gen_;
}

void Machine::remove_source(EventSource* s) {
  sources_.erase(std::remove(sources_.begin(), sources_.end(), s), sources_.end());
  ++sources_gen_;
}

size_t Machine::snapshot_sources(EventSource** list) const {
  std::copy(sources_.begin(), sources_.end(), list);
  return sources_.size();
}

bool Machine::still_registered(EventSource* s, uint64_t gen) const {
  // An unchanged generation proves the list is the same and saves the search. Otherwise the
  // pointer is only compared, not dereferenced, so a source removed during a pass is skipped.
  return gen == sources_gen_ || std::find(sources_.begin(), sources_.end(), s) != sources_.end();
}

void Machine::run_timer(int64_t now) {
  if (now < next_tick_time()) return;
  pic_.irr |= 0x01;  // IRQ 0; ticks missed while busy are lost, as on a PC
  // If tick 10 was due and 14 have passed, one request is raised and the next is due at 15.
  next_tick_ = ticks_at(now - t0_) + 1;
}

void Machine::service_due(int64_t now) {
  // A copy: a source may add or remove sources while it is serviced. On
  // the stack, since this runs at every platform call.
  EventSource* list[kMaxSources];
  const size_t n = snapshot_sources(list);
  service_listed(now, list, n, sources_gen_, nullptr);
}

void Machine::service_listed(int64_t now, EventSource* const* list, size_t n, uint64_t gen, const short* revents) {
  for (size_t i = 0; i < n; ++i) {
    EventSource* s = list[i];
    if (!still_registered(s, gen)) continue;
    const short rev = revents ? revents[i] : 0;
    if (rev || s->next_deadline() <= now) s->service(now, rev);
  }
}

void Machine::deliver() {
  while (if_) {
    int irq = pic_.acknowledge();
    if (irq < 0) return;
    ++deliveries_;
    // Counts down in a destructor, so the count stays right when a handler leaves by ProgramExit.
    struct Running {
      int& n;
      explicit Running(int& c) : n(c) { ++n; }
      ~Running() { --n; }
    } running(hw_handlers_);
    call_vector(pic_.vector_base + irq);
  }
}

void Machine::poll() {
  ++entries_;
  int64_t now = clock_.now();
  run_timer(now);
  service_due(now);
  deliver();
}

void Machine::check_termination() {
  int s = pending_signal_;
  if (s) {
    // Cleared first so that one signal ends the program once; signal 15 gives status 143.
    pending_signal_ = 0;
    throw ProgramExit{128 + s, s};
  }
}

void Machine::halt(int64_t until) {
  check_termination();
  ++waits_;
  uint64_t before = deliveries_;
  poll();
  // An interrupt delivered by that poll already ends the halt; waiting now could sleep past what
  // the caller is looking for.
  if (deliveries_ != before || clock_.now() >= until) return;

  EventSource* list[kMaxSources];
  const size_t n = snapshot_sources(list);
  const uint64_t gen = sources_gen_;
  for (size_t i = 0; i < n; ++i)
    if (still_registered(list[i], gen)) list[i]->before_wait();

  int64_t deadline = std::min(until, next_tick_time());
  pollfd fds[kMaxSources];
  int fd_index[kMaxSources];
  int nfds = 0;
  for (size_t i = 0; i < n; ++i) {
    fd_index[i] = -1;
    if (!still_registered(list[i], gen)) continue;
    // Asked after every before_wait has run, since those calls may change deadlines or remove
    // sources.
    deadline = std::min(deadline, list[i]->next_deadline());
    pollfd p = list[i]->poll_request();
    if (p.fd >= 0) {
      fd_index[i] = nfds;
      p.revents = 0;
      fds[nfds++] = p;
    }
  }
  int r = clock_.wait(deadline, fds, nfds);
  if (r < 0) check_termination();

  short revents[kMaxSources];
  // Sources without a descriptor are absent from fds: if the second of three has none, fd_index is
  // 0, -1, 1.
  for (size_t i = 0; i < n; ++i) revents[i] = (r > 0 && fd_index[i] >= 0) ? fds[fd_index[i]].revents : 0;
  const int64_t now = clock_.now();
  run_timer(now);
  service_listed(now, list, n, gen, revents);
  deliver();
  check_termination();
}

// Any interrupt can end a halt early, hence the loop.
void Machine::sleep_until(int64_t deadline) {
  while (clock_.now() < deadline) halt(deadline);
}

void Machine::run_exit_hooks() {
  std::vector<std::function<void()>> hooks;
  // Taken out of the member first, so each hook runs once, last registered first; a hook added
  // meanwhile is not run by this call.
  hooks.swap(exit_hooks_);
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

Machine& machine() {
  if (!g_current) {
    std::fputs("internal error: no emulated machine is running\n", stderr);
    std::abort();
  }
  return *g_current;
}

// Scopes nest, and must end in reverse order for prev_ to be right.
MachineScope::MachineScope(Machine& m) : prev_(g_current) { g_current = &m; }
MachineScope::~MachineScope() { g_current = prev_; }

}  // namespace pc
