/*
 * Connects the machine's TCP line to a real listening socket on loopback and passes bytes through
 * both, all in one thread. The test wires the line to the server's address, and the first UART
 * access makes it connect. The kernel completes that connection from the listen backlog, so
 * accept_client can come afterwards. From then on send and receive work the machine's end, read
 * and write the server's.
 */
#include "host/tcp_line.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "line_fixture.h"
#include "tests/support/loopback.h"

namespace {

using linetest::ms;
using linetest::Pty;

// A serial server on loopback, one client at a time.
struct Server {
  int listener = -1, client = -1;
  uint16_t port = 0;

  // Port 0 lets the kernel choose, and port takes the number it gave. A restarted server asks for
  // its old number, which needs reuse_address because the closed connection can still occupy it in
  // TIME_WAIT.
  explicit Server(uint16_t want = 0) {
    listener = support::listen_loopback({.port = want, .backlog = 4, .reuse_address = true}, &port);
  }
  ~Server() { stop(); }
  // Can be called again: the descriptors become -1, so the destructor closes nothing after an
  // explicit stop.
  void stop() {
    if (client >= 0) ::close(client);
    if (listener >= 0) ::close(listener);
    client = listener = -1;
  }
  bool accept_client(int timeout_ms = 3000) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return client >= 0;
  }
  std::string wiring() const { return "tcp:127.0.0.1:" + std::to_string(port); }
  std::string read(size_t n) const { return Pty::read_fd(client, n, 2000); }
  // Without MSG_NOSIGNAL, a write to a client that has gone would end the test process with
  // SIGPIPE.
  void write(const std::string& s) const { (void)!::send(client, s.data(), s.size(), MSG_NOSIGNAL); }
};

struct TcpTest : ::testing::Test, linetest::RealMachine {};

TEST_F(TcpTest, BytesCrossBothWaysThroughASerialServer) {
  Server server;
  ASSERT_GE(server.listener, 0);
  wire(server.wiring());
  support::open_1200_8n2();  // the first access connects
  ASSERT_TRUE(server.accept_client());
  // The length is given because the text starts with a NUL, which would otherwise end it. XON,
  // XOFF, CR and LF are here because a terminal layer could swallow or change them.
  const std::string bytes("\x00\x11\x13\r\n\xff g", 8);
  send(bytes);
  EXPECT_EQ(server.read(bytes.size()), bytes);
  server.write(bytes);
  EXPECT_EQ(receive(bytes.size()), bytes);
}

TEST_F(TcpTest, ServerRestartIsFollowedByAReconnect) {
  Server server;
  ASSERT_GE(server.listener, 0);
  uint16_t port = server.port;
  wire(server.wiring());
  support::open_1200_8n2();
  ASSERT_TRUE(server.accept_client());
  send("1");
  EXPECT_EQ(server.read(1), "1");

  server.stop();
  ASSERT_TRUE(run_until([&] { return !line()->is_up(); }, ms(2000)));
  // Down for a while: attempts are refused, two a second.
  EXPECT_FALSE(run_until([&] { return line()->is_up(); }, ms(1500)));
  send("x");  // silent: goes nowhere

  Server again(port);
  ASSERT_GE(again.listener, 0);
  int64_t back = clock.now();
  ASSERT_TRUE(run_until([&] { return line()->is_up(); }, ms(2500)));
  // With attempts half a second apart, the next one falls well within 1200 ms of the server's
  // return.
  EXPECT_LE(clock.now() - back, ms(1200));
  ASSERT_TRUE(again.accept_client());
  send("2");
  // This would read x if the line had kept the byte sent while it was down.
  EXPECT_EQ(again.read(1), "2");
  again.write("3");
  EXPECT_EQ(receive(1), "3");
}

TEST_F(TcpTest, NoServerAtStartEndsTheProgramWithTheReason) {
  uint16_t port;
  {
    // Lives just long enough to learn a port number; once it is destroyed, a connection there is
    // refused.
    Server gone;
    port = gone.port;
  }
  wire("tcp:127.0.0.1:" + std::to_string(port));
  testing::internal::CaptureStderr();
  int status = -1;
  // The failed connection surfaces as a ProgramExit thrown out of the register read. If nothing is
  // thrown, status stays -1 and the check below fails.
  try {
    in(3);
  } catch (const pc::ProgramExit& e) {
    status = e.status;
  }
  std::string msg = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(msg.find("COM1: cannot connect to the serial server 127.0.0.1:" + std::to_string(port) +
                     ": Connection refused"),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find("set TAVMON_COM1"), std::string::npos) << msg;
}

}  // namespace
