#include "host/rfc2217_line.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "line_fixture.h"
#include "tests/support/loopback.h"

namespace {

using host::Rfc2217Line;
using linetest::ms;
using linetest::Pty;
using L = Rfc2217Line;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += char(c);
  return s;
}

using support::free_loopback_port;

std::string find_program(const std::string& name) {
  std::string path = std::string(getenv("PATH") ? getenv("PATH") : "") + ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string p = path.substr(start, end - start) + "/" + name;
    if (end > start && access(p.c_str(), X_OK) == 0) return p;
    start = end + 1;
  }
  return "";
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& log, int* err_pipe = nullptr) {
  int pe[2] = {-1, -1};
  if (err_pipe && pipe(pe) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(err_pipe ? pe[1] : fd, 2);
    std::vector<char*> v;
    for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    execv(v[0], v.data());
    _exit(127);
  }
  if (err_pipe) {
    ::close(pe[1]);
    *err_pipe = pe[0];
  }
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// The terminal settings a serial port has, in the words of stty.
struct Format {
  speed_t speed;
  tcflag_t size;
  bool two_stop, parity, odd;
};
Format format_of(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return {cfgetospeed(&t), t.c_cflag & CSIZE, bool(t.c_cflag & CSTOPB), bool(t.c_cflag & PARENB),
          bool(t.c_cflag & PARODD)};
}
bool operator==(const Format& a, const Format& b) {
  return a.speed == b.speed && a.size == b.size && a.two_stop == b.two_stop && a.parity == b.parity &&
         (!a.parity || a.odd == b.odd);
}
const Format k1200_8n2{B1200, CS8, true, false, false};

// Debian's ser2net in front of a pty pair made by socat: ser2net serves
// the pair's one end ("dev"), the test plays the plant at the other ("far").
class Ser2net : public ::testing::Test, public linetest::RealMachine {
 protected:
  void SetUp() override {
    ser2net_ = find_program("ser2net");
    if (ser2net_.empty()) GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net): RFC 2217 untested";
    const std::string socat = find_program("socat");
    if (socat.empty()) GTEST_SKIP() << "socat is not installed (apt-get install socat): RFC 2217 untested";
    char tmpl[] = TAV_BINARY_DIR "/rfc2217-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    int err = -1;
    socat_ = spawn({socat, "-d", "-d", "pty,raw,echo=0,link=" + dir_ + "/dev", "pty,raw,echo=0,link=" + dir_ + "/far"},
                   dir_ + "/socat.log", &err);
    ASSERT_GT(socat_, 0);
    // socat says when both ptys are made and it is passing bytes.
    std::string said;
    while (said.find("starting data transfer loop") == std::string::npos) {
      std::string more = Pty::read_fd(err, 1, 5000);
      if (more.empty()) break;
      said += more;
    }
    ::close(err);
    ASSERT_NE(said.find("starting data transfer loop"), std::string::npos) << said;
    // Held from before ser2net opens it, to read its settings from.
    dev_ = ::open((dir_ + "/dev").c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    far_ = ::open((dir_ + "/far").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(dev_, 0);
    ASSERT_GE(far_, 0);
    port_ = free_loopback_port();
  }
  void TearDown() override {
    ports.reset();
    stop(server_);
    stop(socat_);
    if (dev_ >= 0) ::close(dev_);
    if (far_ >= 0) ::close(far_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // ser2net listening on the port, with or without RFC 2217 on its telnet.
  void start_server(bool rfc2217 = true) {
    const std::string p = std::to_string(port_);
    server_ = spawn({ser2net_, "-n", "-u", "-P", dir_ + "/ser2net.pid", "-Y", "connection: &plant", "-Y",
                     std::string("  accepter: ") + (rfc2217 ? "telnet(rfc2217)" : "telnet") + ",tcp,127.0.0.1," + p,
                     "-Y", "  connector: serialdev," + dir_ + "/dev,9600n81,local"},
                    dir_ + "/ser2net.log");
    ASSERT_GT(server_, 0);
    // Until it listens: a look at the kernel's table every 20 ms.
    char want[32];
    std::snprintf(want, sizeof want, ":%04X 00000000:0000 0A", unsigned(port_));
    for (int i = 0; i < 250; ++i) {
      std::ifstream tcp("/proc/net/tcp");
      std::string all((std::istreambuf_iterator<char>(tcp)), std::istreambuf_iterator<char>());
      if (all.find(want) != std::string::npos) return;
      usleep(20000);
    }
    FAIL() << "ser2net did not come up on port " << p;
  }
  std::string wiring() const { return "rfc2217:127.0.0.1:" + std::to_string(port_); }
  Format dev_format() const { return format_of(dev_); }
  std::string far_read(size_t n) const { return Pty::read_fd(far_, n, 3000); }
  void far_write(const std::string& s) const { (void)!::write(far_, s.data(), s.size()); }

  std::string ser2net_, dir_;
  pid_t socat_ = -1, server_ = -1;
  int dev_ = -1, far_ = -1;
  uint16_t port_ = 0;
};

TEST_F(Ser2net, TheUartsFormatReachesThePortAndFFPassesBothWays) {
  start_server();
  wire(wiring());
  support::open_1200_8n2();  // the first access connects; the start waits for the answers
  ASSERT_TRUE(line()->is_up());
  EXPECT_TRUE(dev_format() == k1200_8n2);

  // 0xFF and bytes that would be telnet commands, both ways, unchanged.
  const std::string sent = bytes({'g', 0xFF, 0x00, 0xFF, 0xFF, 0xF0, 0xFA, 0x0D});
  send(sent);
  EXPECT_EQ(far_read(sent.size()), sent);
  const std::string in = bytes({0xFF, 0xFA, 0x2C, 0xFF, 0xFF, 'B', 0xF0, 0x0D, 0x00});
  far_write(in);
  EXPECT_EQ(receive(in.size(), ms(3000)), in);

  // Reprogrammed while running, each speed and stop size reaches the port
  // (a pty holds no other word size or parity than 8N: those are checked
  // on the wire below).
  struct Case {
    uint16_t divisor;
    uint8_t lcr;
    speed_t speed;
    bool two_stop;
  };
  for (const Case& c : {Case{12, 0x1A, B9600, false}, Case{48, 0x0F, B2400, true}, Case{384, 0x03, B300, false},
                        Case{96, 0x07, B1200, true}}) {
    SCOPED_TRACE(c.divisor);
    support::load_format(c.divisor, c.lcr);
    out(1, 0x01);  // the format is put in force
    EXPECT_TRUE(run_until([&] { return dev_format().speed == c.speed && dev_format().two_stop == c.two_stop; },
                          ms(3000)));
  }
  EXPECT_TRUE(dev_format() == k1200_8n2);
}

TEST_F(Ser2net, ARestartedServerIsReconnectedAndGetsTheFormatAgain) {
  start_server();
  wire(wiring());
  support::open_1200_8n2();
  ASSERT_TRUE(dev_format() == k1200_8n2);

  stop(server_);
  EXPECT_TRUE(run_until([&] { return !line()->is_up(); }, ms(3000)));
  termios t{};
  tcgetattr(dev_, &t);
  cfsetospeed(&t, B9600);
  cfsetispeed(&t, B9600);
  t.c_cflag &= ~tcflag_t(CSTOPB);
  tcsetattr(dev_, TCSANOW, &t);  // as another user of the port would leave it
  start_server();
  ASSERT_TRUE(run_until([&] { return line()->is_up() && dev_format() == k1200_8n2; }, ms(5000)))
      << "up " << line()->is_up();
  send(bytes({'g', 0xFF}));
  EXPECT_EQ(far_read(2), bytes({'g', 0xFF}));
  far_write(bytes({0xFF, 'A'}));
  EXPECT_EQ(receive(2, ms(3000)), bytes({0xFF, 'A'}));
}

// What a line gives its UART, collected.
struct Collect : pc::SerialLine::Receiver {
  std::string got;
  void line_received(const uint8_t* d, size_t n, int64_t) override { got.append(reinterpret_cast<const char*>(d), n); }
};

// The line serviced as the machine would, until `done` or the time is up.
template <class Pred>
bool pump(pc::SerialLine& line, Pred done, int timeout_ms = 3000) {
  for (int waited = 0; !done(); waited += 20) {
    if (waited >= timeout_ms) return false;
    pollfd p = line.poll_request();
    int r = poll(&p, p.fd >= 0 ? 1 : 0, 20);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    line.service(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec, r > 0 ? p.revents : 0);
  }
  return true;
}

TEST_F(Ser2net, AServerWithoutRfc2217IsReportedOnceAndStillCarriesBytes) {
  start_server(/*rfc2217=*/false);
  std::vector<std::string> reports;
  Rfc2217Line line("127.0.0.1", std::to_string(port_), 1, [&](const std::string& r) { reports.push_back(r); });
  Collect rx;
  line.attach(&rx);
  std::string error;
  ASSERT_TRUE(line.open(0, &error)) << error;
  ASSERT_EQ(reports.size(), 1u);  // at once: the program has not drawn yet
  EXPECT_NE(reports[0].find("COM1: the serial server 127.0.0.1:" + std::to_string(port_) + " refuses"),
            std::string::npos)
      << reports[0];
  EXPECT_FALSE(line.settings_travel());
  line.set_format(pc::LineFormat{96, 0x07});
  line.send(0xFF, 0, 0);
  line.send('g', 0, 0);
  EXPECT_EQ(far_read(2), bytes({0xFF, 'g'}));
  EXPECT_EQ(dev_format().speed, speed_t(B9600));  // the server's own setting stays
  far_write(bytes({0xFF, 'x'}));
  EXPECT_TRUE(pump(line, [&] { return rx.got.size() >= 2; }));
  EXPECT_EQ(rx.got, bytes({0xFF, 'x'}));

  // Refused again after a reconnect: nothing more.
  stop(server_);
  EXPECT_TRUE(pump(line, [&] { return !line.is_up(); }));
  start_server(false);
  EXPECT_TRUE(pump(line, [&] { return line.is_up(); }, 5000));
  line.close();
  EXPECT_EQ(reports.size(), 1u);
}

// ---------------------------------------------------------------- a scripted server

// A telnet server on loopback in a thread of its own: it agrees to the
// COM-PORT-OPTION, answers each setting as `answer` says, and records
// everything the client sent.
class ScriptedServer {
 public:
  using Answer = std::function<std::string(uint8_t cmd, const std::string& value)>;
  ScriptedServer(std::string greeting, Answer answer) : greeting_(std::move(greeting)), answer_(std::move(answer)) {
    listener_ = support::listen_loopback({}, &port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }
  // Frames the client sent: "SB <cmd> <value>" unescaped, "DATA <bytes>", "<verb> <opt>".
  std::vector<std::string> seen;
  uint16_t port = 0;
  std::atomic<bool> send_data{false};
  std::atomic<bool> withdraw{false};  // say DONT COM-PORT-OPTION once

 private:
  void put(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  void run() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    put(fd, greeting_);
    std::string in, sub;
    bool sent_data = false, withdrawn = false;
    for (;;) {
      if (withdraw && !withdrawn) {
        put(fd, bytes({L::IAC, L::DONT, L::kComPort}));
        withdrawn = true;
      }
      if (send_data && !sent_data) {
        // One data byte 0xFF split over two writes, then more.
        put(fd, bytes({'A', 0xFF}));
        usleep(20000);
        put(fd, bytes({0xFF, 'B'}));
        sent_data = true;
      }
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 50) == 0) continue;
      char buf[256];
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) break;
      in.append(buf, size_t(r));
      // Whole frames off the front.
      for (;;) {
        if (in.empty()) break;
        uint8_t c = uint8_t(in[0]);
        if (c != L::IAC) {
          size_t n = in.find(char(L::IAC));
          if (n == std::string::npos) n = in.size();
          seen.push_back("DATA " + in.substr(0, n));
          in.erase(0, n);
          continue;
        }
        if (in.size() < 2) break;
        uint8_t v = uint8_t(in[1]);
        if (v == L::IAC) {
          seen.push_back("DATA " + bytes({0xFF}));
          in.erase(0, 2);
        } else if (v >= L::WILL && v <= L::DONT) {
          if (in.size() < 3) break;
          static const char* const verbs[] = {"WILL", "WONT", "DO", "DONT"};
          seen.push_back(std::string(verbs[v - L::WILL]) + " " + std::to_string(uint8_t(in[2])));
          in.erase(0, 3);
        } else if (v == L::SB) {
          size_t end = 2;
          std::string body;
          bool done = false;
          while (end + 1 < in.size()) {
            if (uint8_t(in[end]) == L::IAC && uint8_t(in[end + 1]) == L::SE) {
              done = true;
              break;
            }
            if (uint8_t(in[end]) == L::IAC && uint8_t(in[end + 1]) == L::IAC) ++end;
            body += in[end++];
          }
          if (!done) break;
          in.erase(0, end + 2);
          seen.push_back("SB " + body);
          if (body.size() >= 2 && uint8_t(body[0]) == L::kComPort) put(fd, answer_(uint8_t(body[1]), body.substr(2)));
        } else {
          in.erase(0, 2);
        }
      }
    }
    ::close(fd);
  }

  std::string greeting_;
  Answer answer_;
  int listener_ = -1;
  std::thread thread_;
};

// IAC SB COM-PORT-OPTION cmd value IAC SE, the value escaped.
std::string sb(uint8_t cmd, const std::string& value) {
  std::string s = bytes({L::IAC, L::SB, L::kComPort, cmd});
  for (char c : value) {
    s += c;
    if (uint8_t(c) == L::IAC) s += c;
  }
  return s + bytes({L::IAC, L::SE});
}
std::string sb_seen(uint8_t cmd, const std::string& value) {
  return "SB " + bytes({L::kComPort, cmd}) + value;
}

TEST(Rfc2217Protocol, SettingsModemLinesAndAnswersOnTheWire) {
  // The server agrees, asks for an option nobody has (terminal type) and
  // offers to echo; it sets 9600 whenever 1200 is asked, and tells its
  // modem lines (0xFF, escaped) with its first answer.
  bool told = false;
  ScriptedServer server(bytes({L::IAC, L::DO, L::kComPort, L::IAC, L::DO, 24, L::IAC, L::WILL, 1}),
                        [&](uint8_t cmd, const std::string& v) {
                          std::string r = sb(uint8_t(cmd + L::kServerReply),
                                             cmd == L::SET_BAUDRATE && v == bytes({0, 0, 4, 0xB0})
                                                 ? bytes({0, 0, 0x25, 0x80})
                                                 : v);
                          if (!told) r += sb(L::NOTIFY_MODEMSTATE + L::kServerReply, bytes({0xFF}));
                          told = true;
                          return r;
                        });
  std::vector<std::string> reports;
  Rfc2217Line line("127.0.0.1", std::to_string(server.port), 2, [&](const std::string& r) { reports.push_back(r); });
  Collect rx;
  line.attach(&rx);
  std::string error;
  ASSERT_TRUE(line.open(0, &error)) << error;
  EXPECT_TRUE(line.settings_travel());
  line.set_modem(true, false);
  line.set_format(pc::LineFormat{451, 0x03});  // 255 bit/s 8N1: a value byte 0xFF, answered as asked
  EXPECT_TRUE(reports.empty()) << reports[0];
  EXPECT_EQ(line.modem_inputs(), 0xF0);
  line.set_format(pc::LineFormat{96, 0x07});  // 1200 8N2: the server sets 9600
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("COM2: the serial server 127.0.0.1:" + std::to_string(server.port) +
                            " was asked for 1200 bit/s and set 9600 bit/s"),
            std::string::npos)
      << reports[0];
  line.set_format(pc::LineFormat{96, 0x07});
  EXPECT_EQ(reports.size(), 1u);  // once
  // Word size, parity and stop size as the 8250's LCR has them.
  line.set_format(pc::LineFormat{12, 0x1A});  // 7E1
  line.set_format(pc::LineFormat{12, 0x0B});  // 8O1
  line.set_format(pc::LineFormat{12, 0x2B});  // 8 mark 1
  line.set_format(pc::LineFormat{12, 0x3C});  // 5 space 1.5

  line.send(0xFF, 0, 0);
  line.send('g', 0, 0);
  server.send_data = true;
  EXPECT_TRUE(pump(line, [&] { return rx.got.size() >= 3; }));
  EXPECT_EQ(rx.got, bytes({'A', 0xFF, 'B'}));
  line.close();
  server.join();

  auto has = [&](const std::string& f) {
    return std::find(server.seen.begin(), server.seen.end(), f) != server.seen.end();
  };
  EXPECT_TRUE(has("WILL 44"));
  EXPECT_TRUE(has("WILL 0") && has("DO 0") && has("WILL 3") && has("DO 3"));
  EXPECT_TRUE(has("WONT 24"));  // no terminal type here
  EXPECT_TRUE(has("DONT 1"));   // and no echo of what we send
  EXPECT_TRUE(has(sb_seen(L::SET_CONTROL, bytes({L::kNoFlowControl}))));
  EXPECT_TRUE(has(sb_seen(L::SET_CONTROL, bytes({L::kDtrOn}))));
  EXPECT_TRUE(has(sb_seen(L::SET_CONTROL, bytes({L::kRtsOff}))));
  EXPECT_TRUE(has(sb_seen(L::SET_BAUDRATE, bytes({0, 0, 0, 0xFF}))));
  EXPECT_TRUE(has(sb_seen(L::SET_BAUDRATE, bytes({0, 0, 4, 0xB0}))));
  EXPECT_TRUE(has(sb_seen(L::SET_DATASIZE, bytes({8}))));
  EXPECT_TRUE(has(sb_seen(L::SET_PARITY, bytes({1}))));
  EXPECT_TRUE(has(sb_seen(L::SET_STOPSIZE, bytes({2}))));
  EXPECT_TRUE(has(sb_seen(L::SET_STOPSIZE, bytes({1}))));
  EXPECT_TRUE(has(sb_seen(L::SET_DATASIZE, bytes({7}))) && has(sb_seen(L::SET_DATASIZE, bytes({5}))));
  EXPECT_TRUE(has(sb_seen(L::SET_PARITY, bytes({3}))) && has(sb_seen(L::SET_PARITY, bytes({2}))));
  EXPECT_TRUE(has(sb_seen(L::SET_PARITY, bytes({4}))) && has(sb_seen(L::SET_PARITY, bytes({5}))));
  EXPECT_TRUE(has(sb_seen(L::SET_STOPSIZE, bytes({3}))));
  ASSERT_GE(server.seen.size(), 2u);
  EXPECT_EQ(server.seen[server.seen.size() - 2], "DATA " + bytes({0xFF}));
  EXPECT_EQ(server.seen.back(), "DATA g");
}

TEST(Rfc2217Protocol, ARefusalWhileRunningIsGivenAtCloseNotOverTheScreen) {
  ScriptedServer server(bytes({L::IAC, L::DO, L::kComPort}),
                        [](uint8_t cmd, const std::string& v) { return sb(uint8_t(cmd + L::kServerReply), v); });
  std::vector<std::string> reports;
  Rfc2217Line line("127.0.0.1", std::to_string(server.port), 1, [&](const std::string& r) { reports.push_back(r); });
  std::string error;
  ASSERT_TRUE(line.open(0, &error)) << error;
  ASSERT_TRUE(line.settings_travel());
  pump(line, [] { return false; }, 60);  // the program has waited: the screen is taken
  server.withdraw = true;
  EXPECT_TRUE(pump(line, [&] { return !line.settings_travel(); }));
  EXPECT_TRUE(reports.empty());
  line.close();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("refuses the telnet COM-PORT-OPTION"), std::string::npos) << reports[0];
  server.join();
  EXPECT_NE(std::find(server.seen.begin(), server.seen.end(), "WONT 44"), server.seen.end());
}

}  // namespace
