// An archive from anywhere, extracted into a scratch folder: extraction must
// never crash, and nothing may ever be made outside the output directory.
#include <cstdlib>
#include <filesystem>

#include "fuzz/input_file.h"
#include "kzip/kzip.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* path = "archive.webp";
  WriteInputFile(path, data, size);
  // Both ways: the tests on and off must be equally safe.
  (void)kzip::Unzip(path, "out", size % 2 == 0);
  for (const auto& entry : fs::directory_iterator(".")) {
    std::string name = entry.path().filename().string();
    if (name != "archive.webp" && name != "out") std::abort();
  }
  for (const auto& entry : fs::directory_iterator("..")) {
    std::string name = entry.path().filename().string();
    if (name != "work" && name != "corpus" && name != "log" && name.rfind("crash-", 0) != 0 &&
        name.rfind("leak-", 0) != 0 && name.rfind("timeout-", 0) != 0 && name.rfind("oom-", 0) != 0) {
      std::abort();
    }
  }
  return 0;
}
