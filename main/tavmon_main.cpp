// The tavmon process: the program on an emulated PC whose screen and
// keyboard are this terminal and whose serial ports are wired as
// TAVMON_COM1 / TAVMON_COM2 say.
#include "app/TAVC2_00.h"
#include "host/clock.h"
#include "host/cmdline.h"
#include "host/plant_record.h"
#include "host/restore.h"
#include "host/serial_ports.h"
#include "host/terminal.h"
#include "pc/machine.h"
#include "pc/platform.h"

#include <cerrno>
#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  host::open_missing_standard_streams();  // before anything can take fd 0, 1 or 2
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
  // Metrics and the trend log only when asked for; a failure to start
  // either ends here, before the screen is taken.
  std::unique_ptr<host::PlantRecord> record;
  if (cl.metrics || cl.log) {
    record = std::make_unique<host::PlantRecord>(machine, &ports);
    std::string error;
    if ((cl.metrics && !record->start_metrics(*cl.metrics, &error)) || (cl.log && !record->open_log(*cl.log, &error))) {
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, error.c_str());
      return 1;
    }
  }
  host::Terminal terminal;
  terminal.attach(machine);

  int sig = 0;
  int status = pc::run_program(tav::main, cl.argc(), cl.argv(), &sig);

  terminal.restore();
  if (record) record->flush();
  ports.close_all();
  if (sig) host::die_by_signal(sig);
  return status;
}
