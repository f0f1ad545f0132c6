// Every dialog under every fault of the line, in virtual time: the
// controller falls silent, cuts every reply after 0-7 bytes, answers too
// late, or sends bytes nobody asked for, while the main loop or a dialog
// runs. ESC must still leave, the load panel must come back, and nothing
// may go out that the dialog did not mean to send.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/app/scenario.h"

namespace {

using namespace scen;
using pc::kNever;
using tav::BLUE, tav::YELLOW;

enum class Fault { silent, cut, late, stray };

// A controller that also holds an information message, and turns faulty
// from `from` on.
struct FaultyTav {
  FakeTav tav;
  std::string message = "TAV 2.13\n0315 1998\nboard 07\n";
  size_t pos = 0;
  Fault fault = Fault::silent;
  int cut = 0;
  int64_t from = kNever;

  std::vector<uint8_t> operator()(uint8_t b, int64_t t) {
    std::vector<uint8_t> r;
    if (tav.data_left == 0 && b == 'm') {
      r = {pos < message.size() ? uint8_t(message[pos++]) : uint8_t(0)};
      if (r[0] == 0) pos = 0;
    } else if (tav.data_left == 0 && b == 'z') {
      pos = 0;
      r = {0};
    } else {
      r = tav(b, t);
    }
    if (t < from) return r;
    if (fault == Fault::silent) return {};
    if (fault == Fault::cut && r.size() > size_t(cut)) r.resize(size_t(cut));
    return r;
  }
};

// Where the run is when the fault starts, and what the keys before it are.
struct Dialog {
  const char* name;
  std::vector<uint8_t> keys;  // pressed from 1 s on, 300 ms apart
  int64_t fault_at;           // when the fault starts
  std::string may_send;       // command bytes the dialog sends on its own
  int writes_allowed;         // 'V' writes it may make (the size editor's ESC)
  std::string typed;          // what its keys type over the first load's name
};

const Dialog kDialogs[] = {
    {"main loop", {}, 1500 * kMs, "gcX", 0, ""},
    {"M reading", {'M'}, 1500 * kMs, "gcXmz", 0, ""},
    {"M waiting", {'M'}, 4000 * kMs, "gcXmz", 0, ""},
    {"S menu", {'S'}, 1500 * kMs, "gcX", 0, ""},
    {"S refused", {'S'}, 500 * kMs, "gcX", 0, ""},
    {"S editor", {'S', 'M', '5'}, 2500 * kMs, "gcX", 1, ""},
    {"C editor", {'C'}, 1500 * kMs, "gcX", 0, ""},
    {"C refused", {'C'}, 500 * kMs, "gcX", 0, ""},
    // The fault comes while the name is typed; ESC saves it.
    {"L editor", {'L', 'F', 'a', 'n'}, 1500 * kMs, "gcX", 0, "Fan"},
};

struct FaultCase {
  Fault fault;
  int cut;
  std::string name() const {
    switch (fault) {
      case Fault::silent: return "silent";
      case Fault::cut: return "cut at " + std::to_string(cut);
      case Fault::late: return "late";
      default: return "stray bytes";
    }
  }
};

// Cells outside the box area that the lamps, fields and activity line
// change; every other cell there is the template's for the whole run.
bool changes(int col, int row) {
  struct Field {
    int col, row, n;
  };
  static const Field kFields[] = {{23, 9, 6},  {13, 18, 19}, {15, 14, 2}, {29, 14, 2}, {6, 9, 10}, {14, 5, 2},
                                  {30, 6, 1},  {30, 7, 1},   {5, 19, 4},  {29, 19, 2}, {1, 24, 34}, {1, 25, 34},
                                  {44, 22, 8}, {44, 23, 8},  {44, 24, 8}, {44, 25, 8}, {67, 22, 8}, {67, 23, 8},
                                  {67, 24, 8}, {67, 25, 8}};
  if (col >= 39 && col <= 77 && row >= 3 && row <= 19) return true;  // the box area, checked apart
  for (const Field& f : kFields)
    if (row == f.row && col >= f.col && col < f.col + f.n) return true;
  return false;
}

std::vector<FaultCase> all_faults() {
  std::vector<FaultCase> f{{Fault::silent, 0}, {Fault::late, 0}, {Fault::stray, 0}};
  for (int k = 0; k <= 7; ++k) f.push_back({Fault::cut, k});
  return f;
}

TEST(DialogFaults, EveryDialogLeavesOnEscGivesThePanelBackAndSendsOnlyWhatItMeans) {
  constexpr int64_t kFirstEsc = 8 * kSec;
  for (const Dialog& d : kDialogs) {
    for (const FaultCase& f : all_faults()) {
      SCOPED_TRACE(std::string(d.name) + ", " + f.name());
      Scenario s;
      s.limit = 40 * kSec;
      FaultyTav ft;
      ft.fault = f.fault;
      ft.cut = f.cut;
      ft.from = f.fault == Fault::late || f.fault == Fault::stray ? kNever : d.fault_at;
      ft.tav.status[5] = 0xCA;  // loads 1-5 on
      TestLine& line = *s.line[0];
      line.respond = [&ft](uint8_t b, int64_t t) { return ft(b, t); };

      // The panel as the operator sees it before the first key.
      std::vector<std::string> panel;
      std::vector<pc::Cell> screen;
      size_t sent_before = 0;
      s.at(900 * kMs, [&] {
        for (int r = 3; r <= 19; ++r) panel.push_back(s.text(39, r, 39));
        for (int r = 1; r <= 25; ++r)
          for (int c = 1; c <= 80; ++c) screen.push_back(s.cell(c, r));
        sent_before = line.sent.size();
      });
      for (size_t i = 0; i < d.keys.size(); ++i) s.key(1 * kSec + int64_t(i) * 300 * kMs, d.keys[i]);
      if (f.fault == Fault::late) s.at(d.fault_at, [&] { line.turnaround = 200 * kMs; });
      if (f.fault == Fault::stray)
        for (int64_t t = d.fault_at; t < kFirstEsc + 8 * kSec; t += 250 * kMs)
          s.at(t, [&line, t] { line.push_at(t, {uint8_t(t / kMs), 0x0D, 'g', 0x80}); });

      // ESC once a second: each dialog must go at the first, the main loop at the next.
      for (int i = 0; i < 10; ++i) s.key(kFirstEsc + i * kSec, tav::ESC, 0x01);

      // The screen when the program puts the port back, before it clears it.
      int64_t closed_at = kNever;
      std::vector<std::string> at_close;
      bool colours_ok = true;
      int template_broken = 0;
      line.on_modem = [&](bool dtr, bool) {
        if (dtr || closed_at != kNever) return;
        closed_at = s.machine.now();
        for (int r = 1; r <= 25; ++r)
          for (int c = 1; c <= 80; ++c)
            if (!changes(c, r) && !(s.cell(c, r) == screen[size_t(80 * (r - 1) + c - 1)])) {
              if (!template_broken++) ADD_FAILURE() << "the screen outside the box changed at (" << c << "," << r << ")";
            }
        for (int r = 3; r <= 19; ++r) {
          std::string row = s.text(39, r, 39);
          if (r >= 5) {
            row[3] = '*';                   // the load lamp
            row.replace(34, 5, "*****");  // the size
          }
          at_close.push_back(row);
          colours_ok = colours_ok && s.colours(39, r, 3, YELLOW, BLUE) && s.colours(43, r, 30, YELLOW, BLUE);
        }
      };

      EXPECT_EQ(s.run({}), 0);
      ASSERT_NE(closed_at, kNever) << "the program never closed its port";
      EXPECT_LT(closed_at, kFirstEsc + 6 * kSec) << "ESC did not leave the dialog at once";
      // Keys left unread: the ESCs after the two that were needed.
      const int64_t pushed = std::min<int64_t>(10, (closed_at - kFirstEsc) / kSec + 1);
      EXPECT_LE(pushed - s.machine.keyboard.size(), 2) << "more than one ESC to leave the dialog";

      ASSERT_EQ(panel.size(), 17u);
      for (int r = 3; r <= 19; ++r) {
        std::string want = panel[size_t(r - 3)];
        if (r >= 5) {
          want[3] = '*';
          want.replace(34, 5, "*****");
        }
        if (r == 5) want.replace(5, d.typed.size(), d.typed);
        EXPECT_EQ(at_close[size_t(r - 3)], want) << "row " << r << " of the load panel";
      }
      EXPECT_TRUE(colours_ok) << "the load panel is not yellow on blue";

      // What went out from the first key on: only the dialog's own commands,
      // and from the size editor one write to the load being edited.
      int writes = 0;
      for (size_t i = sent_before; i < line.sent.size(); ++i) {
        const uint8_t b = line.sent[i].b;
        if (b == 'V' && i + 2 < line.sent.size()) {
          ++writes;
          EXPECT_EQ(line.sent[i + 1].b, 1) << "a write to another load than the one edited";
          i += 2;
          continue;
        }
        EXPECT_NE(d.may_send.find(char(b)), std::string::npos) << "sent " << int(b);
      }
      EXPECT_LE(writes, d.writes_allowed);

      // The names file: whole, and with the first name as the panel shows it.
      std::ifstream names_file("MGMTLABL.DAT", std::ios::binary);
      const std::string file((std::istreambuf_iterator<char>(names_file)), std::istreambuf_iterator<char>());
      ASSERT_EQ(file.size(), 510u);
      EXPECT_EQ(file.substr(5, 28), panel[2].substr(5, 28).replace(0, d.typed.size(), d.typed));
    }
  }
}

}  // namespace
