// kpack: writes what the dev client reads. Usage: kpack COMMAND ARGS...
#include <algorithm>
#include <cstdio>

#include "kpack/command.h"

namespace kpack {

namespace {

// Registration runs while other files' constants such as kPkg are initialized, before main and in
// no fixed order across files; a function-local static is built on first use, so the vector exists
// by then.
std::vector<Command>& Registry() {
  static std::vector<Command> commands;
  return commands;
}

}  // namespace

bool Register(const Command& command) {
  auto& commands = Registry();
  // Inserting at the upper bound keeps the list sorted by name whatever order registrations arrive
  // in, so the usage text is alphabetical.
  commands.insert(std::ranges::upper_bound(commands, command.name, {}, &Command::name), command);
  return true;
}

const std::vector<Command>& Commands() { return Registry(); }

}  // namespace kpack

int main(int argc, char** argv) {
  // With argc 0 the minimum is 0 and the range is empty; otherwise the program name is skipped.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (!args.empty()) {
    for (const kpack::Command& command : kpack::Commands()) {
      if (command.name == args[0]) return command.run({args.begin() + 1, args.end()});
    }
  }
  std::fputs("usage:\n", stderr);
  for (const kpack::Command& command : kpack::Commands()) {
    std::fprintf(stderr, "  kpack %.*s %.*s\n", static_cast<int>(command.name.size()), command.name.data(),
                 static_cast<int>(command.usage.size()), command.usage.data());
  }
  return 2;
}
