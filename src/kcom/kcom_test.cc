// Web fetch against a loopback server: paragraph text, every error message,
// redirects, hostile answers, downloads with their progress values, retries,
// resumption and the checks of what the catalogue declares.
#include "kcom/kcom.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <random>

#include "kpack/fixture.h"
#include "tests/support/test_server.h"

namespace {

namespace fs = std::filesystem;
using devtest::Pattern;
using devtest::Sha256;
using devtest::Reply;
using devtest::TestServer;

// Shortens the limits on silent peers for one test.
class KcomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kcom::Limits();
    kcom::Limits().connect = std::chrono::milliseconds(2000);
    kcom::Limits().stall = std::chrono::milliseconds(500);
    kcom::Limits().retry_wait = std::chrono::milliseconds(1);
    kcom::Limits().retry_after_max = std::chrono::milliseconds(300);
    dir_ = fs::temp_directory_path() / ("kcom-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    kcom::Limits() = saved_;
    fs::remove_all(dir_);
  }
  static Reply Page(std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
  }
  // A piece as a web server sends a file: with validators.
  static Reply File(std::string body, std::string etag = "\"v1\"") {
    Reply r;
    r.body = std::move(body);
    r.etag = std::move(etag);
    r.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT";
    r.content_type = "application/octet-stream";
    return r;
  }
  // Requests (or their Range headers) received since `from` of them.
  static std::vector<std::string> Since(const std::vector<std::string>& all, std::size_t from) {
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  TestServer server_;
  fs::path dir_;
  kcom::Limit saved_;
};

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

TEST_F(KcomTest, GettxtChunkedAndRedirected) {
  Reply chunked = Page("<p id=a>" + std::string(20000, 'k') + "</p>");
  chunked.chunked = true;
  server_.Set("/list.html", chunked);
  server_.Chain("r", 10, server_.Url("list.html"));
  auto [text, err] = kcom::Gettxt(server_.Url("r0"), "a");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(text, std::string(20000, 'k'));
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

TEST_F(KcomTest, GettxtThroughProxyFromEnvironment) {
  server_.Set("/list.html", Page("<p id=a>proxied</p>"));
  // Only this test's proxy setting counts, whatever the machine has.
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
    ::unsetenv(name);
  }
  ::setenv("http_proxy", server_.Url().c_str(), 1);
  auto [text, err] = kcom::Gettxt("http://catalogue.test/list.html", "a");
  ::unsetenv("http_proxy");
  for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(text, "proxied");
  EXPECT_EQ(server_.Requests(), std::vector<std::string>{"http://catalogue.test/list.html"});
}

TEST_F(KcomTest, GettxtRefusesAnUntrustedCertificate) {
  std::ofstream(dir_ / "list.html") << "<p id=a>secret</p>";
  devtest::TlsServer tls(dir_);
  auto [text, err] = kcom::Gettxt(tls.Url("list.html"), "a");
  EXPECT_EQ(err.message(), "get fail");
  EXPECT_EQ(text, "");
  // The same page is there for a client that skips the check.
  std::string cmd = "curl -sk " + tls.Url("list.html") + " > " + (dir_ / "got").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(kpack::ReadText(dir_ / "got"), "<p id=a>secret</p>");
}

TEST_F(KcomTest, DownloadJoinsPiecesWithProgress) {
  const std::vector<std::string> pieces = {"zero-", "one-", std::string(300000, '2'), "three"};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Reply r;
    r.body = pieces[i];
    r.chunked = i == 2;
    r.content_type = "application/octet-stream";
    server_.Set("/app.3." + std::to_string(i), r);
  }
  // One piece after another, each progress value is seen; side by side,
  // piece 3 waits for piece 2's chunked body to end before it has a place.
  for (int in_flight : {1, 4}) {
    for (std::string base : {server_.Url(), server_.Url().substr(0, server_.Url().size() - 1)}) {
      kcom::Limits().in_flight = in_flight;
      const fs::path out = dir_ / "app_dwn.webp";
      std::ofstream(out) << "an older file";
      double progress = -1;
      std::vector<double> seen;
      std::int64_t last_piece = -1, bytes = 0;
      auto err = kcom::Download(base, "app.3", 4, out.string(), progress, [&](const kcom::Transfer& t) {
        bytes = t.bytes;
        if (t.done) return true;
        if (t.piece != last_piece) seen.push_back(progress);
        last_piece = t.piece;
        return true;
      });
      EXPECT_FALSE(err) << err.message();
      if (in_flight == 1) {
        EXPECT_EQ(seen, (std::vector<double>{0.0, 0.25, 0.5, 0.75}));
      }
      EXPECT_EQ(progress, 2.0);
      EXPECT_EQ(kpack::ReadText(out), pieces[0] + pieces[1] + pieces[2] + pieces[3]);
      EXPECT_EQ(bytes, static_cast<std::int64_t>(fs::file_size(out)));
      EXPECT_FALSE(fs::exists(dir_ / "app_dwn.webp.part"));
    }
  }
  // Exactly one "/" between base and name, with or without it in the base.
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 16u);
  std::sort(requests.begin(), requests.end());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i], "/app.3." + std::to_string(i / 4));
  }
}

TEST_F(KcomTest, DownloadFailureKeepsEarlierFileAndFetchedPieces) {
  for (int i = 0; i < 4; ++i) {
    Reply r;
    r.body = "piece" + std::to_string(i);
    server_.Set("/app." + std::to_string(i), r);
  }
  Reply broken;
  broken.status = 500;
  broken.body = "server error";
  server_.Set("/app.2", broken);
  const fs::path out = dir_ / "app_dwn.webp";
  std::ofstream(out) << "good package";
  double progress = -1;
  auto err = kcom::Download(server_.Url(), "app", 4, out.string(), progress);
  EXPECT_EQ(err.message(), "connection fail");
  EXPECT_EQ(progress, 0.5);
  EXPECT_EQ(kpack::ReadText(out), "good package");
  EXPECT_EQ(kpack::ReadText(dir_ / "app_dwn.webp.part"), "piece0piece1");
  // 500 may pass: three more tries. Piece 3 was in flight already (its
  // request may reach the server late), but has no place while piece 2 has
  // no length: it holds nothing.
  auto requests = server_.Requests();
  std::erase(requests, "/app.3");
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"/app.0", "/app.1", "/app.2", "/app.2", "/app.2", "/app.2"}));
}

TEST_F(KcomTest, DownloadFailures) {
  Reply ok;
  ok.body = std::string(10000, 'o');
  server_.Set("/ok.0", ok);
  Reply cut = ok;
  cut.cut_after = 4000;
  server_.Set("/ok.1", cut);  // "ok" with 2 pieces breaks inside the second
  Reply stall = ok;
  stall.stall_after = 3000;
  server_.Set("/stall.0", stall);
  Reply silent;
  silent.stall_headers = true;
  server_.Set("/silent.0", silent);
  server_.Set("/moved.0", devtest::Redirect(302, "ftp://127.0.0.1/x"));
  server_.Set("/loop.0", devtest::Redirect(301, "/loop.0"));
  server_.Set("/to-file.0", devtest::Redirect(302, "file:///etc/hostname"));
  Reply endless404;
  endless404.status = 404;
  endless404.endless = true;
  server_.Set("/endless404.0", endless404);
  devtest::RawServer raw("SSH-2.0-not-http\r\n\r\n");
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(devtest::UnusedPort()) + "/";
  struct Case {
    std::string base, name;
    std::int64_t count;
    fs::path out;
    std::string err;
    double progress;
    std::string part;  // what the ".part" file holds afterwards
  };
  const std::vector<Case> cases = {
      {server_.Url(), "ok", 2, dir_ / "a", "writing fail", 0.5, ok.body + std::string(4000, 'o')},
      {server_.Url(), "stall", 1, dir_ / "b", "writing fail", 0.0, std::string(3000, 'o')},
      {server_.Url(), "silent", 1, dir_ / "c", "download fail", 0.0, ""},
      {server_.Url(), "moved", 1, dir_ / "d", "download fail", 0.0, ""},
      {server_.Url(), "none", 3, dir_ / "e", "connection fail", 0.0, ""},
      {server_.Url(), "loop", 1, dir_ / "g", "download fail", 0.0, ""},
      {server_.Url(), "to-file", 1, dir_ / "h", "download fail", 0.0, ""},
      {raw.Url(), "ok", 1, dir_ / "i", "download fail", 0.0, ""},
      {server_.Url(), "endless404", 1, dir_ / "j", "connection fail", 0.0, ""},  // its body is not read
      {unreachable, "ok", 1, dir_ / "f", "download fail", 0.0, ""},
      {server_.Url(), "ok", 1, dir_ / "no" / "such" / "dir", "file creation fail", 0.0, ""},
  };
  for (const auto& c : cases) {
    double progress = -1;
    auto err = kcom::Download(c.base, c.name, c.count, c.out.string(), progress);
    EXPECT_EQ(err.message(), c.err) << c.name;
    EXPECT_EQ(progress, c.progress) << c.name;
    EXPECT_FALSE(fs::exists(c.out)) << c.name;
    if (c.err != "file creation fail") {
      EXPECT_EQ(kpack::ReadText(c.out.string() + ".part"), c.part) << c.name;
    }
  }
}

TEST_F(KcomTest, DownloadNothingMakesAnEmptyFile) {
  const fs::path out = dir_ / "app_dwn.webp";
  std::ofstream(out) << "old";
  for (std::int64_t count : {0, -3}) {
    double progress = -1;
    kcom::Transfer last;
    EXPECT_FALSE(kcom::Download(server_.Url(), "app", count, out.string(), progress, [&](const kcom::Transfer& t) {
      last = t;
      return true;
    }));
    EXPECT_TRUE(last.done);
    EXPECT_EQ(last.total, 0);
    EXPECT_EQ(progress, 2.0);
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 0u);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(KcomTest, DownloadChecksWhatTheCatalogueDeclares) {
  const std::vector<std::string> pieces = {"first-", std::string(200000, 's'), "-last"};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Reply r;
    r.body = pieces[i];
    r.chunked = i == 1;
    server_.Set("/app." + std::to_string(i), r);
  }
  const std::string whole = pieces[0] + pieces[1] + pieces[2];
  const std::int64_t size = static_cast<std::int64_t>(whole.size());
  kpack::WriteText(dir_ / "whole", whole);
  const std::string sha256 =
      kpack::ShellOutput("sha256sum < " + (dir_ / "whole").string()).substr(0, 64);
  std::string other = sha256;
  other[0] = other[0] == '0' ? '1' : '0';
  struct Case {
    std::string what;
    std::int64_t size;
    std::string sha256;
    std::string err;
    std::size_t requests;  // pieces asked for, one piece after another
  };
  const std::vector<Case> cases = {
      {"both right", size, sha256, "", 3},
      {"size right", size, "", "", 3},
      {"hash right", -1, sha256, "", 3},
      {"other hash", size, other, "integrity fail", 3},
      {"size not reached", size + 1, "", "integrity fail", 3},
      {"size exceeded in the last piece", size - 1, sha256, "integrity fail", 3},
      // The download stops in the piece that passes the size; no more are asked for.
      {"size exceeded in the second piece", 10, "", "integrity fail", 2},
      {"empty file declared", 0, "", "integrity fail", 1},
  };
  // One piece after another first: a piece in flight when a download fails
  // may reach the server only after the download has returned.
  for (int in_flight : {1, 4}) {
    for (const auto& c : cases) {
      kcom::Limits().in_flight = in_flight;
      const fs::path out = dir_ / "app_dwn.webp";
      kpack::WriteText(out, "an earlier package");
      const std::size_t before = server_.Requests().size();
      double progress = -1;
      auto err = kcom::Download(server_.Url(), "app", 3, out.string(), progress, nullptr, kcom::Expect{c.size, c.sha256});
      EXPECT_EQ(err.message(), c.err) << c.what;
      if (in_flight == 1) {
        EXPECT_EQ(server_.Requests().size() - before, c.requests) << c.what;
      }
      EXPECT_EQ(kpack::ReadText(out), c.err.empty() ? whole : "an earlier package") << c.what;
      EXPECT_FALSE(fs::exists(dir_ / "app_dwn.webp.part")) << c.what;
    }
  }
  // Nothing to fetch: a declared size of 0 holds, any other fails.
  double progress = -1;
  EXPECT_FALSE(kcom::Download(server_.Url(), "app", 0, (dir_ / "none").string(), progress, nullptr, {0, ""}));
  EXPECT_EQ(kcom::Download(server_.Url(), "app", 0, (dir_ / "none").string(), progress, nullptr, {1, ""}).message(),
            "integrity fail");
}

TEST_F(KcomTest, PassingFailuresAreTriedAgain) {
  Reply cut = File(Pattern(5000));
  cut.etag.clear();
  cut.last_modified.clear();
  cut.cut_after = 1000;  // without validators the piece starts again
  Reply stall = File(Pattern(5000));
  stall.stall_after = 1000;
  Reply silent;
  silent.stall_headers = true;
  std::vector<std::pair<std::string, Reply>> cases = {{"cut", cut}, {"stall", stall}, {"silent", silent}};
  for (int status : {408, 429, 500, 502, 503, 504}) {
    Reply r;
    r.status = status;
    r.body = "later";
    cases.emplace_back(std::to_string(status), r);
  }
  for (const auto& [what, first] : cases) {
    server_.Script("/p.0", {first, File(Pattern(5000))});
    const std::size_t before = server_.Requests().size();
    double progress = -1;
    const fs::path out = dir_ / ("p" + what);
    auto err = kcom::Download(server_.Url(), "p", 1, out.string(), progress);
    EXPECT_FALSE(err) << what << ": " << err.message();
    EXPECT_EQ(kpack::ReadText(out), Pattern(5000)) << what;
    EXPECT_EQ(Since(server_.Requests(), before).size(), 2u) << what;
  }
  // Pages too.
  Reply busy;
  busy.status = 503;
  server_.Script("/list.html", {busy, busy, Page("<p id=a>in the end</p>")});
  auto [text, err] = kcom::Gettxt(server_.Url("list.html"), "a");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(text, "in the end");
}

TEST_F(KcomTest, CutBodiesGoOnWithRange) {
  // Each answer brings more than Limits().stall_bytes.
  const std::string body = Pattern(20000);
  Reply flaky = File(body);
  flaky.cut_after = 2000;
  server_.Set("/p.0", flaky);
  double progress = -1;
  const fs::path out = dir_ / "p_dwn.webp";
  // Every answer moves the piece on, so no try counts against the limit.
  auto err = kcom::Download(server_.Url(), "p", 1, out.string(), progress);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(kpack::ReadText(out), body);
  std::vector<std::string> ranges = {""};
  for (int i = 1; i < 10; ++i) ranges.push_back("bytes=" + std::to_string(i * 2000) + "-");
  EXPECT_EQ(server_.Ranges(), ranges);

  // A server that ignores Range: the piece starts again each time, and the
  // same cut ends it: the try after the one that moved, and three more.
  flaky.ranges = false;
  server_.Set("/q.0", flaky);
  std::size_t before = server_.Requests().size();
  err = kcom::Download(server_.Url(), "q", 1, out.string(), progress);
  EXPECT_EQ(err.message(), "writing fail");
  EXPECT_EQ(Since(server_.Ranges(), before),
            (std::vector<std::string>{"", "bytes=2000-", "bytes=2000-", "bytes=2000-", "bytes=2000-"}));
  EXPECT_EQ(kpack::ReadText(out.string() + ".part"), body.substr(0, 2000));

  // The rest comes from another version of the piece: it starts again whole.
  Reply old = File(Pattern(5000, 1), "\"v1\"");
  old.cut_after = 1000;
  const std::string fresh = Pattern(6000, 2);
  server_.Script("/r.0", {old, File(fresh, "\"v2\"")});
  before = server_.Requests().size();
  err = kcom::Download(server_.Url(), "r", 1, out.string(), progress);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(kpack::ReadText(out), fresh);
  EXPECT_EQ(Since(server_.Ranges(), before), (std::vector<std::string>{"", "bytes=1000-", ""}));
}

TEST_F(KcomTest, FailuresThatCannotPassFailAtOnce) {
  Reply missing = File("gone");
  missing.status = 404;
  server_.Set("/missing.0", missing);
  Reply forbidden = missing;
  forbidden.status = 403;
  server_.Set("/forbidden.0", forbidden);
  server_.Set("/loop.0", devtest::Redirect(302, "/loop.0"));
  devtest::RawServer raw("SSH-2.0-not-http\r\n\r\n");
  devtest::TlsServer tls(dir_);
  struct Case {
    std::string base, name, message, cause;
  };
  const std::vector<Case> cases = {
      {server_.Url(), "missing", "connection fail", "/missing.0: 404 Not Found\n"},
      {server_.Url(), "forbidden", "connection fail", "/forbidden.0: 403 Forbidden\n"},
      {"http://127.0.0.1:" + std::to_string(devtest::UnusedPort()) + "/", "refused", "download fail",
       "Connection refused\n"},
      {"http://nothing.invalid/", "unresolved", "download fail", "Could not resolve host: nothing.invalid\n"},
      {tls.Url(), "cert", "download fail", "SSL certificate problem: self-signed certificate\n"},
      {raw.Url(), "raw", "download fail", "/raw.0: Received HTTP/0.9 when not allowed\n"},
      {server_.Url(), "loop", "download fail", "Maximum (10) redirects followed\n"},
  };
  for (const auto& c : cases) {
    const std::size_t before = server_.Requests().size();
    double progress = -1;
    ::testing::internal::CaptureStderr();
    auto err = kcom::Download(c.base, c.name, 1, (dir_ / c.name).string(), progress);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.message(), c.message) << c.name;
    // One line, naming the piece and the cause; one try only.
    EXPECT_TRUE(said.starts_with("dev: download " + c.name + " piece 0: ")) << said;
    EXPECT_TRUE(said.ends_with(c.cause)) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    if (c.base == server_.Url() && c.name != "loop") {
      EXPECT_EQ(Since(server_.Requests(), before).size(), 1u) << c.name;
    }
  }
}

TEST_F(KcomTest, RetryAfterIsHonouredUpToItsLimit) {
  Reply busy;
  busy.status = 429;
  busy.retry_after = "3600";
  server_.Script("/p.0", {busy, File("x")});
  kcom::Limits().retry_after_max = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  double progress = -1;
  auto err = kcom::Download(server_.Url(), "p", 1, (dir_ / "p").string(), progress);
  EXPECT_FALSE(err) << err.message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(KcomTest, StoppedDownloadResumesWhereItStopped) {
  const std::string p0 = Pattern(3000, 1), p1 = Pattern(3000, 2), p2 = Pattern(2000, 3);
  server_.Set("/app.0", File(p0));
  Reply slow = File(p1);
  slow.stall_after = 1000;
  server_.Script("/app.1", {slow, File(p1)});
  server_.Set("/app.2", File(p2));
  kcom::Limits().stall = std::chrono::milliseconds(60000);
  const fs::path out = dir_ / "app_dwn.webp";
  double progress = -1;
  kcom::Transfer last;
  int calls_while_quiet = 0;
  // Stops once nothing has come for a while: the watch is still called.
  auto err = kcom::Download(server_.Url(), "app", 3, out.string(), progress, [&](const kcom::Transfer& t) {
    if (t.quiet >= std::chrono::milliseconds(500)) ++calls_while_quiet;
    if (!t.done) last = t;
    return t.quiet < std::chrono::milliseconds(1500);
  });
  EXPECT_EQ(err.message(), "download stopped");
  EXPECT_EQ(progress, 1.0 / 3);  // piece 1 is the first that is not whole
  EXPECT_GE(calls_while_quiet, 1);
  // Piece 2 came whole beside piece 1, at its place.
  EXPECT_EQ(last.piece, 1);
  EXPECT_EQ(last.bytes, 6000);
  EXPECT_EQ(last.total, 8000);
  EXPECT_FALSE(last.estimate);
  EXPECT_EQ(last.in_flight, 1);
  EXPECT_EQ(kpack::ReadText(out.string() + ".part"), p0 + p1.substr(0, 1000) + std::string(2000, '\0') + p2);
  EXPECT_TRUE(fs::exists(out.string() + ".part.kdb"));
  EXPECT_FALSE(fs::exists(out));

  const std::size_t before = server_.Requests().size();
  std::int64_t kept = -1;
  err = kcom::Download(server_.Url(), "app", 3, out.string(), progress, [&](const kcom::Transfer& t) {
    if (kept < 0) kept = t.kept;
    if (t.done) last = t;
    return true;
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(kpack::ReadText(out), p0 + p1 + p2);
  EXPECT_EQ(kept, 6000);
  EXPECT_EQ(last.total, 8000);
  EXPECT_FALSE(last.estimate);
  EXPECT_EQ(Since(server_.Requests(), before), (std::vector<std::string>{"/app.1"}));
  EXPECT_EQ(Since(server_.Ranges(), before), (std::vector<std::string>{"bytes=1000-"}));
  EXPECT_FALSE(fs::exists(out.string() + ".part"));
  EXPECT_FALSE(fs::exists(out.string() + ".part.kdb"));
}

TEST_F(KcomTest, DeclaredSizeAndHashHoldThroughRetriesAndResumption) {
  const std::string p0 = Pattern(4000, 1), p1 = Pattern(4000, 2), p2 = Pattern(1500, 3);
  const std::string whole = p0 + p1 + p2;
  const kcom::Expect right{static_cast<std::int64_t>(whole.size()), Sha256(whole)};
  auto serve = [&](std::int64_t cut) {
    for (int i = 0; i < 3; ++i) {
      Reply r = File(std::vector<std::string>{p0, p1, p2}[static_cast<std::size_t>(i)]);
      r.cut_after = cut;
      server_.Set("/app." + std::to_string(i), r);
    }
  };
  const fs::path out = dir_ / "app_dwn.webp";
  auto download = [&](const kcom::Expect& expect) {
    double progress = -1;
    ::testing::internal::CaptureStderr();
    auto err = kcom::Download(server_.Url(), "app", 3, out.string(), progress, nullptr, expect);
    return std::make_pair(err.message(), ::testing::internal::GetCapturedStderr());
  };

  // Every answer cut short (each past Limits().stall_bytes, so each is
  // progress): the hash still covers every byte once.
  serve(1100);
  EXPECT_EQ(download(right).first, "");
  EXPECT_EQ(kpack::ReadText(out), whole);

  struct Case {
    std::string what;
    std::int64_t size;
    std::string sha256, cause;
  };
  const std::vector<Case> wrong = {
      {"hash", -1, Sha256("other"),
       "dev: download app: sha256 " + Sha256(whole) + ", not the declared " + Sha256("other") + "\n"},
      {"short", 9000, "", "dev: download app piece 2: " + server_.Url("app.2") + ": more than the declared 9000 bytes\n"},
      {"long", 9600, "", "dev: download app: 9500 bytes, not the declared 9600\n"},
  };
  for (const auto& c : wrong) {
    kcom::Expect expect;
    expect.size = c.size;
    expect.sha256 = c.sha256;
    auto [message, said] = download(expect);
    EXPECT_EQ(message, "integrity fail") << c.what;
    EXPECT_EQ(said, c.cause) << c.what;
    EXPECT_EQ(kpack::ReadText(out), whole) << c.what;  // the earlier file stays
    EXPECT_FALSE(fs::exists(out.string() + ".part")) << c.what;
    EXPECT_FALSE(fs::exists(out.string() + ".part.kdb")) << c.what;
  }

  // Cut off inside piece 1 in one run, resumed in the next: the kept bytes
  // are hashed from the file, the rest as it arrives.
  fs::remove(out);
  Reply cut = File(p1);
  cut.cut_after = 1000;
  Reply missing = File("");
  missing.status = 404;
  server_.Script("/app.1", {cut, missing});
  EXPECT_EQ(download(right).first, "connection fail");
  serve(-1);
  EXPECT_EQ(download(right).first, "");
  EXPECT_EQ(kpack::ReadText(out), whole);

  // Resumed, but piece 1 has changed: it starts again, and so does its hash.
  // (The complete file would be kept as it is: it goes first.)
  fs::remove(out);
  const std::string q1 = Pattern(4000, 9);
  server_.Script("/app.1", {cut, missing});
  EXPECT_EQ(download(right).first, "connection fail");
  server_.Set("/app.1", File(q1, "\"v2\""));
  const std::string changed = p0 + q1 + p2;
  EXPECT_EQ(download({static_cast<std::int64_t>(changed.size()), Sha256(changed)}).first, "");
  EXPECT_EQ(kpack::ReadText(out), changed);
}

// The ways a piece's answer can be framed, honestly or not.
enum class Framing {
  kHonest,          // 200 with Content-Length, or a 206 that answers the Range
  kChunked,         // 200, chunked
  kLengthAndChunk,  // Content-Length of half the body beside a chunked body of all of it
  kExcess,          // Content-Length of half the body, then all of it
  kCut,             // Content-Length of the body, half of it, then the connection closes
  kTwoLengths,      // two Content-Lengths: half the body and all of it
  kUnasked206,      // 206 whatever was asked
  kWrongRange,      // a Content-Range that starts a byte later than asked
  kOtherBytes,      // honest framing, one byte changed
  kOtherVersion,    // 206 naming another total: the piece has changed
  kChunkCut,        // chunked, without its last chunk
  kCount,
};

std::string Chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return body.empty() ? "" : size + body + "\r\n";
}

// The bytes of an answer with `framing` to a request for `body` with
// `range`; a framing that lies about the length claims `claim` bytes, or
// half the body when it is -1.
std::string Frame(Framing framing, std::string body, const std::string& range, std::int64_t claim = -1) {
  std::int64_t from = 0;
  if (range.starts_with("bytes=")) from = std::strtoll(range.c_str() + 6, nullptr, 10);
  const auto n = static_cast<std::int64_t>(body.size());
  const std::string head = "Connection: close\r\nETag: \"e\"\r\n";
  auto length = [](std::int64_t v) { return "Content-Length: " + std::to_string(v) + "\r\n"; };
  auto ok = [&](const std::string& headers, const std::string& bytes) {
    return "HTTP/1.1 200 OK\r\n" + head + headers + "\r\n" + bytes;
  };
  auto partial = [&](std::int64_t first, std::int64_t total, const std::string& bytes) {
    return "HTTP/1.1 206 Partial Content\r\n" + head + "Content-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(first + static_cast<std::int64_t>(bytes.size()) - 1) + "/" + std::to_string(total) +
           "\r\n" + length(static_cast<std::int64_t>(bytes.size())) + "\r\n" + bytes;
  };
  const std::string half = body.substr(0, body.size() / 2);
  if (claim < 0) claim = n / 2;
  switch (framing) {
    case Framing::kOtherBytes:
      if (!body.empty()) body[body.size() / 3] ^= 1;
      [[fallthrough]];
    case Framing::kHonest:
      if (from > 0 && from < n) return partial(from, n, body.substr(static_cast<std::size_t>(from)));
      return ok(length(n), body);
    case Framing::kChunked:
      return ok("Transfer-Encoding: chunked\r\n", Chunked(half) + Chunked(body.substr(half.size())) + "0\r\n\r\n");
    case Framing::kLengthAndChunk:
      return ok(length(claim) + "Transfer-Encoding: chunked\r\n", Chunked(body) + "0\r\n\r\n");
    case Framing::kExcess:
      return ok(length(claim), body);
    case Framing::kCut:
      return ok(length(n), half);
    case Framing::kTwoLengths:
      return ok(length(claim) + length(n), body);
    case Framing::kUnasked206:
      return partial(0, n, body);
    case Framing::kWrongRange:
      return from > 0 && from + 1 < n ? partial(from + 1, n, body.substr(static_cast<std::size_t>(from + 1)))
                                      : ok(length(n), body);
    case Framing::kOtherVersion:
      return from > 0 && from < n ? partial(from, n + 1, body.substr(static_cast<std::size_t>(from)) + "x")
                                  : ok(length(n), body);
    case Framing::kChunkCut:
      return ok("Transfer-Encoding: chunked\r\n", Chunked(half));
    case Framing::kCount:
      break;
  }
  return "";
}

// Pieces of random lengths, each request answered in a random framing,
// and runs that resume what the one before left: whatever happens, a
// download that succeeds holds exactly the declared bytes. In every third
// seed a piece also lies as an attacker would: it claims D bytes fewer than
// it sends, and the piece after it sends D bytes of its own first, so that
// the bytes as they arrive hash right while the pieces overlap in the file.
TEST_F(KcomTest, AFileThatIsKeptIsTheDeclaredFileWhateverTheFraming) {
  kcom::Limits().stall = std::chrono::milliseconds(2000);
  int kept = 0, failed = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> pieces(1 + rng() % 4);
    std::string whole;
    for (auto& p : pieces) {
      p = Pattern(rng() % 3000, static_cast<int>(rng() % 256));
      whole += p;
    }
    const std::size_t liar = rng() % pieces.size();
    const bool lie = seed % 3 == 0 && liar + 1 < pieces.size() && !pieces[liar].empty();
    const std::int64_t shift = lie ? 1 + static_cast<std::int64_t>(rng() % std::min<std::size_t>(pieces[liar].size(), 64)) : 0;
    std::mt19937 answers(seed * 7919);
    devtest::RawServer raw([&](const std::string& path, const std::string& range) {
      // A connection closed before its request came names no piece.
      const std::size_t dot = path.rfind('.');
      if (dot == std::string::npos || dot + 1 == path.size()) return std::string("HTTP/1.1 404 Not Found\r\n\r\n");
      const std::size_t k = std::strtoul(path.c_str() + dot + 1, nullptr, 10);
      std::string body = k < pieces.size() ? pieces[k] : "";
      if (lie && k == liar) {
        const auto how = answers() % 3;
        return Frame(how == 0 ? Framing::kLengthAndChunk : how == 1 ? Framing::kTwoLengths : Framing::kExcess, body,
                     range, static_cast<std::int64_t>(body.size()) - shift);
      }
      if (lie && k == liar + 1) body = Pattern(static_cast<std::size_t>(shift), 77) + body;
      // Honest about half the time, so that some downloads get through.
      const auto pick = answers() % (2 * static_cast<unsigned>(Framing::kCount));
      const auto framing = pick >= static_cast<unsigned>(Framing::kCount) ? Framing::kHonest : static_cast<Framing>(pick);
      return Frame(framing, body, range);
    });
    kcom::Expect expect;
    expect.sha256 = Sha256(whole);
    if (rng() % 2 == 0) expect.size = static_cast<std::int64_t>(whole.size());
    const fs::path out = dir_ / std::string("f").append(std::to_string(seed));
    bool done = false;
    for (int run = 0; run < 4 && !done; ++run) {
      double progress = -1;
      ::testing::internal::CaptureStderr();
      auto err = kcom::Download(raw.Url(), "app", static_cast<std::int64_t>(pieces.size()), out.string(), progress,
                                nullptr, expect);
      const std::string said = ::testing::internal::GetCapturedStderr();
      done = !err;
      if (done) {
        EXPECT_EQ(Sha256(kpack::ReadText(out)), expect.sha256) << "seed " << seed << " run " << run;
      } else {
        EXPECT_FALSE(fs::exists(out)) << "seed " << seed;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
      }
    }
    ++(done ? kept : failed);
  }
  // Both ends are reached, or the test shows nothing.
  EXPECT_GT(kept, 0);
  EXPECT_GT(failed, 0);
}

// Whatever a server does, a piece or a page is given up within the tries
// and waits that Limits sets.
TEST_F(KcomTest, GivingUpIsBounded) {
  kcom::Limits().stall = std::chrono::milliseconds(300);
  kcom::Limits().retry_wait = std::chrono::milliseconds(50);
  kcom::Limits().retry_after_max = std::chrono::milliseconds(200);
  Reply silent;
  silent.stall_headers = true;
  Reply busy;
  busy.status = 503;
  busy.retry_after = "3600";
  Reply trickle = File(Pattern(5000));  // no validators: each try starts again, and stalls as far
  trickle.etag.clear();
  trickle.last_modified.clear();
  trickle.stall_after = 2000;  // more than Limits().stall_bytes
  // 4 tries of a stall each, 3 waits of the longest Retry-After, and room
  // for a shared machine.
  const auto bound = 4 * kcom::Limits().stall + 3 * kcom::Limits().retry_after_max + std::chrono::seconds(3);
  struct Case {
    std::string name;
    Reply reply;
    std::size_t tries;  // the first try of the trickle moves the body, so the count starts after it
  };
  for (const auto& [name, reply, tries] : std::vector<Case>{{"silent", silent, 4}, {"busy", busy, 4}, {"trickle", trickle, 5}}) {
    server_.Set("/" + name + ".0", reply);
    server_.Set("/" + name + ".html", reply);
    const std::size_t before = server_.Requests().size();
    const auto start = std::chrono::steady_clock::now();
    double progress = -1;
    ::testing::internal::CaptureStderr();
    auto err = kcom::Download(server_.Url(), name, 1, (dir_ / name).string(), progress);
    EXPECT_TRUE(err) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << name;
    EXPECT_EQ(Since(server_.Requests(), before).size(), tries) << name;
    const auto page_start = std::chrono::steady_clock::now();
    EXPECT_TRUE(kcom::Gettxt(server_.Url(name + ".html"), "a").second) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - page_start, bound) << name;
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("(" + std::to_string(tries) + " tries)"), std::string::npos) << said;
  }
}

// Nor can a server hold a try open with a byte now and then, or keep the
// tries coming with one new byte and a cut each time: neither brings the
// floor of a real link, so both end like a silent one.
TEST_F(KcomTest, TricklesAndCrumbsAreGivenUpInTime) {
  kcom::Limits().stall = std::chrono::milliseconds(300);
  kcom::Limits().retry_wait = std::chrono::milliseconds(50);
  kcom::Limits().retry_after_max = std::chrono::milliseconds(200);
  Reply trickle = File(Pattern(1 << 20));
  trickle.rate = 5;  // a byte every 200 ms: never quiet for a whole stall
  Reply crumbs = File(Pattern(1 << 20));
  crumbs.cut_after = 1;  // each answer continues the body by one byte
  const auto bound = 4 * kcom::Limits().stall + 3 * kcom::Limits().retry_after_max + std::chrono::seconds(3);
  struct Case {
    std::string name;
    Reply reply;
    std::string cause;
    std::vector<std::string> ranges;
  };
  const std::vector<Case> cases = {
      {"trickle", trickle, ": less than 1 KiB received in 0.3 s (4 tries)\n", {}},
      {"crumbs", crumbs, " (4 tries)\n", {"", "bytes=1-", "bytes=2-", "bytes=3-"}},
  };
  for (const auto& c : cases) {
    server_.Set("/" + c.name + ".0", c.reply);
    server_.Set("/" + c.name + ".html", c.reply);
    const std::size_t before = server_.Requests().size();
    auto start = std::chrono::steady_clock::now();
    double progress = -1;
    ::testing::internal::CaptureStderr();
    auto err = kcom::Download(server_.Url(), c.name, 1, (dir_ / c.name).string(), progress);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.message(), "writing fail") << c.name;  // the body began, and then failed
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << c.name;
    EXPECT_EQ(Since(server_.Requests(), before).size(), 4u) << c.name;
    if (!c.ranges.empty()) {
      EXPECT_EQ(Since(server_.Ranges(), before), c.ranges) << c.name;
    }
    EXPECT_TRUE(said.ends_with(c.cause)) << said;

    start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kcom::Gettxt(server_.Url(c.name + ".html"), "a").second.message(), "parse fail") << c.name;
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << c.name;
    EXPECT_TRUE(said.ends_with(c.cause)) << said;
  }
}

// A server that ignores Range and sends the held bytes again, slowly
// enough to fill many stall windows, then 1.1 KiB more and a cut: the bytes
// sent again are no progress and fill no window, so each such try stalls,
// and the piece is given up after its tries instead of being followed a
// little further at each answer without end.
TEST_F(KcomTest, BytesSentAgainAreNoProgress) {
  kcom::Limits().stall = std::chrono::milliseconds(300);
  kcom::Limits().retry_wait = std::chrono::milliseconds(50);
  kcom::Limits().retry_after_max = std::chrono::milliseconds(200);
  Reply again = File(Pattern(1 << 20));
  again.ranges = false;  // every answer is the body from its start
  again.cut_after = 4096;
  std::vector<Reply> answers = {again};
  for (int k = 1; k < 200; ++k) {
    again.cut_after = 4096 + k * 1126;  // all that was held, and 1.1 KiB more
    again.rate = 8192;                  // about 2.4 KiB in each stall window
    answers.push_back(again);
  }
  server_.Script("/again.0", answers);
  const auto start = std::chrono::steady_clock::now();
  // Stops a download that goes on past any bound of the tries.
  const kcom::Watch stop = [&](const kcom::Transfer&) {
    return std::chrono::steady_clock::now() - start < std::chrono::seconds(10);
  };
  double progress = -1;
  ::testing::internal::CaptureStderr();
  auto err = kcom::Download(server_.Url(), "again", 1, (dir_ / "again").string(), progress, stop);
  const std::string said = ::testing::internal::GetCapturedStderr();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.message(), "writing fail") << said;
  // The first answer moves the body; then 4 tries that move nothing.
  EXPECT_EQ(server_.Requests().size(), 5u) << said;
  EXPECT_TRUE(said.ends_with(": less than 1 KiB received in 0.3 s (5 tries)\n")) << said;
  EXPECT_LT(took, 5 * kcom::Limits().stall + 3 * kcom::Limits().retry_after_max + std::chrono::seconds(3));
  std::printf("bytes sent again: given up after %zu tries, %.2f s\n", server_.Requests().size(),
              std::chrono::duration<double>(took).count());
}

TEST(RoomTest, AReserveOf5PercentBetween8MiBAnd1GiBStaysFree) {
  constexpr std::int64_t MiB = std::int64_t{1} << 20, GiB = MiB << 10;
  struct Case {
    std::int64_t size, free, more, reserve;
    bool fits;
  };
  const std::vector<Case> cases = {
      // 5 % of the file system
      {1000 * MiB, 500 * MiB, 450 * MiB, 50 * MiB, true},
      {1000 * MiB, 500 * MiB, 450 * MiB + 1, 50 * MiB, false},
      // never under 8 MiB, even where that is more than the disk
      {40 * MiB, 20 * MiB, 12 * MiB, 8 * MiB, true},
      {40 * MiB, 20 * MiB, 12 * MiB + 1, 8 * MiB, false},
      {4 * MiB, 4 * MiB, 1, 8 * MiB, false},
      // never over 1 GiB
      {100 * GiB, 2 * GiB, GiB, GiB, true},
      {100 * GiB, 2 * GiB, GiB + 1, GiB, false},
      {std::int64_t{1} << 62, std::int64_t{1} << 61, std::int64_t{1} << 60, GiB, true},
      // nothing to write fits, however full the disk already is
      {1000 * MiB, 0, 0, 50 * MiB, true},
      {1000 * MiB, 49 * MiB, 1, 50 * MiB, false},
      {0, 0, 1, 8 * MiB, false},
  };
  for (const auto& c : cases) {
    const kcom::Room room = kcom::RoomFor(c.size, c.free, c.more);
    EXPECT_EQ(room.reserve, c.reserve) << c.size << " " << c.free << " " << c.more;
    EXPECT_EQ(room.fits, c.fits) << c.size << " " << c.free << " " << c.more;
  }
}

TEST_F(KcomTest, PieceThatChangesLengthUnderLaterPiecesFailsAndStartsThemAgain) {
  // Piece 0 is cut, and what answers the Range is a new version, longer:
  // piece 1, whole by then, lies where the old length put it.
  const std::string p0 = Pattern(3000, 1), q0 = Pattern(4000, 2), p1 = Pattern(2000, 3);
  Reply cut = File(p0);
  cut.cut_after = 1000;
  Reply changed = File(q0, "\"v2\"");
  changed.delay_ms = 200;
  server_.Script("/app.0", {cut, changed});
  server_.Set("/app.1", File(p1));
  const fs::path out = dir_ / "app_dwn.webp";
  double progress = -1;
  ::testing::internal::CaptureStderr();
  auto err = kcom::Download(server_.Url(), "app", 2, out.string(), progress);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "dev: download app piece 0: " + server_.Url("app.0") +
                ": 4000 bytes long now, not 3000 as when the pieces after it were placed\n");
  EXPECT_EQ(err.message(), "writing fail");
  EXPECT_EQ(progress, 0.0);
  EXPECT_FALSE(fs::exists(out));

  // The next download places piece 1 after the new piece 0.
  err = kcom::Download(server_.Url(), "app", 2, out.string(), progress);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(kpack::ReadText(out), q0 + p1);
}

TEST_F(KcomTest, PartIsNeverWrittenThroughALink) {
  const fs::path victim = dir_ / "victim";
  const fs::path out = dir_ / "app_dwn.webp";
  const fs::path part = out.string() + ".part";
  auto download = [&] {
    double progress = -1;
    return kcom::Download(server_.Url(), "app", 2, out.string(), progress).message();
  };
  server_.Set("/app.0", File("AAAA"));
  server_.Set("/app.1", File("BBBB"));

  // A link planted where the ".part" goes.
  kpack::WriteText(victim, "secret");
  fs::create_symlink(victim, part);
  EXPECT_EQ(download(), "");
  EXPECT_EQ(kpack::ReadText(victim), "secret");
  EXPECT_EQ(kpack::ReadText(out), "AAAABBBB");
  EXPECT_FALSE(fs::is_symlink(out));

  // A ".part" that its state would resume, swapped for a link or a second
  // name of another file.
  for (bool hard : {false, true}) {
    Reply missing;
    missing.status = 404;
    server_.Set("/app.1", missing);
    EXPECT_EQ(download(), "connection fail");
    ASSERT_TRUE(fs::exists(out.string() + ".part.kdb"));
    fs::remove(part);
    kpack::WriteText(victim, "secret, and longer than the state says");
    if (hard) {
      fs::create_hard_link(victim, part);
    } else {
      fs::create_symlink(victim, part);
    }
    server_.Set("/app.1", File("BBBB"));
    EXPECT_EQ(download(), "") << hard;
    EXPECT_EQ(kpack::ReadText(victim), "secret, and longer than the state says") << hard;
    EXPECT_EQ(kpack::ReadText(out), "AAAABBBB") << hard;
  }
}

}  // namespace

namespace {

class KcomOnceTest : public KcomTest {
 protected:
  // Serves app.0 and app.1; the first download of them is cut short after
  // piece 0 (piece 1 missing), leaving a ".part" and its state.
  void SetUp() override {
    KcomTest::SetUp();
    out_ = dir_ / "app_dwn.webp";
    part_ = out_.string() + ".part";
    state_ = part_ + ".kdb";
    server_.Set("/app.0", File(p0_));
    server_.Set("/app.1", File(p1_));
  }
  std::string Leave(const std::string& base, std::int64_t count, const kcom::Expect& expect = {}) {
    Reply missing;
    missing.status = 404;
    server_.Set("/app.1", missing);
    double progress = -1;
    ::testing::internal::CaptureStderr();
    auto err = kcom::Download(base, "app", count, out_.string(), progress, nullptr, expect);
    ::testing::internal::GetCapturedStderr();
    server_.Set("/app.1", File(p1_));
    return err.message();
  }
  std::pair<std::string, std::string> Get(const kcom::Expect& expect = {}) {
    double progress = -1;
    ::testing::internal::CaptureStderr();
    auto err = kcom::Download(server_.Url(), "app", 2, out_.string(), progress, nullptr, expect);
    return {err.message(), ::testing::internal::GetCapturedStderr()};
  }
  const std::string p0_ = Pattern(3000, 1), p1_ = Pattern(2000, 2), whole_ = p0_ + p1_;
  fs::path out_;
  std::string part_, state_;
};

TEST_F(KcomOnceTest, CompleteFileIsNotFetchedAgain) {
  const std::int64_t size = static_cast<std::int64_t>(whole_.size());
  const kcom::Expect right{size, Sha256(whole_)};
  struct Case {
    std::string what;
    std::string file;
    kcom::Expect expect;
    bool fetched;
  };
  std::string other = whole_;
  other[4000] ^= 1;
  const std::vector<Case> cases = {
      {"size and hash match", whole_, right, false},
      {"hash in capitals", whole_, {size, kpack::ShellOutput("echo " + right.sha256 + " | tr a-f A-F").substr(0, 64)}, false},
      {"one byte differs", other, right, true},
      {"shorter", whole_.substr(1), right, true},
      {"size alone declared", whole_, {size, ""}, true},
      {"hash alone declared", whole_, {-1, right.sha256}, true},
  };
  for (const auto& c : cases) {
    kpack::WriteText(out_, c.file);
    const std::size_t before = server_.Requests().size();
    double progress = -1;
    kcom::Transfer last;
    auto err = kcom::Download(server_.Url(), "app", 2, out_.string(), progress, [&](const kcom::Transfer& t) {
      last = t;
      return true;
    }, c.expect);
    EXPECT_EQ(err.message(), "") << c.what;
    EXPECT_EQ(progress, 2.0) << c.what;
    EXPECT_TRUE(last.done) << c.what;
    EXPECT_EQ(server_.Requests().size() - before, c.fetched ? 2u : 0u) << c.what;
    EXPECT_EQ(kpack::ReadText(out_), whole_) << c.what;
    EXPECT_FALSE(fs::exists(part_)) << c.what;
  }

  // What an earlier run of this same download left beside the file goes.
  fs::remove(out_);
  ASSERT_EQ(Leave(server_.Url(), 2, right), "connection fail");
  kpack::WriteText(out_, whole_);
  EXPECT_EQ(Get(right).first, "");
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(KcomOnceTest, PartThatCannotBeResumedIsNamed) {
  const std::string other_host = "http://localhost:" + std::to_string(server_.port()) + "/";
  const std::string note = "dev: download app: " + part_ + ": put aside, ";
  struct Case {
    std::string what;
    std::function<void()> leave;
    std::string said;  // on standard error
  };
  const std::vector<Case> cases = {
      {"another base URL", [&] { Leave(other_host, 2); }, note + "it came from " + other_host + "; starting anew\n"},
      {"another count", [&] { Leave(server_.Url(), 3); }, note + "it is app in 3 pieces; starting anew\n"},
      {"declared otherwise", [&] { Leave(server_.Url(), 2, {5000, ""}); },
       note + "the catalogue now declares another size or hash; starting anew\n"},
      {"no state", [&] { kpack::WriteText(part_, "bytes"); }, note + "no record of what it holds; starting anew\n"},
      {"state unreadable", [&] { Leave(server_.Url(), 2), kpack::WriteText(state_, "base = "); },
       note + "its record cannot be read; starting anew\n"},
      {"shorter than its state", [&] { Leave(server_.Url(), 2), fs::resize_file(part_, 10); },
       note + "shorter than its record; starting anew\n"},
      // Nothing held, nothing to say.
      {"empty", [&] { kpack::WriteText(part_, ""); }, ""},
      {"the same download", [&] { Leave(server_.Url(), 2); }, ""},
  };
  for (const auto& c : cases) {
    fs::remove(out_);
    c.leave();
    ASSERT_TRUE(fs::exists(part_)) << c.what;
    auto [message, said] = Get();
    EXPECT_EQ(message, "") << c.what;
    EXPECT_EQ(said, c.said) << c.what;
    EXPECT_EQ(kpack::ReadText(out_), whole_) << c.what;
    EXPECT_FALSE(fs::exists(state_)) << c.what;
  }
}

TEST_F(KcomOnceTest, AnotherDownloadOfTheSameFileGivesWay) {
  ASSERT_EQ(Leave(server_.Url(), 2), "connection fail");
  const std::string held = kpack::ReadText(part_), state = kpack::ReadText(state_);
  // Another process's lock: flock locks of two opens of a file conflict,
  // even within one process.
  int other = ::open(part_.c_str(), O_RDWR);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  const std::size_t before = server_.Requests().size();
  EXPECT_EQ(Get(), std::make_pair(std::string("another download of app is running"), std::string()));
  EXPECT_EQ(server_.Requests().size(), before);
  EXPECT_EQ(kpack::ReadText(part_), held);
  EXPECT_EQ(kpack::ReadText(state_), state);
  EXPECT_FALSE(fs::exists(out_));

  // The other run renamed its ".part" into place and still holds the lock
  // on it: the name is free again.
  fs::rename(part_, out_);
  EXPECT_EQ(Get().first, "");
  EXPECT_EQ(kpack::ReadText(out_), whole_);
  EXPECT_FALSE(fs::exists(state_));
  ::close(other);

  // Once it lets go, the download goes on from what it left.
  ASSERT_EQ(Leave(server_.Url(), 2), "connection fail");
  other = ::open(part_.c_str(), O_RDWR);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Get().first, "another download of app is running");
  ::close(other);
  const std::size_t resumed = server_.Requests().size();
  EXPECT_EQ(Get().first, "");
  EXPECT_EQ(Since(server_.Requests(), resumed), std::vector<std::string>{"/app.1"});
}

}  // namespace
