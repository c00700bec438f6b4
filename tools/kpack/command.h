// Subcommands of the kpack program. Each lives in a file of its own and
// joins the program with one line at namespace scope:
//
//   [[maybe_unused]] const bool kPkg = kpack::Register({"pkg", "ARGS...  what it does", RunPkg});
//
// and the file is added to the kpack executable in CMakeLists.txt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kpack {

struct Command {
  std::string_view name;   // the command word
  std::string_view usage;  // its arguments and what it does, for the usage text
  // Runs with the arguments after the command word; returns the exit status.
  int (*run)(const std::vector<std::string>& args);
};

// Adds the command to the program; returns true so that it can initialise a
// namespace-scope constant.
bool Register(const Command& command);

// The registered commands, by name.
const std::vector<Command>& Commands();

}  // namespace kpack
