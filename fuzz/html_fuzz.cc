// A catalogue page from anywhere: parsing it and taking the text of its
// paragraphs must never crash, whatever the markup.
#include <gumbo.h>

#include <string>

#include "kcom/selector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  GumboOutput* doc =
      gumbo_parse_with_options(&kGumboDefaultOptions, reinterpret_cast<const char*>(data), size);
  const kcom::Paragraphs page = kcom::CollectParagraphs(doc->document);
  for (const char* id : {"extension", "common", "independent", "a-b", "1x"}) {
    (void)kcom::SelectedText(page, id, 1 << 20);
  }
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return 0;
}
