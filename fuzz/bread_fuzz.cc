// Hex text from anywhere: Bread must never crash, and what it accepts must
// print back as the same text in lowercase.
#include <cstdlib>
#include <string>

#include "kio/kio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto [bytes, err] = kio::Bread(text);
  if (err) {
    if (!bytes.empty()) std::abort();
    return 0;
  }
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (kio::Bprint(bytes) != lower) std::abort();
  return 0;
}
