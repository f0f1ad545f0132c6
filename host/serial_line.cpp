#include "host/serial_line.h"

#include <unistd.h>

#include <cerrno>

#include "host/rfc2217_line.h"
#include "host/sim_line.h"
#include "host/tcp_line.h"
#include "host/tty_line.h"
#include "host/uucp_lock.h"

namespace host {

std::string port_name(int com) { return "COM" + std::to_string(com); }

std::string wiring_hint(int com) {
  if (com != 1 && com != 2) return "";
  return "set TAVMON_COM" + std::to_string(com) +
         " to the right device (or to tcp:HOST:PORT, rfc2217:HOST:PORT, sim or none)";
}

std::string line_message(int com, const std::string& text) {
  return std::string(program_invocation_short_name) + ": " + port_name(com) + ": " + text;
}

namespace {

// A wiring string that does not parse: the program learns of it where it
// would learn of a missing device, at its first use of the port.
class BadWiringLine final : public pc::SerialLine {
 public:
  BadWiringLine(std::string wiring, std::string reason, int com)
      : wiring_(std::move(wiring)), reason_(std::move(reason)), com_(com) {}
  bool open(int64_t, std::string* error) override {
    std::string var = (com_ == 1 || com_ == 2) ? "TAVMON_COM" + std::to_string(com_) + "=" : "wiring ";
    *error = line_message(com_, var + "'" + wiring_ + "' is not understood: " + reason_ +
                                    ". Use a device path, tcp:HOST:PORT, rfc2217:HOST:PORT, sim[:OPTIONS] or none.");
    return false;
  }
  void send(uint8_t, int64_t, int64_t) override {}
  std::string describe() const override { return wiring_; }

 private:
  std::string wiring_, reason_;
  int com_;
};

}  // namespace

bool DescriptorLine::read_ready(int fd, short revents) {
  const bool hangup = revents & (POLLHUP | POLLERR | POLLNVAL);
  if (!(revents & POLLIN) && !hangup) return true;
  uint8_t buf[512];
  for (int i = 0; i < 16; ++i) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      deliver(buf, size_t(r));
      if (size_t(r) < sizeof buf) break;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    return r < 0 && errno == EAGAIN && !hangup;
  }
  return !hangup;
}

std::string wiring_problem(const std::string& wiring) {
  std::string error;
  if (wiring == "sim" || wiring.rfind("sim:", 0) == 0) {
    sim::Options opt;
    if (!SimLine::parse_options(wiring.size() > 3 ? wiring.substr(4) : "", &opt, &error)) return error;
  } else if (wiring.rfind("tcp:", 0) == 0 || wiring.rfind("rfc2217:", 0) == 0) {
    const size_t colon = wiring.find(':');
    std::string host, port;
    if (!TcpLine::parse_address(wiring.substr(colon + 1), &host, &port, &error)) {
      if (error.rfind("it needs", 0) == 0) error = "it needs " + wiring.substr(0, colon) + ":HOST:PORT";
      return error;
    }
  } else if (wiring.empty()) {
    return "it is empty";
  }
  return "";
}

std::unique_ptr<pc::SerialLine> make_line(const std::string& wiring, int com) {
  if (std::string why = wiring_problem(wiring); !why.empty())
    return std::make_unique<BadWiringLine>(wiring, why, com);
  if (wiring == "none") return std::make_unique<pc::NoLine>();
  if (wiring == "sim" || wiring.rfind("sim:", 0) == 0) {
    sim::Options opt;
    std::string error;
    SimLine::parse_options(wiring.size() > 3 ? wiring.substr(4) : "", &opt, &error);
    return std::make_unique<SimLine>(opt);
  }
  std::string host, port, error;
  if (wiring.rfind("tcp:", 0) == 0) {
    TcpLine::parse_address(wiring.substr(4), &host, &port, &error);
    return with_server_lock(std::make_unique<TcpLine>(host, port, com), host, port, com);
  }
  if (wiring.rfind("rfc2217:", 0) == 0) {
    TcpLine::parse_address(wiring.substr(8), &host, &port, &error);
    return with_server_lock(std::make_unique<Rfc2217Line>(host, port, com), host, port, com);
  }
  return with_uucp_lock(std::make_unique<TtyLine>(wiring, com), wiring, com);
}

}  // namespace host
