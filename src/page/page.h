// page: the text of a paragraph of an HTML page, read safely from any page.
// The parser's time grows with the square of the nesting depth on some
// markup, it does not check that memory was granted, and it frees its tree
// by recursion, so a hostile page could hang the program, flood its memory
// or overflow its stack. The parse therefore runs in a child process with
// limits on CPU time and memory (Limit); the child hands back only the
// paragraphs' text and never frees its tree: the process ends instead. A
// plain page (see plain.h), as catalogue writers make them, needs no tree
// and is read here, in one pass under the same memory limit.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "page/limit.h"
#include "page/selector.h"
#include "kio/kio.h"

namespace page {

// Reads the paragraphs of pages. The last page parsed is kept with its
// paragraphs: the catalogue asks for three paragraphs of one page, which is
// then parsed once, and a page that is the same again is only compared as
// it arrives, never stored twice.
class PageReader {
 public:
  // The reader reads `limits`, which outlive it, at each use.
  explicit PageReader(const Limit& limits) : limits_(limits) {}

  // A new page begins.
  void Start();
  // Takes the page's next bytes; false once the page is longer than
  // the limit's page_bytes.
  bool Add(std::string_view bytes);

  // The text of every `p` element of the page just read whose id is `id`,
  // in document order, joined with nothing between. Errors: "parse fail"
  // (the page cannot be parsed within the limits), "text find fail" (empty
  // text).
  std::pair<std::string, kio::Error> Text(std::string_view id);

  // Whether the page that the last call of Text read is, byte for byte, the
  // page that a call before it read: its paragraphs are then the very same.
  bool Again() const { return again_; }

  // Gives back the memory of the page last read and of its paragraphs, once
  // every text wanted of it has been taken: the next page is read anew.
  void Forget();

 private:
  // How the parse of a page ended: with its paragraphs; refused, because the
  // page needs more than the limits allow or the parser failed on it; or not
  // at all, because no process could be made (for want of resources, which
  // may come back).
  enum class Ended { kParsed, kRefused, kNotStarted };

  Ended Parse(std::string_view page, Paragraphs& found);

  const Limit& limits_;
  std::string page_;     // the page last parsed
  std::size_t same_ = 0;  // the new page's bytes so far are page_'s first same_ bytes
  bool other_ = false;    // or else they differ from page_, and are in next_
  std::string next_;
  bool arrived_ = false;  // a page began since the last one was parsed
  Paragraphs paragraphs_;
  Ended ended_ = Ended::kNotStarted;
  bool again_ = false;
};

}  // namespace page
