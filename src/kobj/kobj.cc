#include "kobj/kobj.h"

#include <unistd.h>

#include <algorithm>

#include "kio/kio.h"

namespace kobj {

std::vector<std::string> Repath(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + std::max(argc, 0));
  if (args.empty()) throw kio::Fault("empty argument list: the program's directory is unknown");
  std::string self = kio::Absolute(args[0]).first;
  std::replace(self.begin(), self.end(), '\\', '/');
  std::size_t slash = self.rfind('/');
  if (slash == std::string::npos) {
    throw kio::Fault("cannot make the program path absolute: " + args[0]);
  }
  std::string dir = self.substr(0, slash);
  // A program in the root directory gives empty text; the change then fails
  // and the working directory stays where it was.
  if (!dir.empty() && !kio::HasNul(dir)) (void)::chdir(dir.c_str());
  return args;
}

}  // namespace kobj
