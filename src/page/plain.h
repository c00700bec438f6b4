// plain: the paragraphs of a plain page, read without building its tree.
// Catalogue pages are written by programs and use a handful of HTML's
// constructs: the doctype, a head with a title and meta tags, headings and
// p elements in the body, attributes, text, comments and the commonest
// character references. On such a page no p element can be inside another
// (a p or heading start tag closes the open p, and a heading holds text
// only) and every p ends up in the body, so the tree an HTML5 parser would
// build is known from one pass over the bytes: the paragraphs, their ids and
// their text come out as the parser would give them, in time and memory
// linear in the page, with no process of its own. A page that uses anything
// else is not plain and goes to the full parser.
#pragma once

#include <cstddef>
#include <string_view>

#include "page/selector.h"

namespace page {

// Fills `page` with what CollectParagraphs would give for the tree of
// `html`, and returns true; or returns false, leaving `page` empty,
// when the paragraphs would take more than `memory` bytes or the page uses
// anything beyond the plain constructs:
// - tags: start and end tags of html, head, body, p and h1 to h6, in any
//   case, and start tags of meta and title before the body begins; start
//   tags with any attributes (quoted, unquoted or empty, "/" before ">"),
//   end tags with none; in a heading, nothing but text and its end tag;
// - text: tab, line feed and printable characters, UTF-8 beyond ASCII
//   except C1 controls and noncharacters, a "<" only as a tag's start, and
//   a "&" only in &amp; &lt; &gt; &quot; or a decimal or hexadecimal
//   reference to a printable ASCII character, tab or line feed; a title's
//   text the same without "<";
// - comments without "--" before their end, and <!DOCTYPE html> before
//   any tag or text; no byte-order mark, no other "<!" or "<?" markup.
bool PlainParagraphs(std::string_view html, Paragraphs& page, std::size_t memory);

}  // namespace page
