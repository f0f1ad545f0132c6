/*
 * Looks options up in one table and turns their text values into fields of Options. A caller gets
 * the definition from find_option() and passes it to set_option(), which checks a number against
 * the table's range before any field is touched, while choices are checked in their own branches.
 */
#include "sim/options.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace sim {

namespace {

// A reply an hour late is as good as none to any reader, and its time
// stays far inside 64 bits of nanoseconds.
constexpr long long kLateMaxMs = 3600000;

constexpr OptionDef kOptions[] = {
    {"loads", OptionDef::choice, 0, 0, "7 or 15"},
    {"seed", OptionDef::number, 0, INT64_MAX},
    {"silent", OptionDef::flag},
    {"cut", OptionDef::number, 0, 1000},
    {"noise", OptionDef::number, 0, 1000},
    {"late", OptionDef::number, 0, kLateMaxMs},
    {"x-ff", OptionDef::flag},
    {"x-wrong", OptionDef::number, 0, 1000},
    {"message", OptionDef::choice, 0, 0, "standard, long or endless"},
};

// strtoll reports overflow only through errno, so that is cleared first. The end pointer catches
// trailing text: "12x" stops at the x and is refused. An empty string would parse as 0 and needs
// its own test.
bool whole(const std::string& v, long long lo, long long hi, long long* out) {
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno == ERANGE || n < lo || n > hi) return false;
  *out = n;
  return true;
}

}  // namespace

const OptionDef* find_option(const std::string& name) {
  for (const OptionDef& s : kOptions)
    if (name == s.name) return &s;
  return nullptr;
}

bool set_option(const OptionDef& def, const std::string& value, Options* o) {
  const std::string name = def.name;
  long long n = 0;
  if (def.kind == OptionDef::number && !whole(value, def.lo, def.hi, &n)) return false;
  Faults& f = o->faults;
  if (name == "loads") {
    // A choice skips the range check above, so the text is parsed here; 8 passes the range 7 to 15
    // but is then refused.
    if (!whole(value, 7, 15, &n) || (n != 7 && n != 15)) return false;
    o->loads = int(n);
  } else if (name == "seed") {
    o->seed = uint64_t(n);
  } else if (name == "silent") {
    f.silent = true;
  } else if (name == "cut") {
    f.cut_after = int(n);
  } else if (name == "noise") {
    f.noise_per_mille = int(n);
  } else if (name == "late") {
    // Milliseconds to nanoseconds: 40 becomes 40000000.
    f.late_ns = n * 1000000;
  } else if (name == "x-ff") {
    f.x_ff = true;
  } else if (name == "x-wrong") {
    f.x_wrong_first = int(n);
  } else if (name == "message") {
    if (value == "standard") o->message = MessageKind::standard;
    else if (value == "long") o->message = MessageKind::longer;
    else if (value == "endless") o->message = MessageKind::endless;
    else return false;
  }
  return true;
}

}  // namespace sim
