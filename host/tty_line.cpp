#include "host/tty_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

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

}  // namespace

TtyLine::TtyLine(std::string path, int com) : path_(std::move(path)), com_(com) {}

TtyLine::~TtyLine() { close(); }

speed_t TtyLine::nearest_speed(uint32_t bps) {
  const Speed* best = &kSpeeds[0];
  double want = std::log(double(bps ? bps : 1));
  for (const Speed& s : kSpeeds)
    if (std::fabs(std::log(double(s.rate)) - want) < std::fabs(std::log(double(best->rate)) - want))
      best = &s;
  return best->code;
}

termios TtyLine::with_format(termios t, const LineFormat& f) {
  t.c_cflag &= ~tcflag_t(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR);
  static constexpr tcflag_t kSize[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSize[f.data_bits() - 5];
  if (f.lcr & 0x04) t.c_cflag |= CSTOPB;
  if (f.parity()) {
    t.c_cflag |= PARENB;
    if (!(f.lcr & 0x10)) t.c_cflag |= PARODD;  // 8250: EPS clear = odd
    if (f.lcr & 0x20) t.c_cflag |= CMSPAR;
  }
  speed_t sp = nearest_speed(f.bit_rate());
  cfsetispeed(&t, sp);
  cfsetospeed(&t, sp);
  return t;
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

bool TtyLine::open_device(std::string* error) {
  int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = open_error(errno);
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

void TtyLine::emergency_restore(void* arg) {
  // Async-signal-safe: two system calls on saved data.
  const Saved* s = static_cast<const Saved*>(arg);
  tcsetattr(s->fd, TCSANOW, &s->tio);
  if (s->has_modem) {
    int on = s->modem & (TIOCM_DTR | TIOCM_RTS);
    int off = ~s->modem & (TIOCM_DTR | TIOCM_RTS);
    ioctl(s->fd, TIOCMBIS, &on);
    ioctl(s->fd, TIOCMBIC, &off);
  }
}

void TtyLine::restore_and_close() {
  if (fd_ < 0) return;
  unregister_emergency(emergency_slot_);
  emergency_slot_ = -1;
  emergency_restore(&saved_);  // best effort: a vanished device refuses
  ::close(fd_);
  fd_ = -1;
  saved_.fd = -1;
}

void TtyLine::close() {
  restore_and_close();
  closed_ = true;
  retry_at_ = kNever;
}

void TtyLine::drop(int64_t now) {
  restore_and_close();
  retry_at_ = now + kRetryNs;
}

bool TtyLine::apply() {
  if (no_eintr([&] { return tcsetattr(fd_, TCSANOW, &next_); }) != 0) return false;
  return no_eintr([&] { return tcgetattr(fd_, &current_); }) == 0;
}

// ---------------------------------------------------------------- settings

void TtyLine::set_format(const LineFormat& f) {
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

int64_t TtyLine::next_deadline() { return (fd_ < 0 && !closed_ && opened_once_) ? retry_at_ : kNever; }

pollfd TtyLine::poll_request() { return pollfd{fd_, POLLIN, 0}; }

void TtyLine::service(int64_t now, short revents) {
  last_now_ = now;
  if (fd_ < 0) {
    if (closed_ || !opened_once_ || now < retry_at_) return;
    retry_at_ = now + kRetryNs;
    if (open_device(nullptr)) retry_at_ = kNever;
    return;
  }
  if (!read_ready(fd_, revents)) drop(now);  // hang-up, read error, adapter gone
}

// ---------------------------------------------------------------- messages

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
