// kdb text from anywhere: the reader must never crash, the writer's text must
// always read back, and reading it back must write the same text again. The
// one known exception: the float texts "+Inf", "-Inf" and "NaN" read back as
// the integer 0, so from there on only the second round is compared.
#include <cstdlib>
#include <string>

#include "kdb/kdb.h"

namespace {

std::string RoundTrip(const std::string& text, bool must_read) {
  auto db = kdb::Initkdb();
  kio::Error err = db.Read(text);
  if (must_read && err) std::abort();
  auto [out, werr] = db.Write();
  if (werr) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string first = RoundTrip(text, false);
  std::string second = RoundTrip(first, true);
  std::string third = RoundTrip(second, true);
  if (second != third) std::abort();
  bool special = first.find("Inf") != std::string::npos || first.find("NaN") != std::string::npos;
  if (!special && first != second) std::abort();
  return 0;
}
