// Runs the built `dev` program on a small file system of its own: a tmpfs
// mounted in a mount namespace of its own (unshare -rm: allowed to root and,
// where user namespaces are, to any user), so that nothing stays mounted
// whatever becomes of the test, and a full disk harms nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_dev.h"

namespace devtest {

struct SmallDisk {
  int mib = 48;  // the file system's size, besides the room of the program
  // Files and folders copied onto it before the run: (here, its name there).
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  // When set, a file "filler" takes what is free but this many bytes before the run.
  std::int64_t leave_free = -1;
};

// What a run left on its small file system.
struct OnSmallDisk {
  RunResult run;              // standard error without the helper's own line
  std::int64_t avail = -1;    // bytes free once it ended; -1: the run did not get that far
  std::int64_t before = -1;   // bytes free just before it ran
  // Every file left, by its path from the top ("./a/b"), with its size;
  // "./dev" and "./filler" left out.
  std::map<std::string, std::int64_t> files;
  double seconds = 0;
  // Why the small file system could not be had, or empty.
  std::string cannot;
};

// Runs `dev ARGS` from the top of a fresh small file system. A machine where
// one cannot be mounted says so in `cannot`: the tests fail with it, for the
// bound on the disk cannot be shown otherwise.
OnSmallDisk RunOnSmallDisk(const SmallDisk& disk, const std::vector<std::string>& args);

}  // namespace devtest
