#include "host/cmdline.h"

#include <cerrno>

#include "host/metrics.h"
#include "host/serial_line.h"

#ifndef TAV_VERSION
#define TAV_VERSION "0"
#endif

namespace host {

namespace {

const char kWirings[] = "a device path, tcp:HOST:PORT, rfc2217:HOST:PORT, sim[:OPTIONS] or none";

// A first word that names a line rather than speaking to the program.
bool names_a_line(const std::string& w) {
  return (!w.empty() && (w[0] == '/' || w[0] == '.')) || w == "sim" || w == "none" ||
         w.rfind("sim:", 0) == 0 || w.rfind("tcp:", 0) == 0 || w.rfind("rfc2217:", 0) == 0;
}

std::string refusal(const std::string& text) {
  std::string me = program_invocation_short_name;
  return me + ": " + text + " (try '" + me + " --help')";
}

}  // namespace

CommandLine parse_command_line(int argc, const char* const* argv) {
  CommandLine cl;
  cl.words.push_back(argc > 0 && argv[0] ? argv[0] : "tavmon");
  auto refuse = [&](const std::string& text) {
    cl.action = CommandLine::Action::Refuse;
    cl.refusal = refusal(text);
    return cl;
  };
  bool first_is_plain = false;  // the first program word came after "--"
  bool host_reads = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!host_reads || arg.rfind("--", 0) != 0 || arg == "-") {
      if (arg == "-h" && host_reads) {
        cl.action = CommandLine::Action::Help;
        return cl;
      }
      cl.words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      host_reads = false;
      first_is_plain = cl.words.size() == 1;
      continue;
    }
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const bool has_value = eq != std::string::npos;
    if (name == "--help" || name == "--version") {
      if (has_value) return refuse(name + " takes no value");
      cl.action = name == "--help" ? CommandLine::Action::Help : CommandLine::Action::Version;
      return cl;
    }
    if (name == "--com1" || name == "--com2") {
      std::string value;
      if (has_value) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < argc && argv[i + 1][0] != '-') {
        value = argv[++i];
      } else {
        return refuse(name + " needs a wiring: " + kWirings);
      }
      if (std::string why = wiring_problem(value); !why.empty())
        return refuse(name + " '" + value + "' is not understood: " + why + "; give " + kWirings);
      cl.com[name == "--com1" ? 0 : 1] = value;
      continue;
    }
    if (name == "--metrics" || name == "--log") {
      std::string value;
      if (has_value) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < argc && argv[i + 1][0] != '-') {
        value = argv[++i];
      }
      if (name == "--log") {
        if (value.empty()) return refuse("--log needs a file");
        cl.log = value;
        continue;
      }
      if (value.empty()) return refuse("--metrics needs [ADDRESS:]PORT");
      std::string why;
      const std::string address = metrics_listen_address(value, &why);
      if (address.empty()) return refuse("--metrics '" + value + "' is not understood: " + why);
      cl.metrics = address;
      continue;
    }
    cl.words.push_back(arg);  // an option of nobody's: the program's word
  }

  if (cl.words.size() > 1 && !first_is_plain && names_a_line(cl.words[1])) {
    const std::string w = cl.words[1];
    if (std::string why = wiring_problem(w); !why.empty())
      return refuse("'" + w + "' is not understood: " + why + "; give " + kWirings);
    if (cl.com[0]) return refuse("COM1 is given twice, as --com1 " + *cl.com[0] + " and as " + w + "; give one");
    cl.com[0] = w;
    // The program then runs as if started without a word: it looks at the
    // first one only, and that named the line.
    cl.words.resize(1);
  }
  return cl;
}

void CommandLine::apply(std::array<PortSetup, 3>& setups) const {
  for (size_t i = 0; i < 2; ++i)
    if (com[i]) setups[i].wiring = *com[i];
}

char** CommandLine::argv() {
  ptrs_.clear();
  for (std::string& w : words) ptrs_.push_back(w.data());
  ptrs_.push_back(nullptr);
  return ptrs_.data();
}

std::string version_line(const char* program) { return std::string(program) + " " + TAV_VERSION; }

void print_host_help(std::FILE* out) {
  std::fputs(
      "\n"
      "On Linux:\n"
      "  tavmon [OPTION]... [2|?]\n"
      "  tavmon [OPTION]... DEVICE|WIRING\n"
      "\n"
      "A first word that is a device path (beginning with / or .) or a wiring\n"
      "wires COM1, and the program runs on COM1 as if started without a word.\n"
      "\n"
      "Options:\n"
      "  --com1 WIRING, --com1=WIRING  wire COM1 (instead of TAVMON_COM1)\n"
      "  --com2 WIRING, --com2=WIRING  wire COM2 (instead of TAVMON_COM2)\n"
      "  --metrics [ADDRESS:]PORT      serve the plant's state for Prometheus at\n"
      "                                http://ADDRESS:PORT/metrics (ADDRESS: 127.0.0.1 unless\n"
      "                                given; an IPv4 address or localhost)\n"
      "  --log FILE                    append the plant's trend to FILE as CSV lines\n"
      "  -h, --help                    show this text and exit\n"
      "  --version                     show the version and exit\n"
      "  --                            pass the words after it to the program as they are\n"
      "\n"
      "A WIRING is one of:\n"
      "  DEVICE              a serial device: /dev/ttyS0, /dev/ttyUSB0, /dev/serial/by-id/...\n"
      "  tcp:HOST:PORT       a TCP serial server passing raw bytes\n"
      "  rfc2217:HOST:PORT   a telnet serial server that takes the line settings (RFC 2217)\n"
      "  sim[:OPTIONS]       the built-in simulated controller; OPTIONS, comma separated:\n"
      "                      loads=7|15, seed=N, silent, cut=K, noise=N, late=MS\n"
      "  none                nothing connected\n"
      "\n"
      "Environment:\n"
      "  TAVMON_COM1         COM1's wiring (default /dev/ttyS0)\n"
      "  TAVMON_COM2         COM2's wiring (default /dev/ttyS1)\n"
      "  TAVMON_LOCK_DIR     the folder of UUCP lock files (default /run/lock and /var/lock)\n"
      "\n"
      "Exit status:\n"
      "  0  ended with ESC, or after the usage, help or version text\n"
      "  1  a serial port, the terminal, the metrics address or the log could not be used\n"
      "  2  a bad command line\n"
      "  Ended by a signal (SIGINT, SIGTERM, SIGHUP), it ends as that signal would.\n",
      out);
  std::fflush(out);
}

int finish_command_line(const CommandLine& cl, void (*program_usage)()) {
  switch (cl.action) {
    case CommandLine::Action::Help:
      program_usage();
      print_host_help(stdout);
      return 0;
    case CommandLine::Action::Version:
      std::printf("%s\n", version_line("tavmon").c_str());
      std::fflush(stdout);
      return 0;
    case CommandLine::Action::Refuse:
      std::fprintf(stderr, "%s\n", cl.refusal.c_str());
      return 2;
    case CommandLine::Action::Run:
      break;
  }
  return 0;
}

}  // namespace host
