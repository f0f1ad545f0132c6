// The tavmon process: the program on an emulated PC whose screen and
// keyboard are this terminal and whose serial ports are wired as
// TAVMON_COM1 / TAVMON_COM2 say.
#include "app/TAVC2_00.h"
#include "host/cmdline.h"
#include "host/plant_record.h"
#include "host/serial_ports.h"
#include "host/session.h"

#include <cerrno>
#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
  host::open_missing_standard_streams();  // before anything can take fd 0, 1 or 2
  // The host's options first: a bad one changes nothing on the terminal.
  host::CommandLine cl = host::parse_command_line(argc, argv);
  if (cl.action != host::CommandLine::Action::Run) return host::finish_command_line(cl, tav::usage);
  host::Session session;
  auto wiring = host::SerialPorts::from_environment();
  cl.apply(wiring);
  host::SerialPorts& ports = session.wire_ports(std::move(wiring));
  // Metrics and the trend log only when asked for; a failure to start
  // either ends here, before the screen is taken.
  std::unique_ptr<host::PlantRecord> record;
  if (cl.metrics || cl.log) {
    record = std::make_unique<host::PlantRecord>(session.machine(), &ports);
    std::string error;
    if ((cl.metrics && !record->start_metrics(*cl.metrics, &error)) || (cl.log && !record->open_log(*cl.log, &error))) {
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, error.c_str());
      return 1;
    }
  }
  session.use_terminal();
  return session.run(tav::main, cl.argc(), cl.argv(), [&] {
    if (record) record->flush();
  });
}
