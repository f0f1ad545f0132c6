#include "host/uucp_lock.h"

#include "host/serial_line.h"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

// The pid a lock file names: ASCII (any leading blanks), or the old
// binary form of four bytes. 0 when it names none.
long read_pid(const std::string& file, bool* exists) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  *exists = fd >= 0 || errno != ENOENT;
  if (fd < 0) return 0;
  char buf[32] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  // Four bytes that are not all blanks and digits are the binary form
  // (its high byte is 0 for any pid Linux gives), whatever bytes the low
  // three are, a newline among them.
  const auto ascii = [](char c) { return (c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '\n'; };
  if (n == 4 && !std::all_of(buf, buf + 4, ascii)) {
    int32_t bin;
    std::memcpy(&bin, buf, 4);
    return bin > 0 ? bin : 0;
  }
  char* end;
  long pid = std::strtol(buf, &end, 10);
  return end != buf && pid > 0 && pid <= INT_MAX ? pid : 0;
}

bool alive(long pid) { return kill(pid_t(pid), 0) == 0 || errno == EPERM; }

// Writes our lock as `file` in one step: a whole file or none, so that a
// reader never takes a half-written lock for a stale one.
int create_lock(const std::string& dir, const std::string& file) {
  char text[16];
  int len = std::snprintf(text, sizeof text, "%10ld\n", long(getpid()));
  std::string tmp = dir + "/LTMP." + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == EEXIST) {  // our own leftover from a crash
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  if (fd < 0) return errno;
  bool written = ::write(fd, text, size_t(len)) == len;
  fchmod(fd, 0644);  // readable by everyone, whatever the umask
  ::close(fd);
  int err = 0;
  if (!written) {
    err = EIO;
  } else if (::link(tmp.c_str(), file.c_str()) != 0) {
    err = errno;
  }
  ::unlink(tmp.c_str());
  return err;
}

}  // namespace

std::vector<std::string> UucpLock::folders() {
  std::vector<std::string> candidates;
  const char* env = std::getenv("TAVMON_LOCK_DIR");
  if (env && *env)
    candidates.push_back(env);
  else
    candidates = {"/run/lock", "/var/lock"};
  std::vector<std::string> out;
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (const std::string& c : candidates) {
    struct stat st;
    if (stat(c.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    bool dup = false;
    for (auto& s : seen) dup = dup || s == id;
    if (dup) continue;
    seen.push_back(id);
    out.push_back(c);
  }
  return out;
}

std::string UucpLock::lock_name(const std::string& device) {
  std::string name = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

std::string UucpLock::describe_process(long pid) {
  std::string name;
  if (FILE* c = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, c)) name = buf;
    std::fclose(c);
    if (!name.empty() && name.back() == '\n') name.pop_back();
  }
  return (name.empty() ? "" : name + ", ") + "pid " + std::to_string(pid);
}

bool UucpLock::acquire(const std::string& device, long* holder, std::string* file) {
  std::vector<std::string> names{lock_name(device)};
  if (char* real = realpath(device.c_str(), nullptr)) {
    std::string r = lock_name(real);
    std::free(real);
    if (r != names[0]) names.push_back(r);
  }
  return acquire_names(names, holder, file);
}

bool UucpLock::acquire_name(const std::string& name, long* holder, std::string* file) {
  return acquire_names({name}, holder, file);
}

bool UucpLock::acquire_names(const std::vector<std::string>& names, long* holder, std::string* file) {
  release();
  const std::vector<std::string> dirs = folders();
  const long self = getpid();

  // Honour every lock there is; clear the stale ones.
  auto check = [&](const std::string& f) {
    bool exists;
    long pid = read_pid(f, &exists);
    if (!exists) return true;
    if (pid > 0 && pid != self && alive(pid)) {
      *holder = pid;
      *file = f;
      return false;
    }
    ::unlink(f.c_str());  // its process is gone (or it names none)
    return true;
  };
  for (const std::string& d : dirs)
    for (const std::string& n : names)
      if (!check(d + "/LCK.." + n)) return false;

  // Ours, under the device's own name, in the first folder that takes it.
  for (const std::string& d : dirs) {
    const std::string f = d + "/LCK.." + names.back();
    for (int attempt = 0; attempt < 3; ++attempt) {
      int err = create_lock(d, f);
      if (err == 0) {
        path_ = f;
        return true;
      }
      if (err != EEXIST) break;       // not writable here: try the next folder
      if (!check(f)) return false;    // another program was quicker
    }
  }
  return true;  // no folder we may write: the port is used without a lock
}

void UucpLock::release() {
  if (path_.empty()) return;
  bool exists;
  if (read_pid(path_, &exists) == getpid()) ::unlink(path_.c_str());
  path_.clear();
}

namespace {

std::string in_use_message(int com, const std::string& what, long pid, const std::string& file) {
  return line_message(com, what + " is in use by another program (" + UucpLock::describe_process(pid) +
                               "), which holds the lock file " + file + ". Close the other program, then start again.");
}

class LockedLine final : public pc::SerialLine, private pc::SerialLine::Receiver {
 public:
  LockedLine(std::unique_ptr<pc::SerialLine> tty, std::string device, int com)
      : tty_(std::move(tty)), device_(std::move(device)), com_(com) {
    tty_->attach(this);
  }
  ~LockedLine() override { close(); }

  bool open(int64_t now, std::string* error) override {
    long pid = 0;
    std::string file;
    if (!lock(&pid, &file)) {
      *error = in_use_message(com_, device_, pid, file);
      return false;
    }
    if (tty_->open(now, error)) return true;
    close();
    return false;
  }
  void close() override {
    tty_->close();
    unlock();
  }
  void set_format(const pc::LineFormat& f) override {
    tty_->set_format(f);
    unlock_if_dropped();
  }
  void set_modem(bool dtr, bool rts) override { tty_->set_modem(dtr, rts); }
  uint8_t modem_inputs() override { return tty_->modem_inputs(); }
  void send(uint8_t byte, int64_t now, int64_t done) override {
    tty_->send(byte, now, done);
    unlock_if_dropped();
  }
  int64_t next_deadline() override {
    const int64_t d = tty_->next_deadline();
    return tty_->is_up() ? d : std::max(d, locked_out_until_);
  }
  pollfd poll_request() override { return tty_->poll_request(); }
  void service(int64_t now, short revents) override {
    // A reopen is due: the lock first, under what the name means now.
    if (!tty_->is_up() && tty_->next_deadline() <= now) {
      if (now < locked_out_until_) return;
      long pid;
      std::string file;
      if (!lock(&pid, &file)) {
        locked_out_until_ = now + kLockedOutNs;  // someone else has it: ask again later
        return;
      }
    }
    tty_->service(now, revents);
    unlock_if_dropped();
  }
  bool is_up() const override { return tty_->is_up(); }
  std::string describe() const override { return tty_->describe(); }

 private:
  void line_received(const uint8_t* data, size_t n, int64_t at) override { deliver(data, n, at); }

  static constexpr int64_t kLockedOutNs = 1000000000;

  bool lock(long* pid, std::string* file) {
    if (!locked_ && !lock_.acquire(device_, pid, file)) return false;
    locked_ = true;
    return true;
  }
  void unlock() {
    lock_.release();
    locked_ = false;
  }
  // A device that went away is not ours to hold: its name may be given to
  // another device meanwhile (a pty's number always is), and the link we
  // were given may point elsewhere when it comes back.
  void unlock_if_dropped() {
    if (locked_ && !tty_->is_up()) unlock();
  }

  std::unique_ptr<pc::SerialLine> tty_;
  std::string device_;
  int com_;
  UucpLock lock_;
  bool locked_ = false;
  int64_t locked_out_until_ = 0;
};

// The locks of a serial server's port, one per address its name gives.
class ServerLockedLine final : public pc::SerialLine, private pc::SerialLine::Receiver {
 public:
  ServerLockedLine(std::unique_ptr<pc::SerialLine> line, std::string host, std::string port, int com)
      : line_(std::move(line)), host_(std::move(host)), port_(std::move(port)), com_(com) {
    line_->attach(this);
  }
  ~ServerLockedLine() override { close(); }

  bool open(int64_t now, std::string* error) override {
    long pid = 0;
    std::string file;
    if (!lock(&pid, &file)) {
      *error = in_use_message(com_, line_->describe(), pid, file);
      return false;
    }
    if (line_->open(now, error)) return true;
    locks_.clear();
    return false;
  }
  void close() override {
    line_->close();
    locks_.clear();
  }
  void set_format(const pc::LineFormat& f) override { line_->set_format(f); }
  void set_modem(bool dtr, bool rts) override { line_->set_modem(dtr, rts); }
  uint8_t modem_inputs() override { return line_->modem_inputs(); }
  void send(uint8_t byte, int64_t now, int64_t done) override { line_->send(byte, now, done); }
  int64_t next_deadline() override { return line_->next_deadline(); }
  pollfd poll_request() override { return line_->poll_request(); }
  void service(int64_t now, short revents) override { line_->service(now, revents); }
  bool is_up() const override { return line_->is_up(); }
  std::string describe() const override { return line_->describe(); }

 private:
  void line_received(const uint8_t* data, size_t n, int64_t at) override { deliver(data, n, at); }

  // A name that does not resolve takes no lock: the line's open says why.
  bool lock(long* pid, std::string* file) {
    locks_.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host_.c_str(), port_.c_str(), &hints, &res) != 0) return true;
    std::vector<std::string> names;
    for (addrinfo* a = res; a; a = a->ai_next) {
      std::string n = server_lock_name(a->ai_addr, a->ai_addrlen);
      if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    freeaddrinfo(res);
    for (const std::string& n : names) {
      locks_.push_back(std::make_unique<UucpLock>());
      if (!locks_.back()->acquire_name(n, pid, file)) {
        locks_.clear();
        return false;
      }
    }
    return true;
  }

  std::unique_ptr<pc::SerialLine> line_;
  std::string host_, port_;
  int com_;
  std::vector<std::unique_ptr<UucpLock>> locks_;
};

}  // namespace

std::string server_lock_name(const sockaddr* addr, socklen_t len) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(addr, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "";
  const bool v6 = addr->sa_family == AF_INET6;
  return std::string("tcp_") + (v6 ? "[" : "") + host + (v6 ? "]" : "") + "_" + serv;
}

std::unique_ptr<pc::SerialLine> with_server_lock(std::unique_ptr<pc::SerialLine> line, const std::string& host,
                                             const std::string& port, int com) {
  return std::make_unique<ServerLockedLine>(std::move(line), host, port, com);
}

std::unique_ptr<pc::SerialLine> with_uucp_lock(std::unique_ptr<pc::SerialLine> tty, const std::string& device, int com) {
  return std::make_unique<LockedLine>(std::move(tty), device, com);
}

}  // namespace host
