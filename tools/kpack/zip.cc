// kpack zip SRC_DIR OUT: the archive of a directory tree.
#include <cstdio>

#include "kpack/command.h"
#include "kpack/kpack.h"

namespace {

int RunZip(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fputs("usage: kpack zip SRC_DIR OUT\n", stderr);
    return 2;
  }
  if (kio::Error err = kpack::Zip(args[0], args[1])) {
    std::fprintf(stderr, "kpack zip: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

[[maybe_unused]] const bool kZip =
    kpack::Register({"zip", "SRC_DIR OUT  archive the tree under SRC_DIR (its contents) into OUT", RunZip});

}  // namespace
