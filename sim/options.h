#pragma once
// The simulator's options by name, whichever way they are given: on
// tavsim's command line (--late 40) or in a port's wiring (sim:late=40).
// What each one sets and which values it takes is said here once; each
// front end keeps its own syntax and words its own messages.
#include <string>

#include "sim/controller.h"

namespace sim {

struct OptionDef {
  enum Kind { flag, number, choice };
  const char* name;               // "late": --late, late=
  Kind kind;
  long long lo = 0, hi = 0;       // number: the whole numbers it takes
  const char* choices = nullptr;  // choice: the values it takes, as a message lists them
};

// The option of that name, or nullptr.
const OptionDef* find_option(const std::string& name);

// Sets the option in `o` from `value` (a flag takes none and ignores it).
// False, with `o` unchanged, for a value the option does not take.
bool set_option(const OptionDef& def, const std::string& value, Options* o);

}  // namespace sim
