// A trust file's text from anywhere: the reader must never crash, and what
// it takes, written back, must read again as the same entries, each of
// which then trusts its own key for its name.
#include <cstdlib>
#include <string>

#include "dev/trust.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [trust, err] = TrustFromText(std::string(reinterpret_cast<const char*>(data), size));
  if (err) return 0;
  auto [text, write_err] = trust.doc.Write();
  if (write_err) std::abort();
  auto [again, again_err] = TrustFromText(text);
  if (again_err || again.enforce != trust.enforce || again.entries.size() != trust.entries.size() ||
      again.catalogues.size() != trust.catalogues.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < trust.entries.size(); ++i) {
    const TrustEntry &a = trust.entries[i], &b = again.entries[i];
    if (a.name != b.name || a.key != b.key || a.from != b.from) std::abort();
    if (Judge(trust, a.name, a.key) != Verdict::kTrusted) std::abort();
  }
  for (std::size_t i = 0; i < trust.catalogues.size(); ++i) {
    const CataloguePin &a = trust.catalogues[i], &b = again.catalogues[i];
    if (a.url != b.url || a.id != b.id || a.key != b.key || a.serial != b.serial || a.digest != b.digest) {
      std::abort();
    }
  }
  return 0;
}
