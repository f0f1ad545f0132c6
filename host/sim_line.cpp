#include "host/sim_line.h"

#include "sim/options.h"

namespace host {

namespace {
// The simulator's options a wiring takes, as its help text lists them.
constexpr const char* kWiringOptions[] = {"loads", "seed", "silent", "cut", "noise", "late"};

const sim::OptionDef* wiring_option(const std::string& key) {
  for (const char* name : kWiringOptions)
    if (key == name) return sim::find_option(key);
  return nullptr;
}
}  // namespace

bool SimLine::parse_options(const std::string& text, sim::Options* out, std::string* error) {
  sim::Options o;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? text.size() : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string val = eq == std::string::npos ? "" : item.substr(eq + 1);
    const sim::OptionDef* def = wiring_option(key);
    if (!def) {
      *error = "unknown option '" + item + "' (options: loads=7|15, seed=N, silent, cut=K, noise=N, late=MS)";
      return false;
    }
    const bool has_value = eq != std::string::npos;
    if (has_value == (def->kind == sim::OptionDef::flag) || !sim::set_option(*def, val, &o)) {
      *error = "bad value in '" + item + "'";
      return false;
    }
  }
  *out = o;
  return true;
}

SimLine::SimLine(const sim::Options& opt) : controller_(opt) {}

// The controller is told at once when the byte will have arrived; it acts
// as of that time, so the machine need not wake just to hand it over.
void SimLine::send(uint8_t byte, int64_t, int64_t done) {
  if (format_ok_) controller_.receive(byte, done);
}

int64_t SimLine::next_deadline() { return controller_.next_output_time(); }

void SimLine::service(int64_t now, short) {
  uint8_t b;
  for (int64_t at; at = controller_.next_output_time(), controller_.take_output(now, &b);)
    if (format_ok_) deliver(&b, 1, at);
}

}  // namespace host
