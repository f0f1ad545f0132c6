#pragma once
// An 80 x 25 pty standing in for the user's terminal: the program under
// measure writes to `slave`; a thread reads the master, as a terminal
// emulator would, and counts the bytes.
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "host/terminal.h"

namespace bench {

// The terminal's options for a screen on a pty's slave end.
inline host::TerminalOptions pty_terminal(int slave, const char* type = "xterm-256color") {
  host::TerminalOptions o;
  o.in_fd = o.out_fd = slave;
  o.term = type;
  return o;
}

class ScreenPty {
 public:
  // False (after a message) when no pty could be had.
  bool open() {
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
      std::perror("openpty");
      return false;
    }
    reader_ = std::thread([this] {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(master, buf, sizeof buf)) > 0) bytes += n;
    });
    return true;
  }
  ~ScreenPty() {
    if (slave >= 0) ::close(slave);  // the reader sees the end of the screen
    if (reader_.joinable()) reader_.join();
    if (master >= 0) ::close(master);
  }

  int master = -1, slave = -1;
  std::atomic<long> bytes{0};

 private:
  std::thread reader_;
};

}  // namespace bench
