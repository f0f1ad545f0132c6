// tavsim: serves one simulated plant controller on a new pty or a loopback
// TCP port, pacing its replies as a 1200 bit/s line would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "sim/controller.h"
#include "sim/options.h"

namespace {

constexpr char kUsage[] =
    "Usage: tavsim [OPTION]...\n"
    "Serve one simulated plant controller for TAVMON.\n"
    "\n"
    "Without --tcp a new pty is opened and its slave's path is printed as the\n"
    "first line of output (use it as TAVMON_COM1=/dev/pts/N).\n"
    "\n"
    "  --tcp ADDR:PORT    serve on loopback TCP instead, one client at a time\n"
    "                     (ADDR 127.x.x.x or localhost; PORT 0 picks a free one);\n"
    "                     the address served is printed as the first line\n"
    "  --loads N          number of managed loads, 7 or 15 (default 15)\n"
    "  --seed N           seed of the plant model (default 1)\n"
    "  --silent           answer nothing\n"
    "  --cut K            cut every reply after K bytes\n"
    "  --noise PERMILLE   chance per reply of one extra random byte, in 1/1000\n"
    "  --late MS          delay every reply by MS milliseconds\n"
    "  --x-ff             answer every 'X' with 0xFF\n"
    "  --x-wrong N        give N wrong load counts at the start of each 'X' cycle\n"
    "  --message KIND     the information message (key M in TAVMON): 'standard'\n"
    "                     (default; room left for the configuration below it),\n"
    "                     'long' (ends on row 10, so no configuration is shown)\n"
    "                     or 'endless' (no end byte: read until 16 line breaks)\n"
    "  --help             show this text and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "SIGINT or SIGTERM ends it.\n";

int sig_pipe[2] = {-1, -1};

void on_signal(int) {
  const int saved = errno;
  const char c = 1;
  ssize_t r = write(sig_pipe[1], &c, 1);
  (void)r;
  errno = saved;
}

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

[[noreturn]] void bad_usage(const std::string& what) {
  std::fprintf(stderr, "tavsim: %s\nTry 'tavsim --help' for more information.\n", what.c_str());
  std::exit(2);
}

[[noreturn]] void bad_value(const std::string& opt, const std::string& v, long long lo, long long hi) {
  bad_usage("invalid value '" + v + "' for " + opt + " (expected a whole number from " + std::to_string(lo) +
            " to " + std::to_string(hi) + ")");
}

long long parse_int(const std::string& opt, const char* s, long long lo, long long hi) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s, &end, 10);
  if (*s == '\0' || *end != '\0' || errno == ERANGE || v < lo || v > hi) bad_value(opt, s, lo, hi);
  return v;
}

struct Args {
  sim::Options opt;
  bool tcp = false;
  in_addr addr{};
  uint16_t port = 0;
};

void parse_tcp(const std::string& v, Args* a) {
  const auto colon = v.rfind(':');
  if (colon == std::string::npos) bad_usage("--tcp wants ADDR:PORT, got '" + v + "'");
  std::string host = v.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  if (inet_pton(AF_INET, host.c_str(), &a->addr) != 1) bad_usage("--tcp: '" + host + "' is not an IPv4 address");
  if ((ntohl(a->addr.s_addr) >> 24) != 127) bad_usage("--tcp: only loopback addresses (127.x.x.x) are served");
  a->port = static_cast<uint16_t>(parse_int("--tcp", v.c_str() + colon + 1, 0, 65535));
  a->tcp = true;
}

// The simulator's option an argument names (--late), or nullptr.
const sim::OptionDef* sim_option(const std::string& arg) {
  return arg.rfind("--", 0) == 0 ? sim::find_option(arg.substr(2)) : nullptr;
}

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string val;
    bool has_val = false;
    if (arg.rfind("--", 0) == 0) {
      const auto eq = arg.find('=');
      if (eq != std::string::npos) {
        val = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        has_val = true;
      }
    }
    auto need = [&]() -> std::string {
      if (has_val) return val;
      if (i + 1 >= argc) bad_usage("option " + arg + " needs a value");
      return argv[++i];
    };
    auto flag = [&]() {
      if (has_val) bad_usage("option " + arg + " takes no value");
    };
    if (arg == "--help" || arg == "-h") {
      flag();
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--version") {
      flag();
      std::printf("tavsim %s\n", TAV_VERSION);
      std::exit(0);
    } else if (arg == "--tcp") {
      parse_tcp(need(), &a);
    } else if (const sim::OptionDef* def = sim_option(arg)) {
      const bool is_flag = def->kind == sim::OptionDef::flag;
      if (is_flag) flag();
      const std::string v = is_flag ? "" : need();
      if (!sim::set_option(*def, v, &a.opt)) {
        if (def->kind == sim::OptionDef::choice) bad_usage(arg + " must be " + def->choices + ", got '" + v + "'");
        bad_value(arg, v, def->lo, def->hi);
      }
    } else {
      bad_usage("unknown option '" + std::string(argv[i]) + "'");
    }
  }
  return a;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tavsim: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void set_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writes the reply bytes that are due; a byte nobody takes is lost, as on a
// line with nothing at the other end. Returns false when the peer is gone.
bool flush_due(sim::Controller& ctl, int fd, bool sock) {
  uint8_t b;
  while (ctl.take_output(now_ns(), &b)) {
    if (fd < 0) continue;
    ssize_t r;
    do r = sock ? send(fd, &b, 1, MSG_NOSIGNAL) : write(fd, &b, 1);
    while (r < 0 && errno == EINTR);
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parse_args(argc, argv);
  sim::Controller ctl(args.opt);

  if (pipe(sig_pipe) != 0) fail("pipe");
  set_nonblock(sig_pipe[0]);
  set_nonblock(sig_pipe[1]);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int line = -1;    // the fd bytes come and go on
  int listener = -1;
  int slave = -1;
  if (!args.tcp) {
    char name[128];
    int master;
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) fail("cannot open a pty");
    termios tio;
    if (tcgetattr(slave, &tio) == 0) {
      cfmakeraw(&tio);
      tcsetattr(slave, TCSANOW, &tio);
    }
    // The slave stays open here too, so that a client may close and reopen
    // it without the master seeing a hangup.
    set_nonblock(master);
    line = master;
    std::printf("%s\n", name);
  } else {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) fail("socket");
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr = args.addr;
    sin.sin_port = htons(args.port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) fail("cannot bind the TCP port");
    if (listen(listener, 4) != 0) fail("listen");
    socklen_t len = sizeof sin;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin.sin_addr, host, sizeof host);
    std::printf("%s:%u\n", host, static_cast<unsigned>(ntohs(sin.sin_port)));
  }
  std::fflush(stdout);

  // A pty or socket hands a byte over as soon as it is written; on the
  // wire it would end one character time later, and back to back after
  // the one before it.
  int64_t rx_free = INT64_MIN;
  bool running = true;
  while (running) {
    if (!flush_due(ctl, line, args.tcp)) {
      if (!args.tcp) {
        std::fprintf(stderr, "tavsim: writing to the pty failed: %s\n", std::strerror(errno));
        running = false;
        break;
      }
      close(line);
      line = -1;
      ctl.line_reset();
    }

    pollfd fds[2];
    fds[0] = {sig_pipe[0], POLLIN, 0};
    nfds_t n = 1;
    bool accepting = false;
    if (line >= 0) {
      fds[n++] = {line, POLLIN, 0};
    } else if (listener >= 0) {
      fds[n++] = {listener, POLLIN, 0};
      accepting = true;
    }

    const int64_t next = ctl.next_output_time();
    timespec ts{};
    timespec* tsp = nullptr;
    if (next != INT64_MAX && line >= 0) {
      const int64_t wait = std::max<int64_t>(0, next - now_ns());
      ts.tv_sec = static_cast<time_t>(wait / 1000000000);
      ts.tv_nsec = static_cast<long>(wait % 1000000000);
      tsp = &ts;
    }
    const int r = ppoll(fds, n, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (fds[0].revents) break;
    if (n < 2 || !fds[1].revents) continue;

    if (accepting) {
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        const int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        line = c;
        ctl.line_reset();
      }
      continue;
    }

    uint8_t buf[256];
    const ssize_t got = read(line, buf, sizeof buf);
    const int64_t t = now_ns();
    if (got > 0) {
      for (ssize_t i = 0; i < got; ++i) {
        rx_free = std::max(rx_free, t) + sim::Controller::kCharNs;
        ctl.receive(buf[i], rx_free);
      }
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR && errno != EWOULDBLOCK)) {
      if (args.tcp) {
        close(line);
        line = -1;
        ctl.line_reset();
      } else {
        std::fprintf(stderr, "tavsim: the pty failed: %s\n", got == 0 ? "end of file" : std::strerror(errno));
        running = false;
      }
    }
  }

  if (line >= 0) close(line);
  if (listener >= 0) close(listener);
  if (slave >= 0) close(slave);
  return running ? 0 : 1;
}
