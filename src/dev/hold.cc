// The hold command.
#include <cstdio>

#include "dev/dev.h"

void Hold(Run& run, const std::string&, bool) {
  run.Fail();
  std::printf("cannot hold : not built\n");
}
