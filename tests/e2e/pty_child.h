#pragma once
// A built program run on a pty of the test's own, in a session of its own:
// the test is the terminal (it reads what the program draws, types, or
// hangs up), and chooses what each standard stream is, the descriptor
// limit, and whether the pty is the session's controlling terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

// What a standard stream of the child is.
enum class Stream { kPty, kClosed, kDevNull, kPipe, kFile };

struct ChildSetup {
  std::vector<std::string> args;  // argv[1...]
  std::vector<std::string> env;   // NAME=VALUE, beside PATH, LANG and TERM; NAME alone: not set
  Stream in = Stream::kPty, out = Stream::kPty;  // stderr is always a pipe
  std::string file;                // for Stream::kFile
  rlim_t nofile = 0;               // 0: the limit is left as it is
  bool controlling = true;         // the pty is the session's controlling terminal
  const char* cwd = nullptr;
};

class PtyChild {
 public:
  PtyChild(const std::string& program, const ChildSetup& s) {
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    if (openpty(&master, &slave_, nullptr, nullptr, &ws) != 0) return;
    int err[2], out[2] = {-1, -1};
    if (pipe2(err, O_CLOEXEC) != 0) return;
    if (s.out == Stream::kPipe && pipe2(out, O_CLOEXEC) != 0) return;

    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "TERM=xterm-256color"};
    for (const std::string& e : s.env) {  // NAME=VALUE replaces, NAME alone removes
      const std::string name = e.substr(0, e.find('='));
      std::erase_if(env, [&](const std::string& x) { return x.compare(0, name.size() + 1, name + "=") == 0; });
      if (e.find('=') != std::string::npos) env.push_back(e);
    }
    std::vector<char*> envp, argv;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = s.args;
    std::string prog = program;
    argv.push_back(prog.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid = fork();
    if (pid == 0) {
      // Async-signal-safe calls only from here on.
      setsid();
      if (s.controlling) ioctl(slave_, TIOCSCTTY, 0);
      auto stream = [&](Stream k, int fd, int pipe_end) {
        int from = -1;
        switch (k) {
          case Stream::kPty: from = slave_; break;
          case Stream::kDevNull: from = open("/dev/null", O_RDWR); break;
          case Stream::kPipe: from = pipe_end; break;
          case Stream::kFile: from = open(s.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); break;
          case Stream::kClosed: close(fd); return;
        }
        dup2(from, fd);
      };
      dup2(err[1], 2);
      stream(s.in, 0, -1);
      stream(s.out, 1, out[1]);
      close_range(3, ~0u, 0);  // what the test process holds is no business of the program's
      if (s.nofile) {
        rlimit rl{s.nofile, s.nofile};
        setrlimit(RLIMIT_NOFILE, &rl);
      }
      if (s.cwd && chdir(s.cwd) != 0) _exit(126);
      execve(prog.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(slave_);
    slave_ = -1;
    close(err[1]);
    err_ = err[0];
    if (out[1] >= 0) close(out[1]);
    out_ = out[0];
    pidfd_ = int(syscall(SYS_pidfd_open, pid, 0));
  }
  ~PtyChild() {
    if (pid > 0 && status_ == -1) {
      kill(pid, SIGKILL);
      wait(5000);
    }
    for (int fd : {master, slave_, err_, out_, pidfd_})
      if (fd >= 0) close(fd);
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  // The terminal goes away: the master side is closed.
  void hang_up() {
    close(master);
    master = -1;
  }
  void type(const std::string& s) {
    if (master >= 0 && write(master, s.data(), s.size()) != ssize_t(s.size())) {
    }
  }
  // Reads what the program writes to the terminal until `needle` has come
  // or `ms` have passed.
  bool screen_has(const std::string& needle, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (screen.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(master, screen, int(left.count()))) return false;
    }
    return true;
  }
  // Waits up to `ms` for the end; the wait status, or -1. What the
  // terminal got meanwhile is kept in `screen`.
  int wait(int ms = 10000) {
    if (status_ != -1) return status_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool watch = master >= 0;
    for (;;) {
      int st = 0;
      if (waitpid(pid, &st, WNOHANG) == pid) return status_ = st;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      pollfd p[2] = {{pidfd_, POLLIN, 0}, {master, POLLIN, 0}};
      if (poll(p, watch ? 2 : 1, int(left.count())) > 0 && watch && p[1].revents)
        watch = read_some(master, screen, 0);  // false at the end of what the program wrote
    }
  }
  std::string err_text() { return drain(err_); }
  std::string out_text() { return drain(out_); }

  pid_t pid = -1;
  int master = -1;
  std::string screen;

 private:
  static bool read_some(int fd, std::string& into, int ms) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, size_t(n));
    return true;
  }
  // Everything a pipe holds once its writer has gone.
  static std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    return s;
  }
  int slave_ = -1, err_ = -1, out_ = -1, pidfd_ = -1;
  int status_ = -1;
};

}  // namespace e2e
