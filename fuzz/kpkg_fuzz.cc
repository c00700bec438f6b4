// A package from anywhere, unpacked in a scratch folder: unpacking must never
// crash, and nothing may be made outside the scratch directory it owns.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "kpkg/kpkg.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* path = "package.webp";
  std::FILE* f = std::fopen(path, "wb");
  if (!f) std::abort();
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  kpkg::toolbox pkg;
  pkg.Osnum = 2;
  (void)pkg.Unpack(path);
  for (const auto& entry : fs::directory_iterator(".")) {
    std::string name = entry.path().filename().string();
    if (name != "package.webp" && name != "temp675") std::abort();
  }
  return 0;
}
