// selector: the one CSS selector the client needs, `p#ID`, over a gumbo
// document tree. No selector engine is packaged for C/C++ here, and this one
// form is all the catalogue page asks for.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace page {

// True when `id` is a plain CSS identifier: an optional "-" (or "--"), then a
// letter, "_" or non-ASCII character, then letters, digits, "_", "-" or
// non-ASCII characters. Escapes are not taken.
bool IsIdent(std::string_view id);

// What `p#id` can find in one document, for every id at once, so that one
// parse serves every paragraph asked for. The text content of a `p` element
// is the data of the text nodes below it in document order, and those nodes
// follow one another in a walk of the whole document: each element's text is
// one stretch of `text`, which holds the text nodes that lie inside some
// collected element.
struct Paragraphs {
  struct Paragraph {
    std::string id;
    std::size_t begin = 0;  // its text is text[begin, end)
    std::size_t end = 0;
  };
  std::string text;
  std::vector<Paragraph> found;  // every `p` with an id that is a plain identifier, in document order
};

// Collects the paragraphs of the document below `root` (markup removed,
// comments left out; gumbo has already decoded character references).
Paragraphs CollectParagraphs(const GumboNode* root);

// The text content of every element that `p#id` selects, in document order,
// joined with nothing between: each selected element counts once, and one
// inside another gives its text again. An id that is not a plain identifier
// forms no valid selector and matches nothing. Nothing when the text would be
// longer than `cap` bytes.
std::optional<std::string> SelectedText(const Paragraphs& page, std::string_view id, std::size_t cap);

}  // namespace page
