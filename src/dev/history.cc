// The history command.
#include <cstdio>

#include "dev/dev.h"

void History(Run& run) {
  run.Fail();
  std::printf("cannot history : not built\n");
}
