// selector: the one CSS selector the client needs, `p#ID`, matched over a
// gumbo document tree. No selector engine is packaged for C/C++ here, and this
// one form is all the catalogue page asks for.
#pragma once

#include <gumbo.h>

#include <string>
#include <string_view>
#include <vector>

namespace kcom {

// True when `id` is a plain CSS identifier: an optional "-" (or "--"), then a
// letter, "_" or non-ASCII character, then letters, digits, "_", "-" or
// non-ASCII characters. Escapes are not taken.
bool IsIdent(std::string_view id);

// The elements that the selector `p#id` finds under `root`, in document order,
// each once. An id that is not a plain CSS identifier does not form a valid
// selector, and an invalid selector matches nothing: the result is empty.
std::vector<const GumboNode*> SelectParagraphs(const GumboNode* root, std::string_view id);

// Appends the text content of `node`: the data of every text node below it in
// document order (markup removed, comments left out; gumbo has already
// decoded character references).
void AppendText(const GumboNode* node, std::string& out);

}  // namespace kcom
