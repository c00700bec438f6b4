// Targets that read files get the fuzzer's input as a file in the scratch
// folder that fuzz/run starts them in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

inline void WriteInputFile(const char* path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}
