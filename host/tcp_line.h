#pragma once
// Raw bytes to a TCP serial server (ser2net in raw mode, tavsim --tcp).
// Connected at open; after a drop it reconnects by itself, one attempt each
// half second, without blocking. The server owns the real port's settings, so
// the UART's format and modem lines do not travel.
#include <sys/socket.h>

#include <functional>
#include <vector>

#include "host/serial_line.h"

namespace host {

class TcpLine final : public DescriptorLine {
 public:
  // Between attempts: a server back is reached within half a second.
  static constexpr int64_t kRetryNs = 500000000;
  static constexpr int64_t kConnectTimeoutNs = 3000000000; // one attempt

  // "HOST:PORT" or "[V6ADDR]:PORT".
  static bool parse_address(const std::string& text, std::string* host, std::string* port,
                            std::string* error);

  // `scheme` names the wiring in messages ("tcp", or "rfc2217" for a
  // telnet line built on this one).
  TcpLine(std::string host, std::string port, int com, std::string scheme = "tcp");
  ~TcpLine() override;
  TcpLine(const TcpLine&) = delete;
  TcpLine& operator=(const TcpLine&) = delete;

  bool open(int64_t now, std::string* error) override;
  void close() override;
  uint8_t modem_inputs() override;
  void send(uint8_t byte, int64_t now, int64_t done) override;
  int64_t next_deadline() override;
  pollfd poll_request() override;
  void service(int64_t now, short revents) override;
  bool is_up() const override { return state_ == State::Up; }
  std::string describe() const override {
    bool v6 = host_.find(':') != std::string::npos;
    return scheme_ + ":" + (v6 ? "[" + host_ + "]" : host_) + ":" + port_;
  }
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }

  // Called each time a connection is made (at open and at every reconnect),
  // before any byte of it is read.
  void on_connected(std::function<void()> f) { on_connected_ = std::move(f); }
  // Several bytes that must go together (a telnet command): all of them,
  // or none and the connection is dropped, so a peer never sees half.
  void send_bytes(const uint8_t* data, size_t n, int64_t now);

 private:
  enum class State { Closed, Down, Connecting, Up };
  struct Address {
    sockaddr_storage addr;
    socklen_t len;
  };

  bool start_connect(int64_t now, int* err);
  void connected();
  void drop(int64_t now);
  void close_socket();

  std::string host_, port_;
  int com_;
  std::string scheme_;
  std::function<void()> on_connected_;
  std::vector<Address> addrs_;
  size_t next_addr_ = 0;
  State state_ = State::Closed;
  int fd_ = -1;
  int64_t attempt_at_ = 0;  // when the current or last attempt started
  int64_t retry_at_ = pc::kNever;
};

}  // namespace host
