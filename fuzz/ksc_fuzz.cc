// A container file from anywhere: indexing it must never crash, never move
// backwards, and every recorded chunk must follow the one before it.
#include <cstdlib>

#include "fuzz/input_file.h"
#include "ksc/ksc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* path = "container.webp";
  WriteInputFile(path, data, size);
  auto c = ksc::Initksc();
  c.Path = path;
  c.Indexing = true;
  kio::Error err = c.Readf();
  if (c.Coversize % 512 != 0 || c.Chunkpos.size() != c.Chunksize.size()) std::abort();
  if (!err) {
    if (c.Subtype.size() != 4 || c.Reserved.size() != 8) std::abort();
    std::int64_t expect = c.Coversize + 16;
    for (std::size_t i = 0; i < c.Chunkpos.size(); ++i) {
      if (c.Chunkpos[i] != expect || c.Chunksize[i] < 0) std::abort();
      if (c.Chunkpos[i] + 8 > static_cast<std::int64_t>(size)) std::abort();
      expect = c.Chunkpos[i] + 8 + c.Chunksize[i];
    }
  }
  return 0;
}
