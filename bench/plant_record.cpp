// What the records beside the screen cost the program's thread per poll:
// the call the poll makes (plant_status) and the work done at the next
// wait (publishing the metrics' copy, writing the log line), timed apart,
// for reports that never change and for reports that change every poll,
// with a scraper fetching /metrics as fast as it can meanwhile.
//
//   bench_plant_record [POLLS]    (default 200000)
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "pc/clock.h"
#include "host/plant_record.h"
#include "pc/machine.h"
#include "pc/plant.h"
#include "tests/support/loopback.h"

namespace {

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

long scrape(int port) { return long(support::exchange(uint16_t(port), "GET /metrics HTTP/1.0\r\n\r\n").size()); }

void run(const char* what, long polls, bool changing, bool metrics, bool log) {
  pc::VirtualClock clock;
  pc::Machine m(clock);
  pc::MachineScope scope(m);
  std::unique_ptr<host::PlantRecord> rec;
  if (metrics || log) rec = std::make_unique<host::PlantRecord>(m, nullptr);
  std::string error;
  char path[] = "/tmp/bench-plant-record-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  if ((metrics && !rec->start_metrics("127.0.0.1:0", &error)) || (log && !rec->open_log(path, &error))) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  std::atomic<bool> stop{false};
  std::atomic<long> scrapes{0};
  std::thread scraper;
  if (metrics)
    scraper = std::thread([&] {
      while (!stop) {
        if (scrape(rec->metrics_port()) > 0) ++scrapes;
      }
    });
  unsigned char report[16] = {0x40, 0x80, 0x00, 0x00, 0x80, 0xE0, 0x32, 0x00};
  int16_t watts[15] = {1490, 1490, 1490};
  unsigned char names[15][34] = {};
  pc::plant_loads(15, watts, names[0], 34);
  int64_t in_call = 0, at_wait = 0;
  for (long i = 0; i < polls; ++i) {
    if (changing) report[6] = uint8_t(i);
    const int64_t t0 = now_ns();
    pc::plant_status(report, 8, 1);
    const int64_t t1 = now_ns();
    if (rec) rec->before_wait();
    const int64_t t2 = now_ns();
    in_call += t1 - t0;
    at_wait += t2 - t1;
    clock.advance_to(clock.now() + 85000000);  // a poll's time on the wire
  }
  stop = true;
  if (scraper.joinable()) scraper.join();
  std::printf("%-52s per poll: in the poll's call %6.0f ns, at the next wait %6.0f ns", what,
              double(in_call) / double(polls), double(at_wait) / double(polls));
  if (metrics) std::printf("  (%ld scrapes meanwhile)", scrapes.load());
  std::printf("\n");
  unlink(path);
}

}  // namespace

int main(int argc, char** argv) {
  const long polls = argc > 1 ? std::max(1000L, std::atol(argv[1])) : 200000;
  std::printf("The records' cost on the program's thread, %ld polls each (virtual time, 85 ms a poll)\n\n", polls);
  run("nobody listening (no --metrics, no --log)", polls, false, false, false);
  run("metrics, the same report every poll", polls, false, true, false);
  run("metrics, a new report every poll", polls, true, true, false);
  run("log, the same report every poll", polls, false, false, true);
  run("log, a new report every poll (a line each)", polls, true, false, true);
  run("metrics and log, a new report every poll", polls, true, true, true);
  return 0;
}
