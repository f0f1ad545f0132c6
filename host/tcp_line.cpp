#include "host/tcp_line.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/clock.h"

namespace host {

bool TcpLine::parse_address(const std::string& text, std::string* host, std::string* port,
                            std::string* error) {
  size_t colon;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *error = "an IPv6 address goes as [ADDRESS]:PORT";
      return false;
    }
    *host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      *error = "it needs tcp:HOST:PORT";
      return false;
    }
    *host = text.substr(0, colon);
  }
  *port = text.substr(colon + 1);
  char* end = nullptr;
  long n = std::strtol(port->c_str(), &end, 10);
  if (port->empty() || *end || n < 1 || n > 65535) {
    *error = "the port must be a number from 1 to 65535";
    return false;
  }
  return true;
}

TcpLine::TcpLine(std::string host, std::string port, int com, std::string scheme)
    : host_(std::move(host)), port_(std::move(port)), com_(com), scheme_(std::move(scheme)) {}

TcpLine::~TcpLine() { close(); }

bool TcpLine::open(int64_t now, std::string* error) {
  if (state_ != State::Closed) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int g = getaddrinfo(host_.c_str(), port_.c_str(), &hints, &res);
  if (g != 0) {
    *error = line_message(com_, "cannot find the serial server " + host_ + ": " + gai_strerror(g) + ".");
    return false;
  }
  // Resolved once: a reconnect must not block on the name service.
  addrs_.clear();
  for (addrinfo* a = res; a; a = a->ai_next) {
    Address ad{};
    std::memcpy(&ad.addr, a->ai_addr, a->ai_addrlen);
    ad.len = a->ai_addrlen;
    addrs_.push_back(ad);
  }
  freeaddrinfo(res);

  int err = ECONNREFUSED;
  for (next_addr_ = 0; next_addr_ < addrs_.size(); ++next_addr_) {
    if (!start_connect(now, &err)) continue;
    if (state_ == State::Connecting) {
      // At start the program waits for the answer: it must know it has a line.
      pollfd p{fd_, POLLOUT, 0};
      int r;
      do r = poll(&p, 1, int(kConnectTimeoutNs / 1000000));
      while (r < 0 && errno == EINTR);
      socklen_t len = sizeof err;
      if (r == 0) {
        err = ETIMEDOUT;
      } else if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
      if (err == 0) connected();
    }
    if (state_ == State::Up) return true;
    close_socket();
  }
  state_ = State::Closed;
  std::string hint = wiring_hint(com_);
  std::string example = scheme_ == "tcp" ? "tavsim --tcp " + host_ + ":" + port_
                                         : "ser2net with a telnet(rfc2217) accepter on that port";
  *error = line_message(com_, "cannot connect to the serial server " + host_ + ":" + port_ + ": " +
                                  std::strerror(err) + ". Start it (for example " + example + ")" +
                                  (hint.empty() ? "" : ", or " + hint) + ".");
  return false;
}

bool TcpLine::start_connect(int64_t now, int* err) {
  const Address& a = addrs_[next_addr_ % addrs_.size()];
  attempt_at_ = now;
  fd_ = socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *err = errno;
    state_ = State::Down;
    return false;
  }
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) {
    connected();
    return true;
  }
  if (errno == EINPROGRESS) {
    state_ = State::Connecting;
    return true;
  }
  *err = errno;
  close_socket();
  state_ = State::Down;
  return false;
}

void TcpLine::connected() {
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // one byte, one segment
  state_ = State::Up;
  retry_at_ = pc::kNever;
  if (on_connected_) on_connected_();
}

void TcpLine::close_socket() {
  if (fd_ >= 0) close_watched(fd_);
  fd_ = -1;
}

void TcpLine::drop(int64_t now) {
  close_socket();
  state_ = State::Down;
  retry_at_ = std::max(now, attempt_at_ + kRetryNs);
}

void TcpLine::close() {
  close_socket();
  state_ = State::Closed;
  retry_at_ = pc::kNever;
}

uint8_t TcpLine::modem_inputs() {
  // A raw TCP stream carries no modem lines; a connection stands for a
  // cable with something at the far end.
  return state_ == State::Up ? uint8_t(kCts | kDsr | kDcd) : 0;
}

void TcpLine::send(uint8_t byte, int64_t now, int64_t) {
  if (state_ != State::Up) return;  // down: the byte goes nowhere
  ssize_t r;
  do r = ::send(fd_, &byte, 1, MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  if (r < 0 && errno != EAGAIN) drop(now);
}

void TcpLine::send_bytes(const uint8_t* data, size_t n, int64_t now) {
  if (state_ != State::Up || n == 0) return;
  ssize_t r;
  do r = ::send(fd_, data, n, MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  if (r < 0 && errno == EAGAIN) return;  // nothing went: lost, as on a wire
  if (r != ssize_t(n)) drop(now);
}

int64_t TcpLine::next_deadline() {
  if (state_ == State::Down) return retry_at_;
  if (state_ == State::Connecting) return attempt_at_ + kConnectTimeoutNs;
  return pc::kNever;
}

pollfd TcpLine::poll_request() {
  if (state_ == State::Up) return pollfd{fd_, POLLIN, 0};
  if (state_ == State::Connecting) return pollfd{fd_, POLLOUT, 0};
  return pollfd{-1, 0, 0};
}

void TcpLine::service(int64_t now, short revents) {
  switch (state_) {
    case State::Closed:
      return;
    case State::Down: {
      if (now < retry_at_) return;
      retry_at_ = now + kRetryNs;
      next_addr_ = (next_addr_ + 1) % addrs_.size();
      int err;
      start_connect(now, &err);
      return;
    }
    case State::Connecting: {
      if (revents & (POLLOUT | POLLERR | POLLHUP)) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0) {
          connected();
        } else {
          close_socket();
          state_ = State::Down;
          retry_at_ = attempt_at_ + kRetryNs;
        }
      } else if (now >= attempt_at_ + kConnectTimeoutNs) {
        close_socket();  // no answer: the next attempt starts now
        state_ = State::Down;
        retry_at_ = now;
      }
      return;
    }
    case State::Up: {
      if (!read_ready(fd_, revents)) drop(now);  // the server closed or the connection broke
      return;
    }
  }
}

}  // namespace host
