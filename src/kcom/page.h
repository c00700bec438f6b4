// page: the text of a paragraph of an HTML page, read safely from any page.
// The parser's time grows with the square of the nesting depth on some
// markup, it does not check that memory was granted, and it frees its tree
// by recursion, so a hostile page could hang the program, flood its memory
// or overflow its stack. The parse therefore runs in a child process with
// limits on CPU time and memory (Limits()); the child hands back only the
// paragraphs' text and never frees its tree: the process ends instead.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kio/kio.h"

namespace kcom {

// The text of every `p` element of `page` whose id is `id`, in document
// order, joined with nothing between. The last page parsed is kept with its
// paragraphs: the catalogue asks for three paragraphs of one page, which is
// then parsed once. Errors: "parse fail" (the page cannot be parsed within
// the limits), "text find fail" (empty text).
std::pair<std::string, kio::Error> PageText(std::string page, std::string_view id);

}  // namespace kcom
