#pragma once
// The options a Linux user gives tavmon, taken out of the command line
// before the program sees it. The program keeps its own rule for what is
// left: a '2' in the first word picks COM2, a '?' shows its usage.
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/serial_ports.h"

namespace host {

struct CommandLine {
  enum class Action { Run, Help, Version, Refuse };
  Action action = Action::Run;
  std::string refusal;  // Refuse: the one line for stderr, without the newline

  // Wirings given for COM1 and COM2; they override TAVMON_COM1/2.
  std::array<std::optional<std::string>, 2> com;
  // --metrics: the address to serve metrics on (loopback unless given).
  std::optional<std::string> metrics;
  // --log: the trend log's file.
  std::optional<std::string> log;

  // What the program sees: argv[0] and the words the host left alone.
  std::vector<std::string> words;

  // Puts the given wirings over those of the environment.
  void apply(std::array<PortSetup, 3>& setups) const;

  // words as a C argument vector (null-terminated), valid while this lives.
  int argc() const { return int(words.size()); }
  char** argv();

 private:
  std::vector<char*> ptrs_;
};

CommandLine parse_command_line(int argc, const char* const* argv);

// The Linux part of --help, after the program's own usage text.
void print_host_help(std::FILE* out);
// "tavmon 2.1.0"
std::string version_line(const char* program);

// Runs a non-Run action: help (the program's usage, then the host's),
// version or refusal. Returns the exit status.
int finish_command_line(const CommandLine& cl, void (*program_usage)());

}  // namespace host
