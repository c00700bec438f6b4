// The signature paragraph of a catalogue page from anywhere, with the three
// paragraphs it covers: the input is the four texts as the page reader
// gives them, "signature", "extension", "common" and "independent", split
// at NUL bytes (an empty one is a paragraph without text). The check must
// never crash, judges against no trust file and writes none, and a page it
// takes must be refused once a paragraph that the signature covers changes.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dev/signed_catalogue.h"

namespace {

constexpr const char* kNoTrustFile = "/nonexistent-dev-fuzz/trust.kdb";

Paragraph paragraph(std::string text) {
  if (text.empty()) return {"", kio::Error("text find fail", kio::Error::Kind::kNoText)};
  return {std::move(text), kio::Error()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> texts;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 4; ++i) {
    const std::size_t nul = i < 3 ? std::min(in.find('\0'), in.size()) : in.size();
    texts.emplace_back(in.substr(0, nul));
    in.remove_prefix(std::min(nul + 1, in.size()));
  }
  CatalogueResponse response;
  response.signature = paragraph(texts[0]);
  response.extension = paragraph(texts[1]);
  response.common = paragraph(texts[2]);
  response.independent = paragraph(texts[3]);
  response.own = response.extension;
  const CatalogueTrust trust = CheckCatalogue(kNoTrustFile, "http://h/", {response}, false);
  if (trust.vouched_by.empty()) return 0;
  // Taken: it was signed and verified, and binds what it covers.
  if (trust.refused) std::abort();
  response.extension = paragraph(texts[1] + "x");
  response.own = response.extension;
  if (!CheckCatalogue(kNoTrustFile, "http://h/", {response}, false).refused) std::abort();
  return 0;
}
