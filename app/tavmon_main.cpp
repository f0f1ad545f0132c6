// The tavmon process: the program on an emulated PC whose screen and
// keyboard are this terminal and whose serial ports are wired as
// TAVMON_COM1 / TAVMON_COM2 say.
#include "app/TAVC2_00.h"
#include "host/clock.h"
#include "host/restore.h"
#include "host/serial_ports.h"
#include "host/terminal.h"
#include "pc/machine.h"
#include "pc/platform.h"

int main(int argc, char** argv) {
  host::open_missing_standard_streams();  // before anything can take fd 0, 1 or 2
  host::install_signal_handlers();
  host::RealClock clock;
  pc::Machine machine(clock);
  pc::MachineScope scope(machine);
  host::SerialPorts ports(machine, host::SerialPorts::from_environment());
  host::Terminal terminal;
  terminal.attach(machine);

  int sig = 0;
  int status = pc::run_program(tav::main, argc, argv, &sig);

  terminal.restore();
  ports.close_all();
  if (sig) host::die_by_signal(sig);
  return status;
}
