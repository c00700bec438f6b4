// A package from anywhere, unpacked in a scratch folder: unpacking must never
// crash, and nothing may be made outside the scratch directory it owns.
#include <cstdlib>
#include <filesystem>

#include "fuzz/input_file.h"
#include "kpkg/kpkg.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* path = "package.webp";
  WriteInputFile(path, data, size);
  kpkg::toolbox pkg;
  pkg.Osnum = 2;
  kpkg::Scratch scratch;
  (void)pkg.Unpack(path, scratch);
  for (const auto& entry : fs::directory_iterator(".")) {
    std::string name = entry.path().filename().string();
    if (name != "package.webp" && name != scratch.name) std::abort();
  }
  return 0;
}
