// A plain page read without its tree must give exactly what the HTML5
// parser gives, and every page that is not plain must be left to the parser.
#include "page/plain.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMemory = 1 << 20;

page::Paragraphs Parsed(const std::string& html) {
  GumboOutput* doc = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  page::Paragraphs page = page::CollectParagraphs(doc->document);
  gumbo_destroy_output(&kGumboDefaultOptions, doc);
  return page;
}

std::string Show(const page::Paragraphs& page) {
  std::string out = "[" + page.text + "]";
  for (const auto& p : page.found) {
    out += " " + p.id + ":" + std::to_string(p.begin) + "-" + std::to_string(p.end);
  }
  return out;
}

// Plain or not, and when plain, the parser's paragraphs.
void Check(const std::string& html, bool plain) {
  page::Paragraphs page;
  ASSERT_EQ(page::PlainParagraphs(html, page, kMemory), plain) << html;
  if (plain) {
    ASSERT_EQ(Show(page), Show(Parsed(html))) << html;
  }
}

TEST(PlainPage, GivesWhatTheParserGives) {
  struct Case {
    std::string html;
    std::string text;  // of p#a, when the page is plain
  };
  const std::vector<Case> cases = {
      {"<html><body><p id=\"a\">0.name = \"x\"\n0.num = 3</p></body></html>", "0.name = \"x\"\n0.num = 3"},
      {"<p id=a>one<p id=b>two<p id=a>three", "onethree"},             // a p closes the open one
      {"<P ID='a' Id=b>x</P>", "x"},                                     // case, first attribute wins
      {"<p class=z id=a>x</p><p id=b>y", "x"},
      {"<p id=a>x</p>y<p>z</p>w", "x"},                                  // text outside paragraphs
      {"<p id=a>x</body>y</html> z\n", "xy z\n"},                        // </body> leaves the p open
      {"<p id=a>x</body><p id=a>y", "xy"},
      {"</p><p id=a>x</p></p>", "x"},                                    // </p> without a p
      {"<head><p id=a>x</p></head>", "x"},                               // a p leaves the head
      {"<html><head></head><body><head><p id=a>x<body id=q><html>y", "xy"},
      {"text first <p id=a>x", "x"},
      {"<p id=\"a\"/>x", "x"},                                           // "/" on a p is dropped
      {"<p id=a/>x<p id=a>y", "y"},                                      // an unquoted value takes it
      {"<p/id=a>x", "x"},
      {"<p id = a >x", "x"},
      {"<p id=\"a\"class=c>x", "x"},
      {"<p id=a\tclass=c\n>x", "x"},
      {"<p id=>x<p id=a>y", "y"},                                        // an empty id selects nothing
      {"<p id>x<p id=a>y", "y"},
      {"<p =id=a>x<p id=a>y", "y"},                                      // a name may start with "="
      {"<p id=\"a>b\">x<p id=a>y", "y"},
      {"<p id=&quot;a>x<p id=a>y", "y"},
      {"<p id=a&#45;b>x<p id=a>y", "y"},
      {"<p id=\"&#97;\">x", "x"},                                        // references in values
      {"<p i&#100;=a>x<p id=a>y", "y"},                                  // and not in names
      {"<p id=a>&amp;&lt;&gt;&quot;&#65;&#x42;&#X43;&#9;&#10;&#126;</p>", "&<>\"ABC\t\n~"},
      {"<p id=a>&#0000065;</p>", "A"},
      {"<p id=a>caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBB\xBF</p>", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBB\xBF"},
      {"<p id=\xC3\xA9>x<p id=a>y", "y"},
      {"<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>a &amp; b</title></head><body>\n"
       "<h2>a</h2>\n<p id=\"a\">\n0.name = \"x\"\n</p>\n<h2>b</h2>\n<p id=\"b\">\ny</p>\n</body></html>\n",
       "\n0.name = \"x\"\n"},                                                   // as kpack writes it
      {"<!-- c --> \n<!doctype   HTML ><p id=a>x<!---->y<!-- <p id=a> -->z", "xyz"},
      {"<p id=a>x<h2>y</h2>z<p id=a>w", "xw"},                           // a heading closes the p
      {"<p id=a>x</h3>y", "xy"},                                         // and its end tag alone does not
      {"<h1>t</h6><p id=a>x", "x"},
      {"<title>t</title><meta a=b><p id=a>x", "x"},
      {"<head></head><title>t</TITLE ><p id=a>x", "x"},                 // back into the head
      {"&#10;&#9; <meta><p id=a>x", "x"},                                // white space is no body yet
      {"<p id=a></p>", ""},
      {"<p id=a>x\n\n   \t</p>", "x\n\n   \t"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Check(c.html, true);
    page::Paragraphs page;
    ASSERT_TRUE(page::PlainParagraphs(c.html, page, kMemory));
    std::string text;
    for (const auto& p : page.found) {
      if (p.id == "a") text += page.text.substr(p.begin, p.end - p.begin);
    }
    EXPECT_EQ(text, c.text) << c.html;
  }
}

TEST(PlainPage, LeavesEverythingElseToTheParser) {
  for (const std::string& html : std::vector<std::string>{
           "<?xml?><p id=a>x", "<p id=a>x<b>y</b>",
           "<div><p id=a>x</div>", "<p id=a>x<br>", "<pre><p id=a>x", "<p id=a>1 < 2", "<p id=a>x</ p>",
           "<p id=a>x</p/>", "<p id=a>x</p class=b>", "<p id=a", "<p id=\"a>x", "<p id=a>x</p",
           "<p id=a>x&", "<p id=a>&nbsp;", "<p id=a>&amp", "<p id=a>&AMP;", "<p id=a>&#13;", "<p id=a>&#0;",
           "<p id=a>&#127;", "<p id=a>&#x80;", "<p id=a>&#;", "<p id=a>&#65", "<p id=a>&#99999999999;",
           "<p id=a>x\ry", "<p id=a>x\fy", std::string("<p id=a>x\0y", 10), "<p id=a>\x7F", "\xEF\xBB\xBF<p id=a>x",
           "<p id=a>\xC2\x85", "<p id=a>\xEF\xB7\x90", "<p id=a>\xEF\xBF\xBE", "<p id=a>\xF4\x8F\xBF\xBF",
           "<p id=a>\xC0\xAF", "<p id=a>\xED\xA0\x80", "<p id=a>\xE2\x82", "<p id=a>\xFF", "<p id=\"\xFF\">x",
           "<p id=a>x<p\ry", "<pa id=a>x", "<p\x01>x", "<body/><p id=a>x</bodyx>",
           "<p id=a>x<!-- a -- b -->", "<p id=a>x<!-->", "<p id=a>x<!--->", "<p id=a>x<!-- -", "<p id=a>x<!--->-->",
           "<p id=a>x<!--\x01-->", "<p id=a>x<!doctype html>", "x<!DOCTYPE html><p id=a>x",
           "<html><!DOCTYPE html><p id=a>x", "<!DOCTYPE html SYSTEM \"about:legacy-compat\"><p id=a>x",
           "<!DOCTYPEhtml><p id=a>x", "<!DOCTYPE htm><p id=a>x", "<p id=a>x<title>t</title>", "x<meta>",
           "<body><meta>", "<title>a<b</title><p id=a>x", "<title>t</titl><p id=a>x", "<title>t", "<title>t</title x>",
           "<p id=a>x</title>", "<p id=a>x</meta>", "<h2><p id=a>x", "<h2>x<b>y</b></h2>", "<h7>x", "<h2>x</p>",
           // tables and lists, whose paragraphs a parser may move
           "<table><p id=\"extension\"><li><p id=\"common\">&copy</li><p id=\"common\">=",
           "<p id=a>1<table><td><p id=a>2</td></tr><p id=a>3", "<p id=a>1<li><p id=a>2",
       }) {
    Check(html, false);
  }
}

// The paragraphs of a plain page are held in the program's own memory, so a
// page that would need more than the limit is left to the parser's limits.
TEST(PlainPage, MemoryIsBounded) {
  std::string html;
  for (int i = 0; i < 10000; ++i) html += "<p id=a>";
  page::Paragraphs page;
  EXPECT_FALSE(page::PlainParagraphs(html, page, html.size() + 100 * sizeof(page::Paragraphs::Paragraph)));
  EXPECT_TRUE(page.found.empty() && page.text.capacity() < html.size());  // given back
  EXPECT_TRUE(page::PlainParagraphs(html, page, html.size() + 20000 * sizeof(page::Paragraphs::Paragraph)));
  EXPECT_EQ(page.found.size(), 10000u);
  EXPECT_FALSE(page::PlainParagraphs(html, page, html.size() - 1));
  const std::string long_id = "<p id=" + std::string(1000, 'x') + ">y";
  EXPECT_FALSE(page::PlainParagraphs(long_id, page, long_id.size() + 900));
  EXPECT_TRUE(page::PlainParagraphs(long_id, page, long_id.size() + 1100));
}

// Pages made of the plain constructs and their near misses, at random: each
// one that is taken as plain must give what the parser gives.
TEST(PlainPage, RandomPagesAgreeWithTheParser) {
  const std::vector<std::string> tags = {"p",    "P",    "p",     "html", "HTML", "body", "Body",
                                         "head", "HEAD", "title", "meta", "h2",   "H6"};
  const std::vector<std::string> names = {"id", "ID", "iD", "class", "=", "\"", "id/", "i&amp;d"};
  const std::vector<std::string> values = {"a",   "b",     "extension", "-x",      "--",      "1x", "a b",
                                           "",    "\xC3\xA9", "&amp;x", "a&#45;b", "&#x61;", ">",  "a/"};
  const std::vector<std::string> gaps = {"", " ", "\n", "\t", "/", " / ", "  \n "};
  const std::vector<std::string> texts = {
      "abc",    " ",      "\n",  "\t",    "&amp;",    "&lt;",         "&gt;",             "&quot;", "&#65;",
      "&#x41;", "&#X3c;", "&#9;", "&#10;", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", ">",      "\"",
      "'",      "=",      "/",    "0.name = \"x\"\n", "<!-- c -->", "<!---->", "<!DOCTYPE html>"};
  // Near misses, now and then: each makes the page one for the parser.
  const std::vector<std::string> misses = {"&#13;", "&nbsp;", "&amp", "&", "\xC2\x85", "\xEF\xB7\x90", "\xFF",
                                           "\r",    "<!-- a -- b -->", "<", "<b>", "</div>", "<br/>"};
  std::mt19937 random(20261215);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
  int plain = 0;
  const int pages = 40000;
  for (int n = 0; n < pages; ++n) {
    std::string html;
    const int tokens = std::uniform_int_distribution<int>(0, 24)(random);
    for (int t = 0; t < tokens; ++t) {
      const int kind = std::uniform_int_distribution<int>(0, 9)(random);
      if (kind < 3) {  // a start tag
        html.append("<").append(pick(tags));
        const int attributes = std::uniform_int_distribution<int>(0, 3)(random);
        for (int a = 0; a < attributes; ++a) {
          html.append(pick(gaps)).append(chance(90) ? " " : "");
          html += pick(names);
          if (chance(80)) {
            html += chance(80) ? "=" : " = ";
            const std::string value = pick(values);
            const int quote = std::uniform_int_distribution<int>(0, 2)(random);
            const char* marks = quote == 0 ? "\"" : quote == 1 ? "'" : "";
            html.append(marks).append(value).append(marks);
          }
        }
        html += chance(20) ? pick(gaps) : "";
        html += ">";
      } else if (kind < 5) {  // an end tag
        html.append("</").append(pick(tags)).append(chance(10) ? pick(gaps) : "").append(">");
      } else {
        html += chance(3) ? pick(misses) : pick(texts);
      }
    }
    page::Paragraphs page;
    if (page::PlainParagraphs(html, page, kMemory)) {
      ++plain;
      ASSERT_EQ(Show(page), Show(Parsed(html))) << html;
    }
  }
  // The pages must exercise the plain reading, not only its refusals.
  EXPECT_GT(plain, pages / 10);
}

}  // namespace
