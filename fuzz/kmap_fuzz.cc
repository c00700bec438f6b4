// A chunk map from anywhere: the reader must never crash, and a map it takes
// must be one that the writer gives back byte for byte, whose chunks tile
// its declared size.
#include <cstdlib>

#include "kmap/kmap.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kio::ByteView in(data, size);
  auto [map, err] = kmap::Decode(in);
  if (err) {
    if (!map.chunks.empty()) std::abort();
    return 0;
  }
  std::uint64_t offset = 0;
  for (const kmap::Chunk& c : map.chunks) {
    if (c.offset != offset || c.length == 0 || c.length > map.params.max) std::abort();
    offset += c.length;
  }
  if (offset != map.size || !kio::Bequal(kmap::Encode(map), in)) std::abort();
  return 0;
}
