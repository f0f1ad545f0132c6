#pragma once
// Real-time pieces the serial-line tests share: a machine on the real
// clock with COM1 wired as a test says, a pty standing in for the serial
// device, and the tool program run as a child.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "host/clock.h"
#include "host/serial_ports.h"
#include "pc/platform.h"

namespace linetest {

inline int64_t ms(int64_t n) { return n * 1000000; }

struct Pty {
  int master = -1, slave = -1;
  std::string name;
  Pty() {
    char buf[128];
    if (openpty(&master, &slave, buf, nullptr, nullptr) == 0) name = buf;
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() { shut(); }
  void shut() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
    master = slave = -1;
  }
  termios settings() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }
  // What another program left on the device: 9600, cooked, flow control on.
  termios give_earlier_settings() {
    termios t = settings();
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cflag &= ~tcflag_t(CSTOPB);
    t.c_cflag |= PARODD | CRTSCTS | HUPCL;
    t.c_iflag |= IXON | IXOFF | ICRNL;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG;
    t.c_cc[VMIN] = 4;
    t.c_cc[VTIME] = 7;
    tcsetattr(slave, TCSANOW, &t);
    return settings();
  }
  // What the master end reads within `timeout_ms`, up to n bytes.
  std::string read(size_t n, int timeout_ms = 2000) const { return read_fd(master, n, timeout_ms); }
  void write(const std::string& s) const { (void)!::write(master, s.data(), s.size()); }

  static std::string read_fd(int fd, size_t n, int timeout_ms) {
    std::string got;
    while (got.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) break;
      char buf[256];
      ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, size_t(r));
    }
    return got;
  }
};

// The wait status of the child `pid` once it ended, or -1 if it did not
// within the time. Waits on a pidfd, so nothing spins meanwhile.
inline int wait_exit(pid_t pid, int timeout_ms) {
  int fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }
  int st;
  return waitpid(pid, &st, WNOHANG) == pid ? st : -1;
}

inline bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b) && std::memcmp(a.c_cc, b.c_cc, NCCS) == 0;
}

// The driver's view of COM1 on a machine running in real time.
struct RealMachine {
  host::RealClock clock;
  pc::Machine m{clock};
  pc::MachineScope scope{m};
  std::unique_ptr<host::SerialPorts> ports;

  void wire(const std::string& com1) {
    ports.reset();
    std::array<host::PortSetup, 3> s;
    s[0].wiring = com1;
    ports = std::make_unique<host::SerialPorts>(m, std::move(s));
  }
  pc::SerialLine* line() { return ports->line(1); }

  static uint8_t in(int reg) { return pc::inportb(uint16_t(0x3F8 + reg)); }
  static void out(int reg, uint8_t v) { pc::outportb(uint16_t(0x3F8 + reg), v); }
  // The driver's open: 1200 8N2, DTR RTS OUT1 OUT2, received-data interrupt.
  static void program_1200_8n2() {
    out(1, 0);
    out(3, 0x80);
    out(0, 96);
    out(1, 0);
    out(3, 0x07);
    out(4, 0x0F);
    (void)in(0);
    out(1, 0x01);
  }
  void send(const std::string& s) {
    for (char c : s) {
      while (!(in(5) & 0x20)) m.halt();
      out(0, uint8_t(c));
    }
    while (!(in(5) & 0x40)) m.halt();
  }
  // Bytes received by the UART within the time given (polled, as LSR DR).
  std::string receive(size_t n, int64_t timeout_ns = ms(2000)) {
    std::string got;
    int64_t end = clock.now() + timeout_ns;
    while (got.size() < n && clock.now() < end) {
      if (in(5) & 0x01)
        got += char(in(0));
      else
        m.halt(end);
    }
    return got;
  }
  template <class Pred>
  bool run_until(Pred done, int64_t timeout_ns) {
    int64_t end = clock.now() + timeout_ns;
    while (!done()) {
      if (clock.now() >= end) return false;
      m.halt(end);
    }
    return true;
  }
};

// tool_uartline as a child, COM1 wired to `com1`; its stdout and stderr piped.
struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;

  explicit Child(const std::string& com1) {
    int po[2], pe[2];
    if (pipe(po) != 0 || pipe(pe) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(po[1], 1);
      dup2(pe[1], 2);
      ::close(po[0]);
      ::close(pe[0]);
      setenv("TAVMON_COM1", com1.c_str(), 1);
      execl(TAV_BINARY_DIR "/tests/tool_uartline", "tool_uartline", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(po[1]);
    ::close(pe[1]);
    out = po[0];
    err = pe[0];
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }
  bool ready() { return Pty::read_fd(out, 6, 5000) == "ready\n"; }
  std::string stderr_text() { return Pty::read_fd(err, 4096, 5000); }
  // The wait status, or -1 if it did not end within the time.
  int wait(int timeout_ms = 5000) {
    int st = wait_exit(pid, timeout_ms);
    if (st != -1) pid = -1;
    return st;
  }
};

}  // namespace linetest
