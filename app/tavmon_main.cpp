// The tavmon process: the program on an emulated PC whose screen and
// keyboard are this terminal and whose serial ports are wired as
// TAVMON_COM1 / TAVMON_COM2 say.
#include "app/TAVC2_00.h"
#include "host/clock.h"
#include "host/cmdline.h"
#include "host/restore.h"
#include "host/serial_ports.h"
#include "host/terminal.h"
#include "pc/machine.h"
#include "pc/platform.h"

int main(int argc, char** argv) {
  // The host's options first: a bad one changes nothing on the terminal.
  host::CommandLine cl = host::parse_command_line(argc, argv);
  if (cl.action != host::CommandLine::Action::Run) return host::finish_command_line(cl, tav::usage);
  host::install_signal_handlers();
  host::RealClock clock;
  pc::Machine machine(clock);
  pc::MachineScope scope(machine);
  auto wiring = host::SerialPorts::from_environment();
  cl.apply(wiring);
  host::SerialPorts ports(machine, std::move(wiring));
  host::Terminal terminal;
  terminal.attach(machine);

  int sig = 0;
  int status = pc::run_program(tav::main, cl.argc(), cl.argv(), &sig);

  terminal.restore();
  ports.close_all();
  if (sig) host::die_by_signal(sig);
  return status;
}
