// kcom's outside names against a loopback server: the paragraph texts of
// Gettxt and Gettxts and every error message they give, hostile pages, and
// the one pool that the catalogue's fetches and a download share.
#include "kcom/kcom.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/net_fixture.h"

namespace {

using devtest::Pattern;
using devtest::Reply;
using devtest::TestServer;

class KcomTest : public devtest::NetTest {};

// kcom prints nothing: the cause of a failure is handed up, whole, to the
// receiver the caller gives, at the moment it is known.
TEST_F(KcomTest, CausesAreHandedUpNotPrinted) {
  Reply missing = Page("gone");
  missing.status = 404;
  server_.Set("/list.html", missing);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(kcom::Gettxt(server_.Url("list.html"), "a").second.message(), "200 fail");
  double progress = -1;
  EXPECT_EQ(kcom::Download(server_.Url(), "none", 1, (dir_ / "none").string(), progress).message(),
            "connection fail");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  std::vector<std::string> said;
  const kcom::Notices notices = [&](const kcom::Notice& n) { said.push_back(n.what + " | " + n.cause + " | " + n.once); };
  kcom::Gettxt(server_.Url("list.html"), "a", notices);
  kcom::Download(server_.Url(), "none", 1, (dir_ / "none").string(), progress, nullptr, {}, notices);
  EXPECT_EQ(said, (std::vector<std::string>{"catalogue a | " + server_.Url("list.html") + ": 404 Not Found | ",
                                            "download none piece 0 | " + server_.Url("none.0") + ": 404 Not Found | "}));
}

TEST_F(KcomTest, GettxtParagraphText) {
  struct Case {
    std::string page, id, text, err;
  };
  const std::vector<Case> cases = {
      {"<p id=a>one</p><div><p id=b>x</p><p id=a>two</p></div>", "a", "onetwo", ""},
      {"<p id=a>x<b>y<i>z</i></b>&amp;&lt;&#65;&eacute;<!-- no -->w</p>", "a", "xyz&<A\xc3\xa9w", ""},
      {"<p id=a>\n0.name = \"x\"\n</p>", "a", "\n0.name = \"x\"\n", ""},
      // a paragraph ends where the next one starts
      {"<p id=a>one<p id=a>two", "a", "onetwo", ""},
      {"<div id=a>not a paragraph</div><P ID=a>caps</P>", "a", "caps", ""},
      {"<p id=a></p><p id=a><b></b><!-- c --></p>", "a", "", "text find fail"},
      {"<p id=b>other</p>", "a", "", "text find fail"},
      {"<p id=A>case</p>", "a", "", "text find fail"},
      {"", "a", "", "text find fail"},
      {"<p id=a>\xff\xfe" "bytes</p>", "a", "\xef\xbf\xbd\xef\xbf\xbd" "bytes", ""},
      // a NUL never reaches the text: dropped raw, replaced when referenced
      {std::string("<p id=a>a\0b&#0;c</p>", 20), "a", "ab\xef\xbf\xbd" "c", ""},
      // ids that are not plain CSS identifiers match nothing, even when present
      {"<p id=\"a b\">x</p>", "a b", "", "text find fail"},
      {"<p id=1a>x</p>", "1a", "", "text find fail"},
      {"<p id=\"a.b\">x</p>", "a.b", "", "text find fail"},
      {"<p id=\"\">x</p>", "", "", "text find fail"},
      {"<p id=-a_1-\xc3\xa9>x</p>", "-a_1-\xc3\xa9", "x", ""},
      // a paragraph inside another gives its text again, after the outer one's
      {"<p id=a>1<table><td><p id=a>2</table>3", "a", "1232", ""},
      {"<p id=a>1<button><p id=a>2</button>3", "a", "1232", ""},
      {"<p id=a><b>1<p id=a>2</b>3", "a", "123", ""},
      {"<template><p id=a>t</p></template><p id=a>u", "a", "tu", ""},
      {"<p id=a><svg><![CDATA[c<d]]></svg>e", "a", "c<de", ""},
      {"<p id=a><script>s</script><style>t</style><textarea>u</textarea>", "a", "stu", ""},
      {"<p id=a id=b>x</p><p id=b id=a>y</p>", "a", "x", ""},  // the first id counts
      {"<table><p id=a>x<td>y</table>", "a", "x", ""},
      {"<select><p id=a>x</select>", "a", "", "text find fail"},
      // paragraphs that a table moves (foster parenting) are joined in the
      // tree's order, not the source's: here the third goes before the table
      // that holds the second, inside the first
      {"<p id=a>1<table><td><p id=a>2</td></tr><p id=a>3", "a", "13232", ""},
      {"<table><td>x</td><p id=b>late</p></table><p id=b>end", "b", "lateend", ""},
      // both move before the table, the first closed by the <li>, the second
      // after the <li> that holds the first
      {"<table><p id=\"extension\"><li><p id=\"common\">&copy</li><p id=\"common\">=", "common",
       "\xc2\xa9=", ""},
      // references to control characters come back as they are
      {"<p id=a>&#27;[2J&#x9d;&#7;</p>", "a", "\x1b[2J\xc2\x9d\x07", ""},
  };
  for (const auto& c : cases) {
    server_.Set("/list.html", Page(c.page));
    auto [text, err] = kcom::Gettxt(server_.Url("list.html"), c.id);
    EXPECT_EQ(text, c.text) << c.page;
    EXPECT_EQ(err.message(), c.err) << c.page;
  }
}

TEST_F(KcomTest, GettxtReadsEachPageItIsGiven) {
  // The three paragraphs of one page come from one parse; a changed page is
  // parsed anew.
  server_.Set("/list.html", Page("<p id=a>one</p><p id=b>two</p>"));
  EXPECT_EQ(kcom::Gettxt(server_.Url("list.html"), "a").first, "one");
  EXPECT_EQ(kcom::Gettxt(server_.Url("list.html"), "b").first, "two");
  server_.Set("/list.html", Page("<p id=a>three</p>"));
  EXPECT_EQ(kcom::Gettxt(server_.Url("list.html"), "a").first, "three");
  EXPECT_EQ(kcom::Gettxt(server_.Url("list.html"), "b").second.message(), "text find fail");
  EXPECT_EQ(server_.Requests().size(), 4u);
}

TEST_F(KcomTest, GettxtsFetchAtOnceAndReadEachIdFromItsOwnResponse) {
  // Three responses that differ, each long enough to arrive in many blocks
  // while the others wait; which fetch gets which is the server's order.
  auto page = [](int k) {
    const std::string r = "r" + std::to_string(k);
    Reply reply;
    reply.body = "<p id=a>" + r + "</p><p id=pad>" + std::string(2 << 20, 'x') + "</p><p id=b>" + r +
                 "</p><p id=c>" + r + "</p><p id=d>" + r + "</p>";
    reply.delay_ms = 300;  // held long enough for the others to arrive too
    return reply;
  };
  Reply missing;
  missing.status = 404;
  missing.delay_ms = 300;
  struct Case {
    std::vector<Reply> replies;
    int failed;  // fetches that end "200 fail"
  };
  const std::vector<Case> cases = {{{page(1), page(2), page(3)}, 0}, {{page(1), missing, page(3)}, 1}};
  for (const Case& c : cases) {
    TestServer server;
    server.Script("/list.html", c.replies);
    const auto pages = kcom::Gettxts(server.Url("list.html"), {"a", "b", "c"}, {"d"});
    ASSERT_EQ(pages.size(), 3u);
    std::set<std::string> seen;
    int failed = 0;
    for (const kcom::PageTexts& response : pages) {
      const auto& texts = response.texts;
      EXPECT_EQ(response.same, kcom::PageTexts::kNotSame);  // each page differs
      ASSERT_EQ(texts.size(), 2u);
      if (texts[0].second.message() == "200 fail") {
        ++failed;
        EXPECT_EQ(texts[1].second.message(), "200 fail");
        continue;
      }
      EXPECT_FALSE(texts[0].second) << texts[0].second.message();
      EXPECT_EQ(texts[1].first, texts[0].first) << texts[1].second.message();  // `also` from the same response
      seen.insert(texts[0].first);
    }
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(seen.size(), 3u - static_cast<std::size_t>(c.failed));  // each from a response of its own
    EXPECT_EQ(server.Busiest(), 3);
    EXPECT_EQ(server.Connections(), 3);
  }
}

TEST_F(KcomTest, FailingPageCostsOneScheduleOfTries) {
  // Tries 0.3, 0.6 and 1.2 s apart: one schedule is 2.1 s, three one after
  // another would be 6.3 s.
  kcom::Limits().retry_wait = std::chrono::milliseconds(300);
  Reply broken;
  broken.status = 500;
  server_.Set("/list.html", broken);
  const auto start = std::chrono::steady_clock::now();
  const auto pages = kcom::Gettxts(server_.Url("list.html"), {"a", "b", "c"});
  const auto took = std::chrono::steady_clock::now() - start;
  for (const kcom::PageTexts& response : pages) EXPECT_EQ(response.texts[0].second.message(), "200 fail");
  EXPECT_EQ(server_.Requests().size(), 12u);
  EXPECT_LT(took, std::chrono::milliseconds(4200));
}

TEST_F(KcomTest, DownloadGoesOnOverTheConnectionsOfThePage) {
  // The page's three fetches open three connections; the pieces after them
  // open no more than the pieces in flight need.
  for (int count : {2, 8}) {
    TestServer server;
    server.Set("/list.html", Page("<p id=a>x</p>"));
    for (int i = 0; i < count; ++i) server.Set("/app." + std::to_string(i), File(Pattern(100000, i)));
    kcom::Gettxts(server.Url("list.html"), {"a", "a", "a"});
    double progress = 0;
    auto err = kcom::Download(server.Url(), "app", count, (dir_ / "app_dwn.webp").string(), progress);
    EXPECT_FALSE(err) << err.message();
    EXPECT_LE(server.Connections(), std::max(3, std::min(count, kcom::Limits().in_flight))) << count;
  }
}

TEST_F(KcomTest, GettxtsReadsEveryIdFromEachResponse) {
  // Several ids of one response, the first page of a run among them; the
  // same page again names the response that holds its paragraphs.
  server_.Set("/list.html", Page("<p id=a>one</p><p id=b>two</p>"));
  const auto pages = kcom::Gettxts(server_.Url("list.html"), {"a", "b", "a"}, {"a", "b", "c"});
  ASSERT_EQ(pages.size(), 3u);
  const auto& texts = pages[0].texts;
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0].first, "one");
  EXPECT_EQ(texts[1].first, "one");
  EXPECT_EQ(texts[2].first, "two");
  EXPECT_EQ(texts[3].second.message(), "text find fail");
  EXPECT_EQ(pages[0].same, kcom::PageTexts::kNotSame);
  for (std::size_t k : {1, 2}) {
    ASSERT_EQ(pages[k].texts.size(), 1u);
    EXPECT_EQ(pages[k].texts[0].first, k == 1 ? "two" : "one");
    EXPECT_EQ(pages[k].same, 0u);
  }

  // The ids of `also` after the first are read only when the first has a
  // text; otherwise they share its error.
  server_.Set("/list.html", Page("<p id=a>three</p>"));
  const auto gated = kcom::Gettxts(server_.Url("list.html"), {"a"}, {"c", "a"});
  ASSERT_EQ(gated[0].texts.size(), 3u);
  EXPECT_EQ(gated[0].texts[0].first, "three");
  for (std::size_t i : {1, 2}) {
    EXPECT_EQ(gated[0].texts[i].first, "");
    EXPECT_EQ(gated[0].texts[i].second.message(), "text find fail");
  }
}

std::string Repeat(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}


TEST_F(KcomTest, GettxtHostilePages) {
  using std::chrono::seconds;
  // Paragraphs nested n deep through tables, each holding 20 bytes of its
  // own: the innermost text is given n times, 20 n^2 / 2 bytes in all.
  const auto nested = [](int n) { return Repeat("<p id=a>xxxxxxxxxxxxxxxxxxxx<table><td>", n); };
  std::string nested_text;
  for (int i = 300; i > 0; --i) nested_text += std::string(20 * static_cast<std::size_t>(i), 'x');
  struct Case {
    std::string what, page, text, err;
    std::int64_t memory = 128 << 20;
    seconds cpu = kcom::Limits().parse_cpu;
  };
  const std::vector<Case> cases = {
      // the parser frees such a tree by recursion, and a parse may not
      {"300,000 nested span", "<p id=a>" + Repeat("<span>", 300000) + "deep", "deep", ""},
      // the parser's checks walk the open elements: time grows with depth^2
      {"100,000 nested div", Repeat("<div>", 100000) + "<p id=a>x", "", "parse fail", 128 << 20, seconds(1)},
      {"1,000,000 nested b", "<p id=a>" + Repeat("<b>", 1000000) + "x", "", "parse fail", 128 << 20, seconds(1)},
      {"100,000 elements", "<p id=a>x" + Repeat("<i></i>", 100000), "x", ""},
      {"100,000 elements in 8 MiB", "<p id=a>y" + Repeat("<i></i>", 100000), "", "parse fail", 8 << 20},
      // the parser stops the process on a failed assertion
      {"parser assertion", "<p id=a>x<table><td><svg><select><desc><table><table>", "", "parse fail"},
      {"300 nested paragraphs", nested(300), nested_text, ""},
      {"3,000 nested paragraphs", nested(3000), "", "parse fail", 64 << 20},  // 90 MB of text
  };
  // Each page differs from the one before: an identical page would not be
  // parsed again.
  for (const auto& c : cases) {
    kcom::Limits().parse_memory = c.memory;
    kcom::Limits().parse_cpu = c.cpu;
    server_.Set("/list.html", Page(c.page));
    auto [text, err] = kcom::Gettxt(server_.Url("list.html"), "a");
    EXPECT_EQ(err.message(), c.err) << c.what;
    EXPECT_TRUE(text == c.text) << c.what;
  }
}

TEST_F(KcomTest, GettxtFailures) {
  server_.Set("/list.html", Page("<p id=a>x</p>"));
  Reply missing = Page("<p id=a>x</p>");
  missing.status = 404;
  server_.Set("/404", missing);
  Reply endless404 = missing;
  endless404.endless = true;
  server_.Set("/404-endless", endless404);
  server_.Chain("r", 11, server_.Url("list.html"));
  server_.Set("/loop", devtest::Redirect(301, "/loop"));
  server_.Set("/to-file", devtest::Redirect(302, "file:///etc/hostname"));
  server_.Set("/to-ftp", devtest::Redirect(302, "ftp://127.0.0.1/list.html"));
  Reply no_location;
  no_location.status = 302;
  server_.Set("/no-location", no_location);
  Reply cut = Page("<p id=a>" + std::string(100000, 'c') + "</p>");
  cut.cut_after = 5000;
  server_.Set("/cut", cut);
  Reply cut_chunked = cut;
  cut_chunked.chunked = true;
  server_.Set("/cut-chunked", cut_chunked);
  Reply silent;
  silent.stall_headers = true;
  server_.Set("/silent", silent);
  Reply stall = Page("<p id=a>" + std::string(1000, 's') + "</p>");
  stall.stall_after = 100;
  server_.Set("/stall", stall);
  Reply endless;
  endless.endless = true;
  server_.Set("/endless", endless);
  kcom::Limits().page_bytes = 1 << 20;
  devtest::RawServer raw("SSH-2.0-not-http\r\n\r\n");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {server_.Url("404"), "200 fail"},
      {server_.Url("404-endless"), "200 fail"},  // a failed status's body is not read
      {server_.Url("no-location"), "200 fail"},
      {server_.Url("r0"), "get fail"},  // 11 redirects
      {server_.Url("loop"), "get fail"},
      {server_.Url("to-file"), "get fail"},
      {server_.Url("to-ftp"), "get fail"},
      {"http://127.0.0.1:" + std::to_string(devtest::UnusedPort()) + "/list.html", "get fail"},
      {"file:///etc/hostname", "get fail"},
      {"not a url", "get fail"},
      {std::string("http://127.0.0.1/\0x", 19), "get fail"},
      {raw.Url("list.html"), "get fail"},
      {server_.Url("silent"), "get fail"},
      {server_.Url("cut"), "parse fail"},
      {server_.Url("cut-chunked"), "parse fail"},
      {server_.Url("stall"), "parse fail"},
      {server_.Url("endless"), "parse fail"},
  };
  for (const auto& [url, message] : cases) {
    auto [text, err] = kcom::Gettxt(url, "a");
    EXPECT_EQ(err.message(), message) << url;
    EXPECT_EQ(text, "") << url;
  }
}

}  // namespace
