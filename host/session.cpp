#include "host/session.h"

#include <langinfo.h>

#include <clocale>
#include <cstring>

#include "host/restore.h"
#include "pc/platform.h"

namespace host {

namespace {

bool utf8_locale() {
  const char* cs = nl_langinfo(CODESET);
  return cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
}

}  // namespace

void prepare_process() {
  static bool done = false;
  if (done) return;
  done = true;
  open_missing_standard_streams();
  // An orderly end needs the termination handlers; without them ncurses
  // would install its own, which exit from inside the signal.
  install_signal_handlers();
  // The glyphs need a UTF-8 locale; fall back to the one every glibc has.
  std::setlocale(LC_CTYPE, "");
  if (!utf8_locale()) std::setlocale(LC_CTYPE, "C.UTF-8");
}

Session::Session() : machine_(clock_), scope_(machine_) {}

Session::~Session() = default;

SerialPorts& Session::wire_ports(std::array<PortSetup, 3> setups) {
  ports_ = std::make_unique<SerialPorts>(machine_, std::move(setups));
  return *ports_;
}

void Session::use_terminal() {
  terminal_ = std::make_unique<Terminal>();
  terminal_->attach(machine_);
}

int Session::run(int (*entry)(int, char**), int argc, char** argv, const std::function<void()>& after_screen) {
  int sig = 0;
  int status = pc::run_program(entry, argc, argv, &sig);
  if (terminal_) terminal_->restore();
  if (after_screen) after_screen();
  if (ports_) ports_->close_all();
  if (sig) die_by_signal(sig);
  return status;
}

}  // namespace host
