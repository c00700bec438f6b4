// A catalogue page from anywhere: parsing it and taking the text of its
// paragraphs must never crash, whatever the markup; and a page read as a
// plain one, without its tree, must give exactly what the parser gives.
#include <gumbo.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "page/plain.h"
#include "page/selector.h"

namespace {

bool Same(const page::Paragraphs& a, const page::Paragraphs& b) {
  if (a.text != b.text || a.found.size() != b.found.size()) return false;
  for (std::size_t i = 0; i < a.found.size(); ++i) {
    const auto &x = a.found[i], &y = b.found[i];
    if (x.id != y.id || x.begin != y.begin || x.end != y.end) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  const page::Paragraphs page = page::CollectParagraphs(doc->document);
  for (const char* id : {"extension", "common", "independent", "a-b", "1x"}) {
    (void)page::SelectedText(page, id, 1 << 20);
  }
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  page::Paragraphs plain;
  if (page::PlainParagraphs(html, plain, std::size_t{1} << 30) && !Same(plain, page)) std::abort();
  return 0;
}
