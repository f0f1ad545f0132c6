#include "host/tty_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "host/clock.h"
#include "host/restore.h"

namespace host {

namespace {

struct Speed {
  uint32_t rate;
  speed_t code;
};
constexpr Speed kSpeeds[] = {
    {50, B50},       {75, B75},       {110, B110},     {134, B134},     {150, B150},
    {200, B200},     {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200},
};

template <class F>
int no_eintr(F f) {
  int r;
  do r = f();
  while (r < 0 && errno == EINTR);
  return r;
}

std::string process_name(long pid) {
  std::string name;
  if (FILE* c = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, c)) name = buf;
    std::fclose(c);
    if (!name.empty() && name.back() == '\n') name.pop_back();
  }
  return (name.empty() ? "" : name + ", ") + "pid " + std::to_string(pid);
}

// The process holding a flock on the device, from /proc/locks.
long lock_holder(const struct stat& dev) {
  FILE* f = std::fopen("/proc/locks", "r");
  if (!f) return 0;
  char line[256];
  long found = 0;
  while (!found && std::fgets(line, sizeof line, f)) {
    char kind[16], mode[16], rw[16];
    long pid;
    unsigned maj, min;
    unsigned long ino;
    if (std::strstr(line, "->")) continue;  // a waiter, not the holder
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %x:%x:%lu", kind, mode, rw, &pid, &maj, &min, &ino) == 7 &&
        std::strcmp(kind, "FLOCK") == 0 && makedev(maj, min) == dev.st_dev && ino == dev.st_ino &&
        pid != getpid())
      found = pid;
  }
  std::fclose(f);
  return found;
}

// Some other process with the device open.
long open_holder(const struct stat& dev) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  long found = 0;
  pid_t self = getpid();
  while (!found) {
    dirent* e = readdir(proc);
    if (!e) break;
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0 || pid == self) continue;
    std::string fddir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fddir.c_str());
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      struct stat st;
      if (f->d_name[0] != '.' && stat((fddir + "/" + f->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
          st.st_rdev == dev.st_rdev) {
        found = pid;
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

// Who has the device: "minicom, pid 1234", or "" when we cannot tell.
std::string find_holder(const std::string& path) {
  struct stat dev;
  if (stat(path.c_str(), &dev) != 0 || !S_ISCHR(dev.st_mode)) return "";
  long pid = lock_holder(dev);
  if (!pid) pid = open_holder(dev);
  return pid ? process_name(pid) : "";
}

std::string read_text(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// The tty behind fd in the kernel's encoding (as /proc/PID/stat gives a
// controlling terminal); through /dev/tty or /dev/console, the real one.
bool tty_number(int fd, unsigned* dev) {
  if (ioctl(fd, TIOCGDEV, dev) == 0) return true;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
  *dev = (min & 0xFF) | (maj << 8) | ((min & ~0xFFu) << 12);
  return true;
}

// A process whose controlling terminal is `dev` (its session's leader if
// that one is among them), or 0. TIOCGSID answers only for the caller's
// own terminal, so other sessions are found here.
long ctty_user(unsigned dev) {
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  long found = 0;
  while (dirent* e = readdir(proc)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    std::string stat = read_text(std::string("/proc/") + e->d_name + "/stat");
    size_t paren = stat.rfind(')');  // the command name may hold anything
    if (paren == std::string::npos) continue;
    char state;
    long ppid, pgrp, session;
    unsigned long tty;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %ld %ld %ld %lu", &state, &ppid, &pgrp, &session, &tty) != 5 ||
        tty != dev)
      continue;
    if (!found || pid == session) found = pid;
    if (pid == session) break;
  }
  closedir(proc);
  return found;
}

// "ttyS0" for the device 4:64, from sysfs.
std::string tty_name(unsigned dev) {
  unsigned maj = (dev >> 8) & 0xFFF, min = (dev & 0xFF) | ((dev >> 12) & 0xFFF00);
  char link[256];
  std::string at = "/sys/dev/char/" + std::to_string(maj) + ":" + std::to_string(min);
  ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
  if (n <= 0) return "";
  std::string target(link, size_t(n));
  return target.substr(target.rfind('/') + 1);
}

// Named by a pty's own node (/dev/pts/N), not through a symlink.
bool names_numbered_pty(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
         major(st.st_rdev) < 136 + 8;
}

}  // namespace

TtyLine::TtyLine(std::string path, int com, Drain drain) : path_(std::move(path)), com_(com), drain_(drain) {}

TtyLine::~TtyLine() { close(); }

speed_t TtyLine::nearest_speed(uint32_t bps) {
  const Speed* best = &kSpeeds[0];
  double want = std::log(double(bps ? bps : 1));
  for (const Speed& s : kSpeeds)
    if (std::fabs(std::log(double(s.rate)) - want) < std::fabs(std::log(double(best->rate)) - want))
      best = &s;
  return best->code;
}

termios TtyLine::with_format(termios t, const pc::LineFormat& f) {
  t.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  static constexpr tcflag_t kSize[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSize[f.data_bits() - 5];
  if (f.lcr & pc::LineFormat::STB) t.c_cflag |= CSTOPB;
  if (f.parity()) {
    t.c_cflag |= PARENB;
    if (!(f.lcr & pc::LineFormat::EPS)) t.c_cflag |= PARODD;  // 8250: EPS clear = odd
    if (f.lcr & pc::LineFormat::SPS) t.c_cflag |= CMSPAR;
  }
  speed_t sp = nearest_speed(f.bit_rate());
  cfsetispeed(&t, sp);
  cfsetospeed(&t, sp);
  return t;
}

bool TtyLine::drained_within(int fd, int64_t limit_ns, Drain drain) {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<Wait>();
  // The helper's own descriptor: fd may be closed and its number reused
  // while a drain that never ends is still waiting.
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);  // signals stay with the program's thread
  bool started = true;
  try {
    std::thread([w, own, drain] {
      while (drain(own) != 0 && errno == EINTR) {
      }
      ::close(own);
      std::lock_guard<std::mutex> l(w->m);
      w->done = true;
      w->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    started = false;
    ::close(own);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) return false;
  std::unique_lock<std::mutex> l(w->m);
  return w->cv.wait_for(l, std::chrono::nanoseconds(limit_ns), [&] { return w->done; });
}

bool TtyLine::is_active_console(const std::string& name, const std::string& active) {
  if (name.empty()) return false;
  std::istringstream words(active);
  std::string c;
  // tty0 is whichever virtual console is in front: any of tty1-tty63.
  const bool virtual_console = name.size() > 3 && name.compare(0, 3, "tty") == 0 &&
                               name.find_first_not_of("0123456789", 3) == std::string::npos &&
                               std::atoi(name.c_str() + 3) >= 1 && std::atoi(name.c_str() + 3) <= 63;
  while (words >> c)
    if (c == name || (c == "tty0" && virtual_console)) return true;
  return false;
}

// ---------------------------------------------------------------- open and close

bool TtyLine::open(int64_t now, std::string* error) {
  last_now_ = now;
  closed_ = false;
  if (fd_ >= 0) return true;
  if (!open_device(error)) return false;
  opened_once_ = true;
  return true;
}

bool TtyLine::open_device(std::string* error, bool* open_failed) {
  int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (open_failed) *open_failed = fd < 0;
  if (fd < 0) {
    if (error) *error = open_error(errno);
    return false;
  }
  if (std::string why = refusal(fd); !why.empty()) {
    ::close(fd);
    if (error) *error = why;
    return false;
  }
  // Exclusive: flock keeps out programs that lock (and a second of us),
  // TIOCEXCL keeps out every later open() but root's.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    if (error) *error = in_use_error();
    return false;
  }
  termios found;
  if (no_eintr([&] { return tcgetattr(fd, &found); }) != 0) {
    int e = errno;
    ::close(fd);
    if (error) *error = open_error(e == EINVAL ? ENOTTY : e);
    return false;
  }
  ioctl(fd, TIOCEXCL);

  fd_ = fd;
  numbered_pty_ = names_numbered_pty(path_);
  original_ = found;
  current_ = found;
  saved_.fd = fd;
  saved_.tio = found;
  saved_.has_modem = ioctl(fd, TIOCMGET, &saved_.modem) == 0;
  emergency_slot_ = register_emergency(&TtyLine::emergency_restore, &saved_);

  next_ = found;
  cfmakeraw(&next_);
  next_.c_cflag |= CLOCAL | CREAD;
  next_.c_cflag &= ~tcflag_t(CRTSCTS);
  next_.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
  next_.c_cc[VMIN] = 1;
  next_.c_cc[VTIME] = 0;
  if (have_format_) next_ = with_format(next_, format_);  // a reopen: as the UART had it
  if (!apply()) {
    int e = errno;
    restore_and_close();
    if (error) *error = open_error(e);
    return false;
  }
  if (have_modem_) push_modem();
  // Bytes that reached the device before we had it belong to nobody: a
  // closed port's UART would have lost them, and the far end's replies
  // to another program must not be read as answers to ours.
  tcflush(fd, TCIFLUSH);
  return true;
}

int TtyLine::put_back(const Saved& s) {
  // Async-signal-safe: system calls on saved data.
  int err = 0;
  if (no_eintr([&] { return tcsetattr(s.fd, TCSANOW, &s.tio); }) != 0) err = errno;
  if (s.has_modem) {
    int on = s.modem & (TIOCM_DTR | TIOCM_RTS);
    int off = ~s.modem & (TIOCM_DTR | TIOCM_RTS);
    if (no_eintr([&] { return ioctl(s.fd, TIOCMBIS, &on); }) != 0 && !err) err = errno;
    if (no_eintr([&] { return ioctl(s.fd, TIOCMBIC, &off); }) != 0 && !err) err = errno;
  }
  // Unread input belongs to nobody; the next program on the device must
  // not take it for its own. Flushed last, with what came meanwhile.
  no_eintr([&] { return tcflush(s.fd, TCIFLUSH); });
  no_eintr([&] { return ioctl(s.fd, TIOCNXCL); });
  return err;
}

void TtyLine::emergency_restore(void* arg) {
  int e = errno;
  put_back(*static_cast<const Saved*>(arg));
  errno = e;
}

int TtyLine::restore_and_close() {
  if (fd_ < 0) return 0;
  int err = put_back(saved_);  // a vanished device refuses: nothing to put back then
  unregister_emergency(emergency_slot_);
  emergency_slot_ = -1;
  close_watched(fd_);
  fd_ = -1;
  saved_.fd = -1;
  return err;
}

void TtyLine::close() {
  if (fd_ >= 0) {
    // The last bytes leave at the program's speed before the device's own
    // settings come back, unless the device cannot send them (gone, or held
    // by flow control): then they are dropped, or the kernel's close would
    // wait for them in turn.
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    int64_t limit = std::min(kDrainMaxNs, kDrainNs + int64_t(queued) * format_.char_ns());
    if (!drained_within(fd_, limit, drain_)) no_eintr([&] { return tcflush(fd_, TCOFLUSH); });
    if (int err = restore_and_close()) {
      // The program's terminal is back by now (the ports close after it).
      std::string msg = line_message(com_, path_ + " could not be put back as it was found (" +
                                                std::strerror(err) + ").\n");
      std::fputs(msg.c_str(), stderr);
      std::fflush(stderr);
    }
  }
  closed_ = true;
  retry_at_ = pc::kNever;
}

void TtyLine::drop(int64_t now) {
  restore_and_close();
  // A pty's number is the next pty's once this one is gone: whoever opens
  // one next (a terminal window) must not be taken over.
  retry_at_ = numbered_pty_ ? pc::kNever : now + kQuickRetryNs;
}

bool TtyLine::apply() {
  if (no_eintr([&] { return tcsetattr(fd_, TCSANOW, &next_); }) != 0) return false;
  return no_eintr([&] { return tcgetattr(fd_, &current_); }) == 0;
}

// ---------------------------------------------------------------- settings

void TtyLine::set_format(const pc::LineFormat& f) {
  format_ = f;
  have_format_ = true;
  if (fd_ < 0) return;
  next_ = with_format(current_, f);
  if (!apply()) drop(last_now_);
}

void TtyLine::set_modem(bool dtr, bool rts) {
  dtr_ = dtr;
  rts_ = rts;
  have_modem_ = true;
  if (fd_ >= 0) push_modem();
}

void TtyLine::push_modem() {
  // A pty has no modem lines (ENOTTY or EINVAL): nothing to follow.
  int on = (dtr_ ? TIOCM_DTR : 0) | (rts_ ? TIOCM_RTS : 0);
  int off = (TIOCM_DTR | TIOCM_RTS) & ~on;
  if (on) ioctl(fd_, TIOCMBIS, &on);
  if (off) ioctl(fd_, TIOCMBIC, &off);
}

uint8_t TtyLine::modem_inputs() {
  int m = 0;
  if (fd_ < 0 || ioctl(fd_, TIOCMGET, &m) != 0) return 0;
  return uint8_t(((m & TIOCM_CTS) ? kCts : 0) | ((m & TIOCM_DSR) ? kDsr : 0) |
                 ((m & TIOCM_RNG) ? kRi : 0) | ((m & TIOCM_CAR) ? kDcd : 0));
}

// ---------------------------------------------------------------- data

void TtyLine::send(uint8_t byte, int64_t now, int64_t) {
  last_now_ = now;
  if (fd_ < 0) return;  // dropped: the byte goes nowhere
  ssize_t r;
  do r = ::write(fd_, &byte, 1);
  while (r < 0 && errno == EINTR);
  // A full output queue (nobody reading a pty) loses the byte, as a wire would.
  if (r < 0 && errno != EAGAIN) drop(now);
}

int64_t TtyLine::next_deadline() { return (fd_ < 0 && !closed_ && opened_once_) ? retry_at_ : pc::kNever; }

pollfd TtyLine::poll_request() { return pollfd{fd_, POLLIN, 0}; }

void TtyLine::service(int64_t now, short revents) {
  last_now_ = now;
  if (fd_ < 0) {
    if (closed_ || !opened_once_ || now < retry_at_) return;
    bool open_failed = false;
    if (open_device(nullptr, &open_failed))
      retry_at_ = pc::kNever;
    else
      retry_at_ = now + (open_failed ? kQuickRetryNs : kRetryNs);
    return;
  }
  if (!read_ready(fd_, revents)) drop(now);  // hang-up, read error, adapter gone
}

// ---------------------------------------------------------------- messages

std::string TtyLine::refusal(int fd) const {
  unsigned dev;
  if (!tty_number(fd, &dev)) return "";  // not a tty: the open says so
  std::string hint = wiring_hint(com_);
  std::string fix = ", not the controller's serial line" + (hint.empty() ? "" : "; " + hint) + ".";
  pid_t sid;
  if (ioctl(fd, TIOCGSID, &sid) == 0) return line_message(com_, path_ + " is the terminal this program runs in" + fix);
  if (long pid = ctty_user(dev))
    return line_message(com_, path_ + " is the terminal of a session (" + process_name(pid) + ")" + fix);
  std::string name = tty_name(dev);
  if (name == "console" || is_active_console(name, read_text("/sys/class/tty/console/active")))
    return line_message(com_, path_ + " is a system console" + fix);
  return "";
}

std::string TtyLine::open_error(int err) const {
  std::string hint = wiring_hint(com_);
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return line_message(com_, path_ + " does not exist. Check that the serial cable or USB adapter is "
                                        "plugged in" + (hint.empty() ? "" : ", or " + hint) + ".");
    case EACCES:
    case EPERM: {
      std::string grp = "dialout";
      struct stat st;
      if (stat(path_.c_str(), &st) == 0 && st.st_gid != 0)
        if (const struct group* g = getgrgid(st.st_gid)) grp = g->gr_name;
      return line_message(com_, "permission denied on " + path_ + ". Serial ports are for members of the " +
                                    grp + " group: run `sudo usermod -aG " + grp +
                                    " $USER`, then log out and in again.");
    }
    case EBUSY:
      return in_use_error();
    case ENOTTY:
      return line_message(com_, path_ + " is not a serial device" + (hint.empty() ? "" : "; " + hint) + ".");
    default:
      return line_message(com_, "cannot open " + path_ + ": " + std::strerror(err) +
                                    (hint.empty() ? "" : ". Check the device, or " + hint) + ".");
  }
}

std::string TtyLine::in_use_error() const {
  std::string holder = find_holder(path_);
  return line_message(com_, path_ + " is in use by another program" +
                                (holder.empty() ? "" : " (" + holder + ")") +
                                ". Close the other program, then start again.");
}

}  // namespace host
