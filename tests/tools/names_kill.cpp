// Kills the real tavmon with SIGKILL while it saves its load names, again
// and again, and checks after every kill that MGMTLABL.DAT is whole: 510
// bytes, and either the file as it was before the round or one of the
// files the round's saves wrote. Prints the tally; exit status 0 when no
// file was ever torn.
//
//   tool_names_kill [--rounds N] [--seed S] [--tavmon PATH] [--dir PATH]
//
// Each round starts tavmon (TAVMON_COM1=sim) on a pty of its own in one
// folder, presses L, types a new name for load 1 and ESC, over and over,
// and kills it: in half the rounds at a random time from its start, in the
// others at a random write event of a save (seen with inotify), after a
// random pause of up to half a millisecond, so that kills also fall inside
// the save's few system calls. A temporary file left behind shows a kill
// that came during a save.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char kFile[] = "MGMTLABL.DAT";

// The 510 bytes with `name` at the start of load 1's name, as the editor
// leaves them after typing it over the default underscores.
std::string image(const std::string& name) {
  std::string s;
  for (int i = 1; i <= 15; ++i) {
    char num[12];
    std::snprintf(num, sizeof num, "%2d", i);
    std::string n = i == 1 ? name : "";
    s += std::string(num) + "   " + n + std::string(28 - n.size(), '_') + '\0';
  }
  return s;
}

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Four letters, different for every save of the whole run.
std::string name_for(long n) {
  std::string s(4, 'A');
  for (int i = 3; i >= 0; --i, n /= 26) s[size_t(i)] = char('A' + n % 26);
  return s;
}

std::set<std::string> temp_files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename();
    if (n != kFile) out.insert(n);
  }
  return out;
}

struct Tally {
  int rounds = 0;
  int timed = 0, timed_in_save = 0;
  int evented = 0, evented_in_save = 0;
  int old_file = 0, new_file = 0, missing = 0, torn = 0, not_started = 0;
};

// One tavmon on a pty, its output drained as a terminal would.
class Run {
 public:
  bool start(const std::string& tavmon, const fs::path& dir) {
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) {
      std::perror("openpty");
      return false;
    }
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      // Below this tool on the same processor: a write event wakes the
      // tool at once, and the kill comes before tavmon's next step.
      (void)!nice(19);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      if (slave > 2) close(slave);
      close(master_);
      if (chdir(dir.c_str()) != 0) _exit(126);
      setenv("TAVMON_COM1", "sim", 1);
      setenv("TERM", "xterm", 1);
      execl(tavmon.c_str(), tavmon.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(slave);
    reader_ = std::thread([this] {
      char buf[8192];
      std::string tail;
      for (;;) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        if (!live_) {
          tail.append(buf, size_t(n));
          if (tail.find("REAL TIME") != std::string::npos) {
            std::lock_guard<std::mutex> l(m_);
            live_ = true;
            cv_.notify_all();
          }
          if (tail.size() > 64) tail.erase(0, tail.size() - 64);
        }
      }
      std::lock_guard<std::mutex> l(m_);
      ended_ = true;
      cv_.notify_all();
    });
    return true;
  }
  bool wait_live(std::chrono::milliseconds ms) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, ms, [this] { return live_ || ended_; }) && live_;
  }
  void keys(const std::string& k) { (void)!::write(master_, k.data(), k.size()); }
  void kill9() { ::kill(pid_, SIGKILL); }
  // Reaps it; true when SIGKILL ended it.
  bool reap() {
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    close(master_);  // the reader ends with it
    master_ = -1;
    if (reader_.joinable()) reader_.join();
    return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
  }
  ~Run() {
    if (pid_ > 0) {
      kill9();
      reap();
    }
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  bool live_ = false, ended_ = false;
};

// Presses L, a name, ESC, over and over, one edit at a time so that the
// keyboard buffer never overflows; `names` gets each name before its ESC.
class Typist {
 public:
  Typist(Run& run, long& counter, std::vector<std::string>& names) {
    thread_ = std::thread([&run, &counter, &names, this] {
      std::unique_lock<std::mutex> l(m_);
      while (!stop_) {
        const std::string name = name_for(counter++);
        names.push_back(name);
        run.keys("L" + name + "\x1b");
        // The editor takes a key per status poll (about 75 ms), and an ESC
        // needs a moment of quiet after it to be ESC and not Alt.
        cv_.wait_for(l, 600ms, [this] { return stop_; });
      }
    });
  }
  void stop() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ~Typist() { stop(); }

 private:
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
};

std::string own_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return fs::path(buf).parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  unsigned seed = unsigned(std::random_device{}());
  std::string tavmon = own_dir() + "/../mains/tavmon";
  std::string base;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--seed") seed = unsigned(std::strtoul(argv[i + 1], nullptr, 10));
    else if (a == "--tavmon") tavmon = argv[i + 1];
    else if (a == "--dir") base = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--seed S] [--tavmon PATH] [--dir PATH]\n", argv[0]);
      return 2;
    }
  }
  if (access(tavmon.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s: not found (--tavmon)\n", tavmon.c_str());
    return 2;
  }
  char tmpl[PATH_MAX];
  std::snprintf(tmpl, sizeof tmpl, "%s/tavkill-XXXXXX", base.empty() ? "/tmp" : base.c_str());
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path dir = tmpl;
  signal(SIGPIPE, SIG_IGN);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);  // inherited by tavmon
  // Where allowed, this tool runs before tavmon whenever it is woken.
  sched_param fifo{};
  fifo.sched_priority = 1;
  const bool realtime = sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &fifo) == 0;
  std::mt19937 rng(seed);
  std::printf("names kill test: %d rounds, seed %u, folder %s%s\n", rounds, seed, dir.c_str(),
              realtime ? ", real-time priority" : "");

  int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ino < 0 || inotify_add_watch(ino, dir.c_str(),
                                   IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                       IN_MOVED_TO | IN_DELETE) < 0) {
    std::perror("inotify");
    return 2;
  }

  Tally t;
  long counter = 0;
  std::string old_image;  // the file before the round ("" when there is none)
  for (int r = 0; r < rounds; ++r) {
    ++t.rounds;
    const std::set<std::string> temps_before = temp_files(dir);
    std::vector<std::string> names;
    const bool by_event = r % 2 == 1;
    {
      Run run;
      if (!run.start(tavmon, dir)) return 2;
      const auto started = Clock::now();
      if (!run.wait_live(10s)) {
        ++t.not_started;
        std::fprintf(stderr, "round %d: tavmon showed no screen\n", r);
        continue;
      }
      // Events of this round only.
      char ev[4096];
      while (read(ino, ev, sizeof ev) > 0) {
      }
      Typist typist(run, counter, names);
      if (!by_event) {
        ++t.timed;
        std::uniform_int_distribution<int> at(0, 3000);
        std::this_thread::sleep_until(started + std::chrono::milliseconds(at(rng)));
      } else {
        ++t.evented;
        // Some event of the first two saves: a save is six of them
        // (create, mode, write, close, and the rename's two).
        std::uniform_int_distribution<int> which(1, 12), pause_us(0, 500);
        const int k = which(rng);
        int seen = 0;
        pollfd p{ino, POLLIN, 0};
        while (seen < k && poll(&p, 1, 5000) > 0) {
          ssize_t n = read(ino, ev, sizeof ev);
          for (ssize_t off = 0; off < n;) {
            auto* e = reinterpret_cast<inotify_event*>(ev + off);
            ++seen;
            off += ssize_t(sizeof(inotify_event) + e->len);
          }
        }
        // Half of them at once, before tavmon's next step.
        if (rng() % 2) {
          const timespec ts{0, long(pause_us(rng)) * 1000};
          nanosleep(&ts, nullptr);
        }
      }
      run.kill9();
      typist.stop();
      if (!run.reap()) std::fprintf(stderr, "round %d: tavmon had ended before the kill\n", r);
    }

    const std::set<std::string> temps = temp_files(dir);
    bool in_save = false;
    for (const std::string& n : temps) in_save |= temps_before.count(n) == 0;
    if (in_save) ++(by_event ? t.evented_in_save : t.timed_in_save);

    if (!fs::exists(dir / kFile)) {
      // Killed before the first run's file was made; nothing to lose yet.
      if (old_image.empty()) {
        ++t.missing;
        continue;
      }
      ++t.torn;
      std::printf("round %d: MGMTLABL.DAT is gone\n", r);
      continue;
    }
    const std::string now = read_all(dir / kFile);
    bool ok = false;
    if (now == (old_image.empty() ? image("") : old_image)) {
      ++t.old_file;
      ok = true;
    } else {
      for (const std::string& n : names)
        if (now == image(n)) ok = true;
      if (ok) ++t.new_file;
    }
    if (!ok) {
      ++t.torn;
      std::printf("round %d: MGMTLABL.DAT is neither the old file nor a new one (%zu bytes)\n", r, now.size());
      // The next round starts afresh.
      fs::remove(dir / kFile);
      old_image.clear();
      continue;
    }
    old_image = now;
    std::fflush(stdout);
  }

  std::printf("kills at a random time:        %4d, of them during a save: %d\n", t.timed, t.timed_in_save);
  std::printf("kills at a save's file event:  %4d, of them during a save: %d\n", t.evented, t.evented_in_save);
  std::printf("file afterwards: old %d, new %d, not yet made %d, torn or lost %d\n", t.old_file, t.new_file,
              t.missing, t.torn);
  std::printf("temporary files left by kills: %zu\n", temp_files(dir).size());
  if (t.not_started) std::printf("rounds in which tavmon did not start: %d\n", t.not_started);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return t.torn == 0 && t.not_started == 0 ? 0 : 1;
}
