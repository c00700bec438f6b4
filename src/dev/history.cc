// The history command: the changes to what is installed, oldest first, as
// the history file keeps them.
#include <cstdio>

#include "dev/dev.h"
#include "dev/installed.h"
#include "dev/state.h"
#include "kio/kio.h"

void History(Run& run) {
  auto [here, here_err] = kio::Open(".", "r");
  if (here_err) throw kio::Fault("cannot open the program's folder : " + here_err.message());
  auto [file, err] = OpenHistory(here);
  if (err) {
    run.Fail();
    std::printf("cannot read the history\n");
    kio::Cause("history ./" + std::string(kStateDir) + "/history", err.message());
    return;
  }
  if (!file) return;
  // Its lines were made visible as they were written; they pass as they are.
  kio::Bytes block(std::size_t{1} << 20);
  for (;;) {
    auto [got, read_err] = kio::ReadFull(file, block);
    std::fwrite(block.data(), 1, got, stdout);
    if (read_err) {
      run.Fail();
      std::printf("cannot read the history\n");
      kio::Cause("history", read_err.message());
      return;
    }
    if (got < block.size()) return;
  }
}
