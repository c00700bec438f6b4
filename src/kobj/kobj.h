// kobj: start-up helper of the program.
#pragma once

#include <string>
#include <vector>

namespace kobj {

// Makes the directory that holds the program file the working directory and
// returns a copy of the argument list, unchanged. The program's directory is
// the part in front of the last "/" of the absolute, cleaned position 0; a
// failed change of directory is not reported (the working directory stays).
// An empty argument list, or a position 0 that cannot be made absolute, is a
// kio::Fault.
std::vector<std::string> Repath(int argc, const char* const* argv);

}  // namespace kobj
