// tavmon wired to a serial device server as a plant would have it:
// tavmon -> rfc2217 -> ser2net -> a pty made by socat -> tavsim.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/tmux.h"
#include "tests/support/loopback.h"

namespace {

// Checks tavmon's remote control of a serial port over a chain of real programs, all started by
// one shell script inside a tmux session. Each link is started only when the one before it shows
// it is ready, and tavmon comes last. The tests read the screen and, from outside, the settings of
// the pty in the middle, then press Escape and check what the shell shows afterwards. One test has
// the device server offer RFC 2217, the other plain telnet.
const std::string kTavmon = TAV_BINARY_DIR "/mains/tavmon";
const std::string kTavsim = TAV_BINARY_DIR "/mains/tavsim";

// The sbin folders are added because ser2net may live there and a user's PATH often lacks them;
// the session script extends its PATH in the same way.
bool installed(const char* program) {
  std::string cmd = std::string("PATH=$PATH:/usr/sbin:/sbin command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

using support::free_loopback_port;

// Returns both output streams together and drops the exit status; if the shell cannot be started
// the text is empty.
std::string shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The chain started by the session's script; whatever it started is
// stopped by pid when the test ends, however it ends.
class DeviceServerSession : public e2e::TmuxSession {
 public:
  explicit DeviceServerSession(const std::string& name, bool rfc2217 = true) : TmuxSession("rfc2217-" + name) {
    const std::string port = std::to_string(free_loopback_port());
    char hex[8];
    // The script greps /proc/net/tcp for the port, which is listed there as four hex digits: 9464
    // appears as 24F8.
    std::snprintf(hex, sizeof hex, "%04X", unsigned(std::stoi(port)));
    std::ostringstream s;
    // The waits in the script keep the order: sim.out must hold the simulator's address before
    // socat reads it, the pty link must exist before ser2net opens it, and the port must be
    // listening before tavmon connects. ser2net opens the pty at 9600n81, so 1200 baud and two
    // stop bits seen later can only have been set through the connection.
    s << "cd " << dir() << "\n"
      << "PATH=$PATH:/usr/sbin:/sbin\n"
      << kTavsim << " --tcp 127.0.0.1:0 --seed 7 > sim.out & echo $! > sim.pid\n"
      << "while [ ! -s sim.out ]; do sleep 0.05; done\n"
      << "socat pty,raw,echo=0,link=$PWD/plant tcp:$(head -n 1 sim.out) & echo $! > socat.pid\n"
      << "while [ ! -e plant ]; do sleep 0.05; done\n"
      << "ser2net -n -u -P $PWD/ser2net.pid -Y 'connection: &plant' -Y '  accepter: "
      << (rfc2217 ? "telnet(rfc2217)" : "telnet") << ",tcp,127.0.0.1," << port << "' "
      << "-Y \"  connector: serialdev,$PWD/plant,9600n81,local\" > ser2net.log 2>&1 &\n"
      << "while ! grep -q ':" << hex << " 00000000:0000 0A' /proc/net/tcp; do sleep 0.05; done\n"
      << "stty -g > before\n"
      << "echo shell-line-1\n"
      << "TAVMON_COM1=rfc2217:127.0.0.1:" << port << " sh -c 'echo $$ > pid; exec \"$0\"' " << kTavmon << "\n"
      << "echo \"exit-status=$?\"\n"
      << "stty -g > after\n"
      << "kill $(cat ser2net.pid) $(cat socat.pid) $(cat sim.pid); wait\n"
      << "exec sleep 600\n";
    script(s.str());
  }
  ~DeviceServerSession() {
    for (const char* f : {"ser2net.pid", "socat.pid", "sim.pid"}) {
      int pid = 0;
      std::ifstream(dir() / f) >> pid;
      // A pid file that was never written leaves pid at 0, and kill(0) would signal the test's own
      // process group.
      if (pid > 0) kill(pid, SIGTERM);
    }
  }
  std::string plant_settings() { return shell("stty -F " + (dir() / "plant").string() + " -a"); }
};

TEST(Rfc2217, TavmonSetsTheRemotePortTo1200_8N2AndShowsThePlant) {
  if (!installed("ser2net") || !installed("socat"))
    GTEST_SKIP() << "ser2net or socat is not installed (apt-get install ser2net socat): RFC 2217 untested";
  DeviceServerSession t("live");
  t.start();
  ASSERT_TRUE(t.wait_text("REAL TIME SYSTEM STATUS", 15000)) << t.text();
  ASSERT_TRUE(t.wait_text("Receiving & displaying data")) << t.text();
  // Live status reports: the kW average comes with the 25th.
  ASSERT_TRUE(t.wait([&] {
    // Four characters with the point third, as in 12.3, show that status replies are getting
    // through the whole chain.
    std::string kw = t.pane().text(5, 19, 4);
    return kw.size() == 4 && kw[2] == '.';
  })) << t.text();
  // Read before Escape, while tavmon still holds the port; once it exits, the script takes the
  // chain down.
  std::string during = t.plant_settings();
  EXPECT_NE(during.find("speed 1200 baud"), std::string::npos) << during;
  EXPECT_NE(during.find(" cs8"), std::string::npos) << during;
  // stty prints a minus before a setting that is off, so the leading space keeps -cstopb from
  // matching.
  EXPECT_NE(during.find(" cstopb"), std::string::npos) << during;
  EXPECT_NE(during.find("-parenb "), std::string::npos) << during;
  t.keys("Escape");
  t.expect_shell_back("0", "REAL TIME SYSTEM STATUS");
  EXPECT_EQ(t.text().find("tavmon:"), std::string::npos) << t.text();  // nothing to report
}

TEST(Rfc2217, AServerThatRefusesIsOneMessageReadableAfterTheProgram) {
  if (!installed("ser2net") || !installed("socat"))
    GTEST_SKIP() << "ser2net or socat is not installed (apt-get install ser2net socat): RFC 2217 untested";
  DeviceServerSession t("refused", /*rfc2217=*/false);
  t.start();
  // The port keeps ser2net's 9600: the controller is not understood.
  ASSERT_TRUE(t.wait_text("REAL TIME SYSTEM STATUS", 15000)) << t.text();
  t.keys("Escape");
  t.expect_shell_back("0", "REAL TIME SYSTEM STATUS");
  std::string s = t.run("capture-pane -p -J -t t");  // wrapped lines joined
  const std::string msg = "refuses the telnet COM-PORT-OPTION";
  size_t at = s.find(msg);
  ASSERT_NE(at, std::string::npos) << s;
  EXPECT_EQ(s.find(msg, at + 1), std::string::npos) << s;  // once
  // The message has to come before the shell's status line. Were it missing, find would return
  // npos, the largest value, and the comparison would fail too.
  EXPECT_LT(s.find("tavmon: COM1: the serial server"), s.find("exit-status=0")) << s;
}

}  // namespace
