#pragma once
// The host's serial lines (tty, TCP, RFC 2217, the built-in controller),
// made from the wiring strings that name them.
#include <memory>
#include <string>

#include "pc/serial_line.h"

namespace host {

// A line on a non-blocking descriptor (tty or socket).
class DescriptorLine : public pc::SerialLine {
 protected:
  // Reads and delivers what the descriptor has after poll reported
  // `revents`; false when the line has dropped (end of file, a read error,
  // a hang-up).
  bool read_ready(int fd, short revents);
};

// A line from its wiring string:
//   none                 no cable
//   sim[:OPTIONS]        the built-in controller (see sim_line.h for OPTIONS)
//   tcp:HOST:PORT        raw bytes to a serial server
//   rfc2217:HOST:PORT    a telnet serial server that takes the line settings
//   anything else        a tty device path
// `com` (1-3) names the port in messages. A wiring that does not parse
// gives a line whose open() fails with the reason.
std::unique_ptr<pc::SerialLine> make_line(const std::string& wiring, int com);
// Why a wiring does not parse, or "" when it does (a device path always
// parses: whether it opens is learnt at open).
std::string wiring_problem(const std::string& wiring);

// "COM1", and the variable that wires it ("TAVMON_COM1"; none for COM3).
std::string port_name(int com);
std::string wiring_hint(int com);
// "PROGRAM: COM1: text", the form of every message a line gives.
std::string line_message(int com, const std::string& text);

}  // namespace host
