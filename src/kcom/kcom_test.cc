// Web fetch against a loopback server: paragraph text, every error message,
// redirects, hostile answers, and downloads with their progress values.
#include "kcom/kcom.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kpack/fixture.h"
#include "tests/support/test_server.h"

namespace {

namespace fs = std::filesystem;
using devtest::Reply;
using devtest::TestServer;

// Shortens the limits on silent peers for one test.
class KcomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = kcom::Limits();
    kcom::Limits().connect = std::chrono::milliseconds(2000);
    kcom::Limits().stall = std::chrono::milliseconds(1000);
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
  for (std::string base : {server_.Url(), server_.Url().substr(0, server_.Url().size() - 1)}) {
    const fs::path out = dir_ / "app_dwn.webp";
    std::ofstream(out) << "an older file";
    double progress = -1;
    std::vector<double> seen;
    std::int64_t last_piece = -1, bytes = 0;
    auto err = kcom::Download(base, "app.3", 4, out.string(), progress, [&](const kcom::Transfer& t) {
      if (t.piece != last_piece) seen.push_back(progress);
      last_piece = t.piece;
      bytes = t.bytes;
    });
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(seen, (std::vector<double>{0.0, 0.25, 0.5, 0.75}));
    EXPECT_EQ(progress, 2.0);
    EXPECT_EQ(kpack::ReadText(out), pieces[0] + pieces[1] + pieces[2] + pieces[3]);
    EXPECT_EQ(bytes, static_cast<std::int64_t>(fs::file_size(out)));
    EXPECT_FALSE(fs::exists(dir_ / "app_dwn.webp.part"));
  }
  // Exactly one "/" between base and name, with or without it in the base.
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[0], "/app.3.0");
  EXPECT_EQ(requests[7], "/app.3.3");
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
  EXPECT_EQ(server_.Requests(), (std::vector<std::string>{"/app.0", "/app.1", "/app.2"}));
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
    EXPECT_FALSE(kcom::Download(server_.Url(), "app", count, out.string(), progress));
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
    std::size_t requests;  // pieces asked for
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
  for (const auto& c : cases) {
    const fs::path out = dir_ / "app_dwn.webp";
    kpack::WriteText(out, "an earlier package");
    const std::size_t before = server_.Requests().size();
    double progress = -1;
    auto err = kcom::Download(server_.Url(), "app", 3, out.string(), progress, nullptr, kcom::Expect{c.size, c.sha256});
    EXPECT_EQ(err.message(), c.err) << c.what;
    EXPECT_EQ(server_.Requests().size() - before, c.requests) << c.what;
    EXPECT_EQ(kpack::ReadText(out), c.err.empty() ? whole : "an earlier package") << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "app_dwn.webp.part")) << c.what;
  }
  // Nothing to fetch: a declared size of 0 holds, any other fails.
  double progress = -1;
  EXPECT_FALSE(kcom::Download(server_.Url(), "app", 0, (dir_ / "none").string(), progress, nullptr, {0, ""}));
  EXPECT_EQ(kcom::Download(server_.Url(), "app", 0, (dir_ / "none").string(), progress, nullptr, {1, ""}).message(),
            "integrity fail");
}

}  // namespace
