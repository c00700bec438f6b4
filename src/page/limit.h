// limit: how large a page may be and what its parse may cost. The caller
// owns the values and passes them in.
#pragma once

#include <chrono>
#include <cstdint>

namespace page {

struct Limit {
  std::int64_t page_bytes = 64 << 20;          // a longer page cannot be read
  // A page whose parse needs more CPU time or memory than this cannot be
  // read, nor a paragraph text longer than this memory.
  std::chrono::seconds parse_cpu{4};
  std::int64_t parse_memory = std::int64_t{384} << 20;
};

}  // namespace page
