// The install command and the upgrade from a catalogue.
#include <cstdio>

#include "dev/dev.h"

void Install(Run& run, const std::vector<std::string>&) {
  run.Fail();
  std::printf("cannot install : not built\n");
}

void UpgradeFrom(Run& run, const std::vector<std::string>&) {
  run.Fail();
  std::printf("cannot upgrade : not built\n");
}
