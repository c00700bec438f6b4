// The verify command.
#include <cstdio>

#include "dev/dev.h"

void Verify(Run& run, const std::vector<std::string>&) {
  run.Fail();
  std::printf("cannot verify : not built\n");
}
