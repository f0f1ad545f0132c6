// What a wake-up costs on this machine before a program does anything in
// it, and what each first touch of memory in it adds: threads on one CPU,
// each waking 123 times a second (tavmon's rate against a 1200 bit/s
// controller) at its own phase, for the same window:
//  - sleeping in clock_nanosleep (the poll benchmark's bare thread);
//  - waiting in epoll_pwait2 with a timeout on a set of three idle
//    descriptors (how the program waits);
//  - sleeping, then reading N lines of memory in one run of pages;
//  - sleeping, then reading one line in each of N pages 4 MiB apart.
// Prints the CPU of each per wake-up, in microseconds.
//
//   bench_wake_floor [SECONDS [N]]    (default 15 s, N = 200)
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kSec = 1000000000;
constexpr int64_t kPeriod = kSec / 123;

int64_t mono() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * kSec + ts.tv_nsec;
}

int64_t thread_cpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * kSec + ts.tv_nsec;
}

std::atomic<bool> g_stop{false};
volatile long g_sink;

enum class Kind { kSleep, kEpoll, kPackedLines, kScatteredPages };

struct Waker {
  Kind kind;
  long lines = 0;
  int64_t stride = 0;
  double us_per_wake = 0;

  void run(int cpu, double phase, int64_t t0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    prctl(PR_SET_TIMERSLACK, 1000UL);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i) {
      idle.push_back(eventfd(0, EFD_CLOEXEC));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = idle.back();
      epoll_ctl(ep, EPOLL_CTL_ADD, idle.back(), &ev);
    }
    std::vector<volatile char*> touch;
    void* region = MAP_FAILED;
    const size_t size = size_t(lines * stride) + 4096;
    if (lines > 0) {
      region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (region == MAP_FAILED) return;
      madvise(region, size, MADV_NOHUGEPAGE);  // one page table entry per page, as the program's are
      for (long i = 0; i < lines; ++i) {
        // Lines at different offsets within their pages: no two share a cache set by their address alone.
        char* p = static_cast<char*>(region) + i * stride + (stride >= 4096 ? (i * 64) % 4096 : 0);
        *p = 1;
        touch.push_back(p);
      }
    }
    const int64_t c0 = thread_cpu();
    long wakes = 0;
    while (!g_stop.load(std::memory_order_relaxed)) {
      const int64_t next = t0 + int64_t((double(wakes + 1) + phase) * double(kPeriod));
      if (kind == Kind::kEpoll) {
        const int64_t left = std::max<int64_t>(0, next - mono());
        const timespec ts{time_t(left / kSec), long(left % kSec)};
        epoll_event got[4];
        epoll_pwait2(ep, got, 4, &ts, nullptr);
      } else {
        const timespec ts{time_t(next / kSec), long(next % kSec)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
      }
      long sum = 0;
      for (volatile char* p : touch) sum += *p;
      g_sink = sum;
      ++wakes;
    }
    if (wakes > 0) us_per_wake = double(thread_cpu() - c0) / 1e3 / double(wakes);
    for (int fd : idle) close(fd);
    close(ep);
    if (region != MAP_FAILED) munmap(region, size);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 15;
  const long n = argc > 2 ? std::max(1L, std::atol(argv[2])) : 200;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;

  Waker w[] = {{Kind::kSleep},
               {Kind::kEpoll},
               {Kind::kPackedLines, n, 64},
               {Kind::kScatteredPages, n, int64_t(4) << 20}};
  const int64_t t0 = mono();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(w); ++i)
    threads.emplace_back([&, i] { w[i].run(cpu, double(i) / double(std::size(w)), t0); });
  sleep(unsigned(seconds));
  g_stop = true;
  for (std::thread& t : threads) t.join();

  std::printf("one wake-up 123 times a second, four threads on CPU %d, %d s; CPU per wake-up:\n", cpu, seconds);
  std::printf("  sleeping in clock_nanosleep                        %6.2f us\n", w[0].us_per_wake);
  std::printf("  waiting in epoll_pwait2 (3 idle descriptors)       %6.2f us  (%.2f of the sleep)\n", w[1].us_per_wake,
              w[0].us_per_wake > 0 ? w[1].us_per_wake / w[0].us_per_wake : 0);
  std::printf("  sleeping, then %4ld lines of memory in a row        %6.2f us  (%+.1f ns a line)\n", n, w[2].us_per_wake,
              (w[2].us_per_wake - w[0].us_per_wake) * 1e3 / double(n));
  std::printf("  sleeping, then a line in each of %4ld pages apart   %6.2f us  (%+.1f ns a page)\n", n, w[3].us_per_wake,
              (w[3].us_per_wake - w[0].us_per_wake) * 1e3 / double(n));
  return 0;
}
