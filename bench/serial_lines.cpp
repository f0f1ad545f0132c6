// The serial hardware's costs:
//  - CPU used by a program that waits with COM1 on an idle pty, TCP or
//    RFC 2217 line, and with the line dropped and being retried once a
//    second (goal: no busy waiting, well below 1 % of a core);
//  - host time of one status exchange ('g', 8 bytes back) with the
//    built-in controller in virtual time, polled as the driver does;
//  - host time of one UART register read.
//   bench_serial_lines [SECONDS]
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/clock.h"
#include "host/serial_ports.h"
#include "pc/platform.h"
#include "tests/support/loopback.h"
#include "tests/support/uart.h"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double host_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Waits `seconds` in real time with COM1 wired to `wiring`; `drop` runs
// once the line is up.
void idle(const char* label, const std::string& wiring, double seconds, void (*drop)() = nullptr) {
  host::RealClock clock;
  pc::Machine m(clock);
  pc::MachineScope scope(m);
  std::array<host::PortSetup, 3> s;
  s[0].wiring = wiring;
  host::SerialPorts ports(m, std::move(s));
  try {
    support::program_uart(96, 0x07);  // 1200 8N2
  } catch (const pc::ProgramExit&) {
    std::printf("%-44s could not open %s\n", label, wiring.c_str());
    return;
  }
  if (drop) drop();
  double cpu0 = cpu_seconds();
  int64_t end = m.now() + int64_t(seconds * 1e9);
  long halts = 0;
  while (m.now() < end) {
    m.halt(end);
    ++halts;
  }
  double cpu = cpu_seconds() - cpu0;
  std::printf("%-44s %6.3f %% of a core, %5.1f wake-ups/s, line %s\n", label, 100 * cpu / seconds,
              double(halts) / seconds, ports.line(1)->is_up() ? "up" : "down");
}

int g_pty_master = -1;
void close_pty_master() {
  ::close(g_pty_master);
  g_pty_master = -1;
}
int g_server = -1, g_client = -1;
void stop_server() {
  ::close(g_client);
  ::close(g_server);
}

// A telnet serial server in a child process: it agrees to the
// COM-PORT-OPTION and answers every setting with the value asked.
pid_t g_telnet = -1;
void telnet_server(int listener) {
  int fd = accept(listener, nullptr, nullptr);
  const unsigned char agree[] = {255, 253, 44};
  (void)!write(fd, agree, sizeof agree);
  std::string in;
  char buf[256];
  for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) {
    in.append(buf, size_t(r));
    for (size_t sb; (sb = in.find("\xff\xfa\x2c")) != std::string::npos;) {
      size_t se = in.find("\xff\xf0", sb);
      if (se == std::string::npos) break;
      std::string frame = in.substr(sb, se + 2 - sb);
      frame[3] = char(frame[3] + 100);
      (void)!write(fd, frame.data(), frame.size());
      in.erase(0, se + 2);
    }
  }
  _exit(0);
}
void stop_telnet() {
  if (g_telnet <= 0) return;
  kill(g_telnet, SIGKILL);
  waitpid(g_telnet, nullptr, 0);
  g_telnet = -1;
}

void exchanges(int n) {
  pc::VirtualClock clock;
  pc::Machine m(clock);
  pc::MachineScope scope(m);
  std::array<host::PortSetup, 3> s;
  s[0].wiring = "sim";
  host::SerialPorts ports(m, std::move(s));
  support::program_uart(96, 0x07);  // 1200 8N2
  int bytes = 0;
  int64_t v0 = clock.now();
  double t0 = host_seconds();
  for (int i = 0; i < n; ++i) {
    while (!(pc::inportb(0x3FD) & 0x20)) pc::halt();
    pc::outportb(0x3F8, 'g');
    for (int k = 0; k < 8; ++k) {
      int64_t give_up = clock.now() + 165000000;
      while (!(pc::inportb(0x3FD) & 0x01) && clock.now() < give_up) m.halt(give_up);
      if (pc::inportb(0x3FD) & 0x01) {
        (void)pc::inportb(0x3F8);
        ++bytes;
      }
    }
  }
  double host = host_seconds() - t0;
  double virt = double(clock.now() - v0) / 1e9;
  std::printf("%-44s %6.2f us host, %6.2f ms virtual each (%d exchanges, %d of %d bytes)\n",
              "status exchange with sim, virtual time", 1e6 * host / n, 1e3 * virt / n, n, bytes, 8 * n);
}

void register_reads(int n) {
  pc::VirtualClock clock;
  pc::Machine m(clock);
  pc::MachineScope scope(m);
  std::array<host::PortSetup, 3> s;
  s[0].wiring = "none";
  host::SerialPorts ports(m, std::move(s));
  unsigned sum = 0;
  double t0 = host_seconds();
  for (int i = 0; i < n; ++i) sum += pc::inportb(0x3FD);
  double t = host_seconds() - t0;
  std::printf("%-44s %6.1f ns each (%u)\n", "inportb(LSR)", 1e9 * t / n, sum & 1);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;

  int slave;
  char name[128];
  if (openpty(&g_pty_master, &slave, name, nullptr, nullptr) == 0) {
    ::close(slave);
    idle("waiting, COM1 on an idle pty", name, seconds);
    idle("waiting, COM1's pty gone (retrying)", name, seconds, close_pty_master);
  }

  uint16_t port = 0;
  g_server = support::listen_loopback({.socket_flags = 0}, &port);
  if (g_server >= 0) {
    std::string wiring = "tcp:127.0.0.1:" + std::to_string(port);
    // The connection completes in the backlog; accept it for the idle run.
    struct Accept {
      static void now() { g_client = accept(g_server, nullptr, nullptr); }
    };
    idle("waiting, COM1 on a TCP server", wiring, seconds, Accept::now);
    ::close(g_client);
    idle("waiting, COM1's TCP server gone (retrying)", wiring, seconds,
         [] { g_client = accept(g_server, nullptr, nullptr), stop_server(); });
  }

  // The same for an RFC 2217 server; then one that goes once the line is up.
  for (bool gone : {false, true}) {
    const int listener = support::listen_loopback({.reuse_address = true, .socket_flags = 0}, &port);
    if (listener < 0) break;
    std::string wiring = "rfc2217:127.0.0.1:" + std::to_string(port);
    g_telnet = fork();
    if (g_telnet == 0) telnet_server(listener);
    ::close(listener);  // the child's copy is the server's
    if (gone)
      idle("waiting, COM1's RFC 2217 server gone (retry)", wiring, seconds, stop_telnet);
    else
      idle("waiting, COM1 on an RFC 2217 server", wiring, seconds);
    stop_telnet();
  }

  exchanges(2000);
  register_reads(2000000);
  return 0;
}
