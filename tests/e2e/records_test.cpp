// The records tavmon keeps beside its screen, as the tools that read them
// see them: a Prometheus server scraping --metrics, the --log file after
// a kill -9, and tavmon-plot's picture of a known log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/scenario.h"
#include "tests/e2e/tmux.h"
#include "tests/support/loopback.h"

namespace {

namespace fs = std::filesystem;
// Runs the built tavmon in a tmux session and judges its records from outside, through a scrape, a
// plain HTTP GET, a file read or the plot script's output. In the scrape tests, bytes from tavmon
// go over loopback TCP to a scripted controller running on a thread of the test, and the values
// tavmon derives from the replies come back through its metrics port. The server is built before
// the session because its port goes into tavmon's command line, and being declared first it also
// outlives the session. Tests that need an optional library or program skip themselves when it is
// absent.
const std::string kTavmon = TAV_BINARY_DIR "/mains/tavmon";
const std::string kPlot = TAV_SOURCE_DIR "/scripts/tavmon-plot";

bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Gives the command's exit status, or -1 if no shell could be started or a signal ended it.
// Standard error is folded into the output because the tests look for refusal messages there. The
// text replaces what `out` held, so one string can serve several calls.
int run_shell(const std::string& cmd, std::string* out = nullptr) {
  std::string o;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.append(buf, n);
  // pclose waits for the command, so the pipe is read to its end first; a command still writing
  // into a full pipe would otherwise never finish.
  const int st = pclose(p);
  if (out) *out = o;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A scripted controller as a TCP serial server on loopback: one client at
// a time, each byte answered as scen::FakeTav answers it, and when a
// controller at the far end of a 1200 bit/s line would answer: a reply
// cannot come before its request has left the PC.
class ScriptServer {
 public:
  explicit ScriptServer(scen::FakeTav& tav) : tav_(tav) {
    uint16_t port = 0;
    // When listening fails, port_ keeps its 0 and no thread starts, which is why the tests assert
    // port() > 0 before using the server.
    listen_ = support::listen_loopback({}, &port);
    if (listen_ < 0) return;
    port_ = port;
    if (pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  // Any byte but 'd' ends serve(). The thread is joined before the descriptors are closed, since
  // it polls them until it leaves its loop; joinable() covers a constructor that returned early.
  ~ScriptServer() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listen_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  int port() const { return port_; }
  // The serving thread changes the count while it feeds bytes to tav_, so it is read under the
  // same lock.
  int polls() {
    std::lock_guard<std::mutex> l(mutex_);
    return tav_.g_count;
  }
  // Hangs up on the client, as a serial server that restarts does.
  void drop() { (void)!write(stop_[1], "d", 1); }

 private:
  // One thread does all the socket work. The client descriptor is local to it, so drop() and the
  // destructor ask through the stop pipe instead of closing a socket that is in use here.
  void serve() {
    int client = -1;
    for (;;) {
      // The second slot watches the client while there is one and the listening socket otherwise,
      // so a further connection waits in the backlog until the present client is gone.
      pollfd p[2] = {{stop_[0], POLLIN, 0}, {client >= 0 ? client : listen_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) continue;
      if (p[0].revents) {
        char c = 0;
        (void)!read(stop_[0], &c, 1);
        // 'd' comes from drop(): the client is closed and the loop goes back to accepting. The
        // destructor's 'x' leaves the loop.
        if (c != 'd') break;
        if (client >= 0) close(client);
        client = -1;
        continue;
      }
      if (!p[1].revents) continue;
      if (client < 0) {
        client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      uint8_t buf[64];
      const ssize_t n = read(client, buf, sizeof buf);
      // Zero means the client closed its end and a negative count means an error; either way the
      // server returns to listening, so tavmon can connect again.
      if (n <= 0) {
        close(client);
        client = -1;
        continue;
      }
      std::vector<uint8_t> out;
      {
        // The lock covers the making of the replies but not the sleep or the write below, so
        // polls() never waits out the simulated line delay.
        std::lock_guard<std::mutex> l(mutex_);
        for (ssize_t i = 0; i < n; ++i) {
          std::vector<uint8_t> r = tav_(buf[i], 0);
          out.insert(out.end(), r.begin(), r.end());
        }
      }
      if (!out.empty()) {
        // The request's character, the turnaround, the reply's first character.
        std::this_thread::sleep_for(std::chrono::nanoseconds(2 * scen::kCharNs + 3 * scen::kMs));
        (void)!write(client, out.data(), out.size());
      }
    }
    if (client >= 0) close(client);
  }
  scen::FakeTav& tav_;
  std::mutex mutex_;
  int listen_ = -1, port_ = 0, stop_[2] = {-1, -1};
  std::thread thread_;
};

// The body of an HTTP GET to loopback.
std::string http_get(int port, const std::string& path) {
  // With HTTP/1.0 the reply is not chunked, so everything after the blank line is the body as it
  // stands.
  const std::string resp = support::exchange(uint16_t(port), "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  // The status code is not looked at. A reply with no blank line, an empty one included, gives "",
  // which callers take as no value yet.
  const size_t body = resp.find("\r\n\r\n");
  return body == std::string::npos ? "" : resp.substr(body + 4);
}

// Escapes every byte except letters, digits and the underscore, so a selector such as {load="2"}
// travels as %7Bload%3D%222%22%7D. The loop variable is unsigned because isalnum is undefined for
// negative values and %02X would print a sign-extended one too long for `hex`.
std::string url_encode(const std::string& s) {
  std::string o;
  char hex[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_') {
      o += char(c);
    } else {
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      o += hex;
    }
  }
  return o;
}

// A Prometheus server of the test's own, scraping one target every second.
class Prometheus {
 public:
  Prometheus(const fs::path& dir, int target_port) : port_(support::free_loopback_port()) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the child that reads it is forked.
    std::ofstream(dir / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                             "scrape_configs:\n  - job_name: tavmon\n    static_configs:\n"
                                             "      - targets: ['127.0.0.1:"
                                          << target_port << "']\n";
    const std::string config = (dir / "prometheus.yml").string(), data = (dir / "tsdb").string(),
                      listen = "127.0.0.1:" + std::to_string(port_), log = (dir / "prometheus.log").string();
    pid_ = fork();
    if (pid_ == 0) {
      // The server's output goes to a log in the session's folder, which the test quotes when no
      // value arrives.
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execlp("prometheus", "prometheus", ("--config.file=" + config).c_str(), ("--storage.tsdb.path=" + data).c_str(),
             ("--web.listen-address=" + listen).c_str(), "--log.level=warn", nullptr);
      // Reached only if exec fails. _exit keeps the child from running the test program's exit
      // handlers or flushing its copied buffers.
      _exit(127);
    }
  }
  // Waiting after SIGTERM reaps the child and makes sure it has stopped writing in the session's
  // folder before the session, declared earlier in the test, is torn down.
  ~Prometheus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The value of a query's first result and that result's text; "" while none.
  std::string query(const std::string& q, std::string* result = nullptr) {
    const std::string body = http_get(port_, "/api/v1/query?query=" + url_encode(q));
    // The JSON is searched, not parsed. In "value":[12.5,"8000"] the first comma after the key
    // ends the timestamp, and the next two quotes enclose the 8000 that is returned.
    const size_t v = body.find("\"value\":[");
    if (v == std::string::npos) return "";
    const size_t open = body.find('"', body.find(',', v));
    const size_t close = body.find('"', open + 1);
    if (result) *result = body;
    return body.substr(open + 1, close - open - 1);
  }
  // Polls until the query has a value (a scrape is a second apart).
  std::string await(const std::string& q, std::string* result = nullptr, int seconds = 30) {
    // 30 seconds make 300 tries with 100 ms between them. Any value ends the wait, "0" included,
    // so this waits for a series to exist and not for a certain reading.
    for (int i = 0; i < seconds * 10; ++i) {
      std::string v = query(q, result);
      if (!v.empty()) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

// tavmon in a terminal, in the session's folder.
class Tavmon : public e2e::TmuxSession {
 public:
  Tavmon(const std::string& name, const std::string& args) : TmuxSession("records-" + name) {
    // The inner sh writes its own pid and then becomes tavmon through exec, so the pid file names
    // tavmon itself and a signal sent there does not stop at a wrapper. The exit status is echoed
    // for the tests to find on the screen, and the final sleep keeps the pane open while they
    // look.
    script("cd " + dir().string() + "\nsh -c 'echo $$ > pid; exec \"$0\" \"$@\"' " + kTavmon + " " + args +
           "\necho \"exit-status=$?\"\nexec sleep 600\n");
  }
};

// The listening socket on `port` is bound to 127.0.0.1 alone.
bool listens_on_loopback_only(int port) {
  std::ifstream f("/proc/net/tcp");
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  bool loopback = false, other = false;
  for (std::string l; std::getline(f, l);) {
    std::istringstream in(l);
    std::string sl, local, remote, state;
    in >> sl >> local >> remote >> state;
    if (state != "0A" || local.size() < 13 || local.substr(8) != want) continue;
    (local.substr(0, 8) == "0100007F" ? loopback : other) = true;
  }
  return loopback && !other;
}

TEST(Metrics, PrometheusScrapesTheScriptedValues) {
#if !TAV_HAVE_METRICS
  GTEST_SKIP() << "built without prometheus-cpp (Debian: apt-get install libprometheus-cpp-dev): no metrics";
#endif
  if (!have("prometheus"))
    GTEST_SKIP() << "prometheus is not installed (Debian: apt-get install prometheus): "
                    "the metrics endpoint was NOT checked against a Prometheus server";
  scen::FakeTav tav;
  tav.config[3] = 50;  // 50 W a count
  // Ballast 10 (0xA0: 8.0 kW), ADJ SPD, speed OK, 3 loads on.
  tav.status = {0x40, 0xA0, 0x00, 0x00, 0x80, 0xE6, 0x32, 0x00};
  ScriptServer server(tav);
  ASSERT_GT(server.port(), 0);
  const int metrics_port = support::free_loopback_port();
  Tavmon t("prom", "--com1 tcp:127.0.0.1:" + std::to_string(server.port()) + " --metrics " +
                       std::to_string(metrics_port));
  {
    // Written before the session starts, so the names are there when tavmon runs. Each record is
    // 34 bytes: two digits, three spaces, 28 characters of name padded with underscores, and the
    // NUL that snprintf adds.
    std::ofstream names(t.dir() / "MGMTLABL.DAT", std::ios::binary);
    for (int i = 1; i <= 15; ++i) {
      char row[34] = {};
      std::string name = i == 2 ? "Water heater" : "";
      name.resize(28, '_');
      std::snprintf(row, sizeof row, "%2d   %s", i, name.c_str());
      names.write(row, sizeof row);
    }
  }
  t.start();
  ASSERT_TRUE(t.wait_text("Receiving & displaying data")) << t.text();
  ASSERT_TRUE(t.wait([&] { return listens_on_loopback_only(metrics_port); })) << "metrics not on 127.0.0.1 only";

  Prometheus prom(t.dir(), metrics_port);
  const std::string kw = prom.await("tavmon_unused_power_watts");
  ASSERT_FALSE(kw.empty()) << "no value for tavmon_unused_power_watts; " << t.file("prometheus.log");
  EXPECT_NEAR(std::stod(kw), 8000.0, 0.5);

  std::string result;
  // Three loads are on, so load 2 reads 1 and load 4 reads 0. The result's text must also carry
  // the name from the label file without its underscore padding.
  EXPECT_EQ(prom.await("tavmon_load_on{load=\"2\"}", &result), "1");
  EXPECT_NE(result.find("\"name\":\"Water heater\""), std::string::npos) << result;
  EXPECT_EQ(prom.await("tavmon_load_on{load=\"4\"}"), "0");
  // 50 x 50 / 1.6755 is 1492.1; the value expected is the rounded 1490.
  EXPECT_EQ(prom.await("tavmon_load_size_watts{load=\"1\"}"), "1490");  // 50 units of 50 W / 1.6755

  // The poll counter: no more than the controller saw, at most a scrape
  // behind it, and going up.
  const std::string p1 = prom.await("tavmon_polls_total");
  // Read after the scraped value, so polls made in between can only raise it and the upper bound
  // below holds. The other order could fail by chance.
  const int seen = server.polls();
  ASSERT_FALSE(p1.empty());
  EXPECT_LE(std::stoi(p1), seen);
  // At about 12 polls a second, 40 allows for a scraped value a little over three seconds old.
  EXPECT_GE(std::stoi(p1), seen - 40);  // ~12 polls a second
  EXPECT_EQ(prom.await("tavmon_poll_timeouts_total"), "0");
  // Long enough for two scrapes at one a second, so the plain query() below finds a newer sample
  // than p1.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_GT(std::stoi(prom.query("tavmon_polls_total")), std::stoi(p1));
  EXPECT_EQ(prom.query("up{job=\"tavmon\"}"), "1");

  t.keys("Escape");
  EXPECT_TRUE(t.wait_text("exit-status=0")) << t.text();
}

TEST(Metrics, ALineThatComesBackIsCounted) {
#if !TAV_HAVE_METRICS
  GTEST_SKIP() << "built without prometheus-cpp (Debian: apt-get install libprometheus-cpp-dev): no metrics";
#endif
  scen::FakeTav tav;
  ScriptServer server(tav);
  ASSERT_GT(server.port(), 0);
  const int metrics_port = support::free_loopback_port();
  Tavmon t("reopen", "--com1 tcp:127.0.0.1:" + std::to_string(server.port()) + " --metrics " +
                         std::to_string(metrics_port));
  t.start();
  ASSERT_TRUE(t.wait_text("Receiving & displaying data")) << t.text();
  // Reads tavmon's own page with no Prometheus between. The leading newline and trailing space pin
  // the whole name, passing over the # HELP and # TYPE lines and longer names. `at` is that
  // newline, so the value starts at + name.size() + 2 and runs to the next newline.
  auto metric = [&](const std::string& name) {
    const std::string body = http_get(metrics_port, "/metrics");
    const size_t at = body.find("\n" + name + " ");
    return at == std::string::npos ? std::string() : body.substr(at + name.size() + 2, body.find('\n', at + 1) - at - name.size() - 2);
  };
  EXPECT_EQ(metric("tavmon_line_reopens_total"), "0");
  // Taken before the hang-up; more than five polls beyond it are asked for, so a poll or two
  // already under way cannot pass for a recovered line.
  const int before = server.polls();
  server.drop();
  // Reconnected within its retry second, and polled again.
  EXPECT_TRUE(t.wait([&] { return metric("tavmon_line_reopens_total") == "1"; }, 10000))
      << metric("tavmon_line_reopens_total");
  EXPECT_TRUE(t.wait([&] { return server.polls() > before + 5; }, 10000));
  t.keys("Escape");
  EXPECT_TRUE(t.wait_text("exit-status=0")) << t.text();
}

TEST(Metrics, BadAddressOrBusyPortIsOneLineAndStatus) {
#if !TAV_HAVE_METRICS
  GTEST_SKIP() << "built without prometheus-cpp (Debian: apt-get install libprometheus-cpp-dev): no metrics";
#endif
  std::string out;
  // An address that cannot be parsed gives status 2, while a valid one that cannot be served gives
  // 1 further down.
  EXPECT_EQ(run_shell(kTavmon + " --metrics example.org:9464", &out), 2);
  EXPECT_NE(out.find("--metrics 'example.org:9464' is not understood"), std::string::npos) << out;
  // A port taken already: refused before the screen is taken.
  uint16_t taken = 0;
  const int fd = support::listen_loopback({.socket_flags = 0}, &taken);
  ASSERT_GE(fd, 0);
  const std::string port = std::to_string(taken);
  // A dumb terminal and /dev/null as input are themselves reasons for tavmon to refuse with status
  // 1, so it is the message checked next that shows the port was tried first. `fd` stays open
  // until after this run to keep the port busy.
  EXPECT_EQ(run_shell("TERM=dumb " + kTavmon + " --com1 none --metrics " + port + " </dev/null", &out), 1);
  EXPECT_NE(out.find("cannot serve metrics on 127.0.0.1:" + port), std::string::npos) << out;
  close(fd);
}

TEST(TrendLogFile, KillNineLeavesOnlyWholeLines) {
  // Stray bytes in the replies make most reports differ from the last.
  Tavmon t("kill9", "--com1 sim:noise=500 --log trend.csv");
  t.start();
  const fs::path log = t.dir() / "trend.csv";
  // Counts newlines, so a row still being written is left out; a file that does not exist yet
  // counts as 0.
  auto lines = [&] {
    std::ifstream f(log);
    return std::count(std::istreambuf_iterator<char>(f), {}, '\n');
  };
  ASSERT_TRUE(t.wait([&] { return lines() >= 30; }, 30000)) << lines() << " lines";
  const int pid = t.pid();
  ASSERT_GT(pid, 0);
  // SIGKILL cannot be caught, so tavmon gets no chance to flush or tidy the log.
  kill(pid, SIGKILL);
  // Signal 0 only asks whether the process exists. Once it is gone, the file can no longer change
  // under the checks below.
  ASSERT_TRUE(t.wait([&] { return kill(pid, 0) != 0; }));

  const std::string all = t.file("trend.csv");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), '\n');
  std::istringstream in(all);
  std::string l;
  std::getline(in, l);
  EXPECT_EQ(l.rfind("time,event,", 0), 0u) << l;
  int n = 0;
  while (std::getline(in, l)) {
    ++n;
    // 22 commas make 23 fields. The message adds 1 to n because the header is the file's first
    // line.
    EXPECT_EQ(std::count(l.begin(), l.end(), ','), 22) << "line " << n + 1 << ": " << l;
    // The fixed positions fit a stamp of the form YYYY-MM-DDTHH:MM:SS.fraction. The length is
    // tested first, so the indexes stay inside a short line.
    EXPECT_TRUE(l.size() > 30 && l[4] == '-' && l[10] == 'T' && l[19] == '.') << l;
  }
  // The wait for 30 newlines included the header, which leaves at least 29 rows.
  EXPECT_GE(n, 29);
}

TEST(Plot, KnownLogGivesAValidSvgAndPng) {
  if (!have("gnuplot")) GTEST_SKIP() << "gnuplot is not installed (Debian: apt-get install gnuplot-nox): no plot drawn";
  scen::TempDir dir;
  const std::string known = TAV_SOURCE_DIR "/tests/data/trend_known.csv";
  std::string out;
  ASSERT_EQ(run_shell(kPlot + " " + known + " trend.svg", &out), 0) << out;
  ASSERT_EQ(run_shell(kPlot + " " + known + " trend.png", &out), 0) << out;

  std::ifstream svg_in("trend.svg");
  const std::string svg(std::istreambuf_iterator<char>(svg_in), {});
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  for (const char* title : {"kW unused", "ballast level", "overheat", "overspeed", "Communications"})
    EXPECT_NE(svg.find(title), std::string::npos) << title;
  // Curves: a path per curve piece; the lamps' break at the loss doubles some.
  size_t paths = 0;
  for (size_t i = svg.find("<path"); i != std::string::npos; i = svg.find("<path", i + 1)) ++paths;
  EXPECT_GE(paths, 20u);
  // An extra check that the SVG is well-formed XML; without xmllint the test goes on.
  if (have("xmllint")) {
    EXPECT_EQ(run_shell("xmllint --noout trend.svg", &out), 0) << out;
  }

  std::ifstream png_in("trend.png", std::ios::binary);
  const std::string png(std::istreambuf_iterator<char>(png_in), {});
  // Stops here on an empty or stunted file, so the fixed offsets below lie within the data.
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // PNG stores its numbers high byte first. Each char goes through uint8_t because a negative one
  // would spread its sign over the higher bytes.
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
           uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
  };
  // Eight bytes of signature, four of chunk length and four of type put the width at 16 and the
  // height at 20.
  EXPECT_EQ(be32(16), 1000u);
  EXPECT_EQ(be32(20), 750u);
  // The closing chunk has no data, only length, type and checksum, so its type starts 8 bytes from
  // the end. Finding it there shows the picture was not cut short.
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");

  // What it refuses, with a line saying why.
  std::ofstream("header.csv") << "time,event,note\n";
  // A log with a header alone is refused with status 1, as is a missing one; an output name with
  // the wrong ending gives 2.
  EXPECT_EQ(run_shell(kPlot + " header.csv x.svg", &out), 1);
  EXPECT_NE(out.find("no lines to draw"), std::string::npos) << out;
  EXPECT_EQ(run_shell(kPlot + " " + known + " x.jpg", &out), 2);
  EXPECT_NE(out.find("must end in .svg or .png"), std::string::npos) << out;
  EXPECT_EQ(run_shell(kPlot + " missing.csv x.svg", &out), 1);
}

}  // namespace
