// The remove command.
#include <cstdio>

#include "dev/dev.h"

void Remove(Run& run, const std::string&) {
  run.Fail();
  std::printf("cannot remove : not built\n");
}
