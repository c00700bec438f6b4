// The download command end to end: the built program against a loopback
// catalogue, with answers piped in.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "kdb/kdb.h"
#include "kpack/fixture.h"
#include "tests/support/run_dev.h"
#include "tests/support/test_server.h"

namespace {

namespace fs = std::filesystem;
using devtest::Pattern;
using devtest::Reply;
using devtest::TestServer;

using devtest::kUrlLine;
using devtest::kAsk;
const std::string& kEnd = devtest::kClosingPrompt;

// One catalogue entry as kdb text.
std::string Entry(int i, const std::string& name, const std::string& version, int num,
                  const std::string& release = "r", const std::string& text = "t") {
  const std::string k = std::to_string(i) + ".";
  return k + "name = \"" + name + "\"\n" + k + "version = " + version + "\n" + k + "release = \"" +
         release + "\"\n" + k + "text = \"" + text + "\"\n" + k + "num = " + std::to_string(num) +
         "\n";
}

std::string Page(const std::string& ext, const std::string& com, const std::string& ind) {
  return "<!DOCTYPE html><html><body>\n<p id=\"extension\">" + ext + "</p>\n<p id=\"common\">" +
         com + "</p>\n<p id=\"independent\">" + ind + "</p>\n</body></html>\n";
}

std::string Repeat(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

Reply Answer(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A catalogue with two packages in each category; package X is one piece
// holding "X".
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Set("/list.html",
                Answer(Page(Entry(0, "e0", "1.5", 1) + Entry(1, "e1", "2.25", 1),
                                   Entry(0, "c0", "0.1", 1) + Entry(1, "c1", "10.0", 1),
                                   Entry(0, "i0", "3.0", 1) + Entry(1, "i1", "4.0", 1))));
    for (std::string name : {"e0", "e1", "c0", "c1", "i0", "i1"}) Piece(name + ".0", name);
  }
  void Piece(const std::string& path, const std::string& body) {
    Reply r = Answer(body);
    r.content_type = "application/octet-stream";
    server_.Set("/" + path, r);
  }
  devtest::RunResult Run(const std::string& input, std::string url = "") {
    return box_.Run({"download", url.empty() ? server_.Url() : url}, input);
  }

  TestServer server_;
  devtest::Sandbox box_;
};

TEST_F(DownloadTest, ListsAndDownloadsByRunningNumber) {
  auto r = Run("2\n4\n6\n");
  EXPECT_EQ(r.out, kUrlLine +
                       " 0              e0  ext@1.5000 r  t\n"
                       " 1              e1  ext@2.2500 r  t\n"
                       " 2              c0  com@0.1000 r  t\n"
                       " 3              c1  com@10.0000 r  t\n"
                       " 4              i0  ind@3.0000 r  t\n"
                       " 5              i1  ind@4.0000 r  t\n" +
                       kAsk + "download : ./c0_dwn.webp\n" + kAsk + "download : ./i0_dwn.webp\n" +
                       kAsk + kEnd);
  EXPECT_EQ(kpack::ReadText(box_.dir() / "c0_dwn.webp"), "c0");
  EXPECT_EQ(kpack::ReadText(box_.dir() / "i0_dwn.webp"), "i0");
  // The page is read once for each category.
  auto requests = server_.Requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/list.html"), 3);
}

TEST_F(DownloadTest, ByNameWithoutTheDialogue) {
  // "dup" is listed three times: the highest version wins, and of equal
  // versions the first listed.
  server_.Set("/list.html", Answer(Page(Entry(0, "e0", "1.0", 1) + Entry(1, "dup", "2.0", 1),
                                        Entry(0, "dup", "3.0", 1) + Entry(1, "tie", "1.0", 1),
                                        Entry(0, "dup", "1.0", 1) + Entry(1, "tie", "1.0", 1))));
  const auto piece = [&](const std::string& name, std::string body) {
    Reply r = Answer(std::move(body));
    r.content_type = "application/octet-stream";
    server_.Set("/" + name, r);
  };
  piece("dup.0", "dup");
  piece("tie.0", "tie");
  auto r = box_.Run({"download", server_.Url(), "e0", "missing", "dup", "tie"});
  EXPECT_EQ(r.out, std::string("download : ./e0_dwn.webp\nnot in catalogue : missing\ndownload : ./dup_dwn.webp\n") +
                       "download : ./tie_dwn.webp\n");
  EXPECT_EQ(r.status, 1);  // one name was not there
  EXPECT_EQ(kpack::ReadText(box_.dir() / "dup_dwn.webp"), "dup");

  r = box_.Run({"download", server_.Url(), "e0"});
  EXPECT_EQ(r.out, "download : ./e0_dwn.webp\n");
  EXPECT_EQ(r.status, 0);
  // Every request, of the page and of the pieces, names the client.
  const auto agents = server_.Agents();
  EXPECT_EQ(std::count(agents.begin(), agents.end(), DEV_USER_AGENT), static_cast<std::ptrdiff_t>(agents.size()));
  EXPECT_GT(agents.size(), 6u);

  // A catalogue that could not be read cannot say that a name is not in it.
  Reply missing = Answer("gone");
  missing.status = 404;
  server_.Set("/list.html", missing);
  r = box_.Run({"download", server_.Url(), "e0", "dup"});
  EXPECT_EQ(r.out, "catalogue : not found (404)\ne0 : catalogue could not be read\n"
                   "dup : catalogue could not be read\n");
  EXPECT_EQ(r.status, 1);
}

// What a script reads from the exit status of the download command.
TEST_F(DownloadTest, ExitStatus) {
  struct Case {
    std::string what;
    std::vector<std::string> args;  // after "download URL"
    std::string input;
    int status;
  };
  server_.Set("/bad.0", Answer("gone", 404));
  const std::vector<Case> cases = {
      {"nothing chosen", {}, "-1\n", 0},
      {"a download that worked", {}, "0\n", 0},
      {"a download that failed", {}, "1\n-1\n", 1},
      {"one good and one failed", {}, "0\n1\n", 1},
      {"by name, all found", {"e0", "c0"}, "", 0},
      {"by name, one failed", {"e0", "bad"}, "", 1},
      {"by name, one not listed", {"nothere"}, "", 1},
  };
  server_.Set("/list.html", Answer(Page(Entry(0, "e0", "1.0", 1) + Entry(1, "bad", "1.0", 1),
                                        Entry(0, "c0", "1.0", 1), "x = 1")));
  for (const auto& c : cases) {
    std::vector<std::string> args = {"download", server_.Url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(box_.Run(args, c.input).status, c.status) << c.what;
  }
  // A catalogue that cannot be read.
  server_.Set("/list.html", Answer("gone", 404));
  EXPECT_EQ(box_.Run({"download", server_.Url()}, "-1\n").status, 1);
  EXPECT_EQ(box_.Run({"download", server_.Url(), "e0"}).status, 1);
}

TEST_F(DownloadTest, AnswerRules) {
  struct Case {
    std::string input;
    std::string downloaded;  // empty: the command ends without a download
  };
  const std::vector<Case> cases = {
      {"1\n", "e1"},   {"+3\n", "c1"},   {"05\n", "i1"},  {"\n", "e0"},
      {"word\n", "e0"}, {" 1\n", "e0"},  {"1 \n", "e0"},  {"-0\n", "e0"},
      {"+\n", "e0"},   {"1.0\n", "e0"},  {"+-1\n", "e0"}, {"1\r\n", "e1"},
      {"3", "c1"},  // a last line without a line feed is still an answer
      {"-1\n", ""},    {"-7\n", ""},     {"6\n", ""},     {"",  ""},
      {"99999999999999999999999\n", ""}, {"-99999999999999999999999\n", ""},
  };
  for (const auto& c : cases) {
    auto r = Run(c.input);
    std::string tail = c.downloaded.empty()
                           ? kAsk + kEnd
                           : kAsk + "download : ./" + c.downloaded + "_dwn.webp\n" + kAsk + kEnd;
    ASSERT_GE(r.out.size(), tail.size()) << c.input;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << "answer: " << c.input;
  }
}

TEST_F(DownloadTest, WebErrorLineAndTheCategoriesThatLoaded) {
  // Only "common" fails; the prompt still serves "extension".
  server_.Set("/list.html", Answer(Page(Entry(0, "e0", "1.0", 1), "", Entry(0, "i0", "1.0", 1))));
  auto r = Run("1\n0\n");
  EXPECT_EQ(r.out, kUrlLine + "web error : %!s(<nil>) text find fail %!s(<nil>)\n" + kAsk +
                       "download : ./i0_dwn.webp\n" + kAsk + "download : ./e0_dwn.webp\n" + kAsk + kEnd);

  // A kdb syntax error is that category's message, line feed and all.
  server_.Set("/list.html", Answer(Page("a =", "x = 1", "x = 1")));
  r = Run("");
  EXPECT_EQ(r.out, kUrlLine + "web error : invalid value : a =\n %!s(<nil>) %!s(<nil>)\n" + kAsk + kEnd);

  server_.Set("/list.html", Answer("gone", 404));
  r = Run("0\n");
  EXPECT_EQ(r.out, kUrlLine + "web error : 200 fail 200 fail 200 fail\n" + kAsk + kEnd);

  r = Run("0\n", "http://127.0.0.1:" + std::to_string(devtest::UnusedPort()) + "/");
  EXPECT_EQ(r.out, kUrlLine + "web error : get fail get fail get fail\n" + kAsk + kEnd);

  // A catalogue that sends the client elsewhere than http(s).
  server_.Set("/list.html", devtest::Redirect(302, "file:///etc/hostname"));
  r = Run("0\n");
  EXPECT_EQ(r.out, kUrlLine + "web error : get fail get fail get fail\n" + kAsk + kEnd);
}

TEST_F(DownloadTest, EntryFieldsAndWidths) {
  std::string ext;
  for (int i = 0; i < 101; ++i) ext += Entry(i, std::string("n").append(std::to_string(i)), "1.0", 1);
  const std::string com = Entry(0, "\xce\xb2\xce\xb5\xcf\x84\xce\xb1", "2.0", 1) +  // 4 characters
                          Entry(1, "a-name-of-16-chr", "2.0", 1);
  // version as an integer reads 0.0, num as a float reads 0, missing keys are empty
  const std::string ind = "0.name = \"odd\"\n0.version = 3\n0.num = 2.0\n";
  server_.Set("/list.html", Answer(Page(ext, com, ind)));
  auto r = Run("103\n");
  EXPECT_NE(r.out.find("\n 9              n9  ext@1.0000 r  t\n10             n10  ext@1.0000"), std::string::npos);
  EXPECT_NE(r.out.find("\n100            n100  ext@1.0000 r  t\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n101            \xce\xb2\xce\xb5\xcf\x84\xce\xb1  com@2.0000 r  t\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n102 a-name-of-16-chr  com@2.0000 r  t\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n103             odd  ind@0.0000   \n"), std::string::npos);
  // No pieces: an empty file, and the download line.
  EXPECT_NE(r.out.find("download : ./odd_dwn.webp\n"), std::string::npos) << r.out;
  EXPECT_EQ(fs::file_size(box_.dir() / "odd_dwn.webp"), 0u);
}

TEST_F(DownloadTest, EntriesAreNumberedFromZeroToTheFirstMissingName) {
  // Whatever order the names come in: a name given twice counts its last
  // value, "01" is not entry 1, a longer name is no field, and the entries
  // end before the first number without a name.
  const std::string ind = "1.name = \"one\"\n1.version = 2.0\n01.name = \"zero-one\"\n"
                          "0.name = \"first\"\n0.name = \"zero\"\n0.version = 2.5\n0.name.x = 1\n"
                          "2.version = 3.0\n3.name = \"three\"\n";
  server_.Set("/list.html", Answer(Page(Entry(0, "e0", "1.5", 1), "x = 1", ind)));
  auto r = Run("-1\n");
  EXPECT_NE(r.out.find("\n 0              e0  ext@1.5000 r  t\n 1            zero  ind@2.5000   \n"
                       " 2             one  ind@2.0000   \n" + kAsk),
            std::string::npos)
      << r.out;
}

TEST_F(DownloadTest, NamesThatCannotBeDownloaded) {
  server_.Set("/list.html", Answer(Page(Entry(0, "../up", "1.0", 1) + Entry(1, "a/b", "1.0", 1),
                                               Entry(0, "c0", "1.0", 1), "x = 1")));
  auto r = Run("0\n1\n2\n");
  EXPECT_EQ(r.out.substr(r.out.find(kAsk)),
            kAsk + "cannot download : invalid name\n" + kAsk + "cannot download : invalid name\n" +
                kAsk + "download : ./c0_dwn.webp\n" + kAsk + kEnd);
  // Nothing was asked for the refused names.
  EXPECT_EQ(server_.Requests(),
            (std::vector<std::string>{"/list.html", "/list.html", "/list.html", "/c0.0"}));
  EXPECT_FALSE(fs::exists(box_.dir().parent_path() / "up_dwn.webp"));
}

// The count of pieces sizes what a download holds for them: one below 0,
// above the cap, or one that a declared size contradicts is refused before
// anything is asked for; an empty file is still in no pieces.
TEST_F(DownloadTest, CountsOfPiecesThatCannotBe) {
  struct Case {
    std::string num;
    std::int64_t size;  // -1: not declared
    bool refused;
  };
  const std::vector<Case> cases = {
      {"-5", -1, true},
      {"65537", -1, true},
      {"9223372036854775807", -1, true},
      {"0", 3, true},  // bytes in no pieces
      {"2", 1, true},  // a piece without a byte
      {"1", 0, true},
      {"0", -1, false},  // an empty file, as always
      {"0", 0, false},
      {"1", 1, false},
  };
  std::string ext, input, want;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string k = std::to_string(i) + ".", name = "p" + std::to_string(i);
    ext += k + "name = \"" + name + "\"\n" + k + "version = 1.0\n" + k + "num = " + cases[i].num + "\n";
    if (cases[i].size >= 0) ext += k + "size = " + std::to_string(cases[i].size) + "\n";
    input += std::to_string(i) + "\n";
    want += kAsk + (cases[i].refused ? "cannot download : invalid num\n" : "download : ./" + name + "_dwn.webp\n");
  }
  Piece("p8.0", "x");
  server_.Set("/list.html", Answer(Page(ext, "x = 1", "x = 1")));
  const auto r = Run(input + "-1\n");
  EXPECT_EQ(r.out.substr(r.out.find(kAsk)), want + kAsk + kEnd) << r.out;
  EXPECT_EQ(server_.Requests(), (std::vector<std::string>{"/list.html", "/list.html", "/list.html", "/p8.0"}));
  EXPECT_EQ(fs::file_size(box_.dir() / "p6_dwn.webp"), 0u);
  EXPECT_EQ(fs::file_size(box_.dir() / "p7_dwn.webp"), 0u);
  EXPECT_FALSE(fs::exists(box_.dir() / "p0_dwn.webp"));
}

TEST_F(DownloadTest, OutsideTextIsShownVisibly) {
  // Character references put control characters into the names and texts:
  // clearing the screen, writing the clipboard, overwriting what was printed.
  server_.Set("/list.html",
              Answer(Page(Entry(0, "&#27;[2Jx", "1.0", 1, "r&#13;", "&#27;]52;c;aGk=&#7;") +
                              Entry(1, "e1", "1.0", 1, "&#x9d;", "back&#8;&#127;"),
                          Entry(0, "caf\xc3\xa9", "1.0", 1), "x = 1")));
  Piece("caf\xc3\xa9.0", "C");
  auto r = Run("0\n1\n2\n");
  EXPECT_EQ(r.out, kUrlLine +
                       " 0        \\x1b[2Jx  ext@1.0000 r\\x0d  \\x1b]52;c;aGk=\\x07\n"
                       " 1              e1  ext@1.0000 \\xc2\\x9d  back\\x08\\x7f\n"
                       " 2            caf\xc3\xa9  com@1.0000 r  t\n" +
                       kAsk + "cannot download : invalid name\n" + kAsk + "download : ./e1_dwn.webp\n" +
                       kAsk + "download : ./caf\xc3\xa9_dwn.webp\n" + kAsk + kEnd);
  // Nothing was asked for the refused name.
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[3], "/e1.0");

  // A kdb error quotes the line of the catalogue; its own line feed stays.
  server_.Set("/list.html", Answer(Page("a = \"x&#13;&#27;[2J", "x = 1", "x = 1")));
  r = Run("");
  EXPECT_EQ(r.out, kUrlLine + "web error : invalid value : a = \"x\\x0d\\x1b[2J\n %!s(<nil>) %!s(<nil>)\n" +
                       kAsk + kEnd);
}

TEST_F(DownloadTest, PagesTheParserCannotTakeFailAlone) {
  struct Case {
    std::string what, page, out;
  };
  const std::string list = " 0            deep  ext@1.0000 r  t\n";
  const std::vector<Case> cases = {
      // The parser stops the process on a failed assertion.
      {"parser assertion", Page(Entry(0, "e0", "1.0", 1), "x = 1", "x = 1") +
                               "<table><td><svg><select><desc><table><table>",
       "web error : parse fail parse fail parse fail\n"},
      // The parser frees such a tree by recursion.
      {"300,000 nested span",
       Page(Repeat("<span>", 300000) + Entry(0, "deep", "1.0", 1), "x = 1", "x = 1"),
       list},
  };
  for (const auto& c : cases) {
    server_.Set("/list.html", Answer(c.page));
    auto r = Run("-1\n");
    EXPECT_EQ(r.out, kUrlLine + c.out + kAsk + kEnd) << c.what;
  }
}

TEST_F(DownloadTest, AListingTakesABoundedCatalogue) {
  // Tiny entries cost far more memory than their bytes of text: a category
  // whose text ends a million entries, or a catalogue of more than 400,000
  // entries, is refused with its cause, the other categories still read.
  const auto names = [](int from, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::to_string(from + i) + ".name=\"a\"\n";
    return text;
  };
  server_.Set("/list.html", Answer(Page(Repeat("x=1\n", 1000000), "x = 1", Entry(0, "i0", "1.0", 1))));
  auto r = Run("0\n");
  EXPECT_EQ(r.out, kUrlLine + "web error : parse fail %!s(<nil>) %!s(<nil>)\n" + kAsk + "download : ./i0_dwn.webp\n" +
                       kAsk + kEnd);
  EXPECT_EQ(r.err, "dev: catalogue extension: more than 1000000 entries in the category's text\n");
  // One line feed less is a document that is read.
  server_.Set("/list.html", Answer(Page(Repeat("x=1\n", 999999), "x = 1", "x = 1")));
  r = Run("");
  EXPECT_EQ(r.out, kUrlLine + kAsk + kEnd);

  // 400,000 entries list, 400,001 do not.
  server_.Set("/list.html", Answer(Page(names(0, 200000), "x = 1", names(0, 200000))));
  r = Run("");
  EXPECT_NE(r.out.find("\n399999               a  ind@"), std::string::npos);
  server_.Set("/list.html", Answer(Page(names(0, 200000), names(0, 1), names(0, 200000))));
  r = Run("");
  EXPECT_EQ(r.out, kUrlLine + "web error : %!s(<nil>) %!s(<nil>) parse fail\n" + kAsk + kEnd);
  EXPECT_EQ(r.err, "dev: catalogue independent: more than 400000 entries in the catalogue's categories\n");
}

TEST_F(DownloadTest, BaseWithoutSlash) {
  // "list.html" is joined as it is; the pieces get a "/".
  server_.Set("/catlist.html", Answer(Page(Entry(0, "app", "1.0", 2), "x = 1", "x = 1")));
  Piece("cat/app.0", "A");
  Piece("cat/app.1", "B");
  auto r = Run("0\n", server_.Url("cat"));
  EXPECT_NE(r.out.find("download : ./app_dwn.webp\n"), std::string::npos) << r.out;
  EXPECT_EQ(kpack::ReadText(box_.dir() / "app_dwn.webp"), "AB");
}

TEST_F(DownloadTest, FailedDownloadKeepsTheEarlierFile) {
  server_.Set("/list.html", Answer(Page(Entry(0, "app", "1.0", 3), "x = 1", "x = 1")));
  Piece("app.0", "A");
  Piece("app.1", "B");
  Piece("app.2", "C");
  auto r = Run("0\n");
  EXPECT_EQ(kpack::ReadText(box_.dir() / "app_dwn.webp"), "ABC");

  server_.Set("/app.2", Answer("", 404));
  r = Run("0\n");
  EXPECT_EQ(r.out.substr(r.out.find(kAsk)), kAsk + "connection fail\n" + kAsk + kEnd);
  EXPECT_EQ(r.err, "dev: download app piece 2: " + server_.Url("app.2") + ": 404 Not Found\n");
  EXPECT_EQ(kpack::ReadText(box_.dir() / "app_dwn.webp"), "ABC");
  EXPECT_EQ(kpack::ReadText(box_.dir() / "app_dwn.webp.part"), "AB");

  // Once the piece is back, the next download goes on from there and
  // replaces the file.
  Piece("app.2", "c");
  const std::size_t before = server_.Requests().size();
  r = Run("0\n");
  EXPECT_NE(r.out.find("download : ./app_dwn.webp\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(kpack::ReadText(box_.dir() / "app_dwn.webp"), "ABc");
  auto requests = server_.Requests();
  EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()),
            (std::vector<std::string>{"/list.html", "/list.html", "/list.html", "/app.2"}));
  EXPECT_FALSE(fs::exists(box_.dir() / "app_dwn.webp.part"));
  EXPECT_FALSE(fs::exists(box_.dir() / "app_dwn.webp.part.kdb"));
}

TEST_F(DownloadTest, HostilePieceAnswersEndInOneErrorLine) {
  server_.Set("/list.html", Answer(Page(Entry(0, "app", "1.0", 1), "x = 1", "x = 1")));
  devtest::RawServer raw("SSH-2.0-not-http\r\n\r\n");
  Reply endless404 = Answer("", 404);
  endless404.endless = true;
  struct Case {
    std::string what;
    Reply piece;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"redirect loop", devtest::Redirect(302, "/app.0"), "download fail"},
      {"redirect to ftp", devtest::Redirect(302, "ftp://127.0.0.1/app.0"), "download fail"},
      {"redirect to file", devtest::Redirect(302, "file:///etc/hostname"), "download fail"},
      {"answer that is not HTTP", devtest::Redirect(302, raw.Url("app.0")), "download fail"},
      {"endless body of a 404", endless404, "connection fail"},
  };
  for (const auto& c : cases) {
    server_.Set("/app.0", c.piece);
    auto r = Run("0\n");
    EXPECT_EQ(r.out.substr(r.out.find(kAsk)), kAsk + c.line + "\n" + kAsk + kEnd) << c.what;
    EXPECT_FALSE(fs::exists(box_.dir() / "app_dwn.webp")) << c.what;
  }
}

TEST_F(DownloadTest, DownloadedPackageUnpacks) {
  const fs::path tree = box_.dir() / "src";
  fs::create_directories(tree / "app" / "docs");
  std::ofstream(tree / "app" / "docs" / "readme.txt") << "inside the package\n";
  devtest::RunOptions pack;
  pack.args = {"pkg", (box_.dir() / "app.webp").string(), "--name", "app", "--version", "1.5",
               "0=" + tree.string()};
  auto packed = devtest::RunProgram(KPACK_BINARY, pack);
  ASSERT_EQ(packed.status, 0) << packed.out;
  const std::string package = kpack::ReadText(box_.dir() / "app.webp");
  fs::remove(box_.dir() / "app.webp");
  const std::size_t third = package.size() / 3;
  Piece("app.0", package.substr(0, third));
  Piece("app.1", package.substr(third, third));
  Piece("app.2", package.substr(2 * third));
  server_.Set("/list.html", Answer(Page(Entry(0, "app", "1.5", 3), "x = 1", "x = 1")));

  auto r = Run("0\n");
  EXPECT_NE(r.out.find("download : ./app_dwn.webp\n"), std::string::npos) << r.out;
  EXPECT_EQ(kpack::ReadText(box_.dir() / "app_dwn.webp"), package);

  r = box_.Run({"unpack", "app_dwn.webp"});
  EXPECT_EQ(r.out, kUrlLine + "app : phash=00000000\n" + kEnd);
  EXPECT_EQ(kpack::ReadText(box_.dir() / "app" / "docs" / "readme.txt"), "inside the package\n");
}

// The live lines drawn in `out`: each drawn after "\r\033[K" and followed
// by the "\r" of the next, where a printed line ends in "\r\n".
std::vector<std::string> LiveLines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t at = out.find("\r\033[K"); at != std::string::npos; at = out.find("\r\033[K", at + 1)) {
    const std::size_t from = at + 4, end = out.find_first_of("\r\n", from);
    if (end != std::string::npos && out.compare(end, 2, "\r\n") != 0) lines.push_back(out.substr(from, end - from));
  }
  return lines;
}

TEST_F(DownloadTest, LiveProgressOnlyOnATerminal) {
  server_.Set("/list.html", Answer(Page(Entry(0, "big", "1.0", 3), "x = 1", "x = 1")));
  for (int i = 0; i < 3; ++i) {
    Reply r = Answer(std::string(1 << 20, 'x'));
    r.content_type = "application/octet-stream";
    r.rate = 2 << 20;
    server_.Set("/big." + std::to_string(i), r);
  }
  // The terminal echoes the answers and turns line feeds into CR LF.
  devtest::RunOptions o;
  o.args = {"download", server_.Url()};
  o.input = "0\n-1\n\n";
  std::string out = box_.RunOnTerminal(o).out;
  // The three pieces come side by side, each at 2 MiB/s: once all have
  // answered, their total is known.
  EXPECT_NE(out.find("\r\033[Kbig  piece 1/3  "), std::string::npos) << out;
  EXPECT_NE(out.find("\r\033[Kbig  piece 1/3 (3 in flight)  "), std::string::npos) << out;
  EXPECT_NE(out.find(" / 3.0 MiB  "), std::string::npos) << out;
  EXPECT_NE(out.find("\r\033[Kdownload : ./big_dwn.webp\r\n"), std::string::npos) << out;

  // On a narrow terminal every row stays within it: the shorter form.
  out = box_.RunOnTerminal(o, 40).out;
  EXPECT_NE(out.find("\r\033[Kbig 1/3 "), std::string::npos) << out;
  const std::vector<std::string> lines = LiveLines(out);
  EXPECT_FALSE(lines.empty()) << out;
  for (const std::string& line : lines) EXPECT_LT(line.size(), 40u) << line;

  auto r = Run("0\n");
  EXPECT_EQ(r.out.find('\033'), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.find(kAsk)), kAsk + "download : ./big_dwn.webp\n" + kAsk + kEnd);
}

// A piece as a web server sends a file: with validators.
Reply File(std::string body, std::string etag = "\"v1\"") {
  Reply r = Answer(std::move(body));
  r.etag = std::move(etag);
  r.content_type = "application/octet-stream";
  return r;
}

// A piece as a download's state records it: the bytes of it in the ".part",
// and whether it is whole.
struct Recorded {
  std::int64_t length;
  bool done;
  bool operator==(const Recorded&) const = default;
};

// The pieces that the state at `path` records, from piece 0 on; none while
// there is no state (or one that cannot be read, such as one being written).
std::vector<Recorded> StateOf(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  kdb::toolbox db = kdb::Initkdb();
  if (db.Read(kpack::ReadText(path))) return {};
  std::vector<Recorded> pieces;
  for (int i = 0;; ++i) {
    const std::string k = std::to_string(i) + ".";
    auto [length, at] = db.Get(k + "length");
    auto [done, at2] = db.Get(k + "done");
    if (length.Kind != "int" || done.Kind != "bool") return pieces;
    pieces.push_back({length.Int, done.Bool});
  }
}

// True once the download's state at `path` records `pieces`: the moment to
// interrupt a download whose ".part" is to hold just that. (Its size would
// not tell: a piece written beside an earlier one that is still coming makes
// the file as long before the gap is filled.)
std::function<bool(const devtest::RunResult&)> Records(const fs::path& path, std::vector<Recorded> pieces) {
  return [path, pieces](const devtest::RunResult&) { return StateOf(path) == pieces; };
}

TEST_F(DownloadTest, ResumesWhatAnEarlierRunLeft) {
  server_.Set("/list.html", Answer(Page(Entry(0, "app", "1.0", 3), "x = 1", "x = 1")));
  const std::string a(3000, 'a'), b(5000, 'b'), c(2000, 'c'), b2(5000, 'B');
  const fs::path part = box_.dir() / "app_dwn.webp.part";
  struct Case {
    std::string what;
    std::string base;                 // of the second run
    Reply piece1;                     // in the second run
    std::function<void()> meddle;     // between the runs
    std::vector<std::string> asked;   // in the second run: path and Range
    std::string file;
  };
  const std::string local = "http://localhost:" + std::to_string(server_.port()) + "/";
  const std::vector<Case> cases = {
      {"cut piece", server_.Url(), File(b), [] {}, {"/app.1 bytes=100-", "/app.2 "}, a + b + c},
      {"changed validator", server_.Url(), File(b2, "\"v2\""), [] {},
       {"/app.1 ", "/app.1 bytes=100-", "/app.2 "}, a + b2 + c},
      {"state that does not fit", server_.Url(), File(b), [&] { fs::resize_file(part, 3050); },
       {"/app.0 ", "/app.1 ", "/app.2 "}, a + b + c},
      {"another base URL", local, File(b), [] {}, {"/app.0 ", "/app.1 ", "/app.2 "}, a + b + c},
      // A state that others could have written decides nothing.
      {"state others can write", server_.Url(), File(b),
       [&] {
         fs::permissions(box_.dir() / "app_dwn.webp.part.kdb", fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::add);
       },
       {"/app.0 ", "/app.1 ", "/app.2 "}, a + b + c},
  };
  for (const auto& k : cases) {
    server_.Set("/app.0", File(a));
    Reply cut = File(b);
    cut.cut_after = 100;
    server_.Script("/app.1", {cut, Answer("", 404)});
    // Piece 2 fails beside piece 1, before it has anything.
    server_.Script("/app.2", {Answer("", 404), File(c)});
    auto r = Run("0\n");
    ASSERT_NE(r.out.find("connection fail\n"), std::string::npos) << k.what << r.out;
    ASSERT_EQ(kpack::ReadText(part), a + std::string(100, 'b')) << k.what;
    k.meddle();

    server_.Set("/app.1", k.piece1);
    const std::size_t before = server_.Requests().size();
    r = Run("0\n", k.base);
    EXPECT_NE(r.out.find("download : ./app_dwn.webp\n"), std::string::npos) << k.what << r.out;
    EXPECT_EQ(kpack::ReadText(box_.dir() / "app_dwn.webp"), k.file) << k.what;
    std::vector<std::string> asked;
    const auto requests = server_.Requests(), ranges = server_.Ranges();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i] != "/list.html") asked.push_back(requests[i] + " " + ranges[i]);
    }
    // Side by side, a piece tried again may come after the next piece.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, k.asked) << k.what;
    EXPECT_FALSE(fs::exists(part)) << k.what;
    EXPECT_FALSE(fs::exists(box_.dir() / "app_dwn.webp.part.kdb")) << k.what;
  }
}

// The pieces of package "app" asked for since `from` requests, with their
// Range headers: "/app.1 bytes=100-".
std::vector<std::string> PiecesAsked(const TestServer& server, std::size_t from) {
  std::vector<std::string> asked;
  const auto requests = server.Requests(), ranges = server.Ranges();
  for (std::size_t i = from; i < requests.size(); ++i) {
    if (requests[i] != "/list.html") asked.push_back(requests[i] + " " + ranges[i]);
  }
  return asked;
}

// A piece that a server sends with a Last-Modified date and no ETag: the date
// vouches for continuing it (the rest is asked for with Range, and taken only
// when its answer bears the same date); a piece with neither is fetched anew.
TEST_F(DownloadTest, ResumesOnLastModifiedAlone) {
  server_.Set("/list.html", Answer(Page(Entry(0, "app", "1.0", 3), "x = 1", "x = 1")));
  const std::string a(3000, 'a'), b = Pattern(5000, 1), b2 = Pattern(5000, 2), c(2000, 'c');
  const std::string monday = "Mon, 01 Jan 2024 00:00:00 GMT", tuesday = "Tue, 02 Jan 2024 00:00:00 GMT";
  const fs::path part = box_.dir() / "app_dwn.webp.part", state = box_.dir() / "app_dwn.webp.part.kdb";
  const auto dated = [](const std::string& body, const std::string& date) {
    Reply r = Answer(body);
    r.last_modified = date;
    r.content_type = "application/octet-stream";
    return r;
  };
  struct Case {
    std::string what;
    std::string first_date;           // of piece 1 in the first run, "" for none
    std::vector<Recorded> recorded;   // after the first run
    Reply piece1;                     // in the second run
    std::vector<std::string> asked;   // in the second run: path and Range
    std::string file;
  };
  const std::vector<Case> cases = {
      {"the same date", monday, {{3000, true}, {100, false}}, dated(b, monday),
       {"/app.1 bytes=100-", "/app.2 "}, a + b + c},
      {"another date", monday, {{3000, true}, {100, false}}, dated(b2, tuesday),
       {"/app.1 ", "/app.1 bytes=100-", "/app.2 "}, a + b2 + c},
      {"no validator", "", {{3000, true}}, dated(b, ""), {"/app.1 ", "/app.2 "}, a + b + c},
  };
  for (const auto& k : cases) {
    server_.Set("/app.0", File(a));
    Reply cut = dated(b, k.first_date);
    cut.cut_after = 100;
    server_.Script("/app.1", {cut, Answer("", 404)});
    server_.Script("/app.2", {Answer("", 404), File(c)});
    auto r = Run("0\n");
    ASSERT_NE(r.out.find("connection fail\n"), std::string::npos) << k.what << r.out;
    ASSERT_EQ(kpack::ReadText(part), a + b.substr(0, 100)) << k.what;
    EXPECT_EQ(StateOf(state), k.recorded) << k.what;

    server_.Set("/app.1", k.piece1);
    const std::size_t before = server_.Requests().size();
    r = Run("0\n");
    EXPECT_NE(r.out.find("download : ./app_dwn.webp\n"), std::string::npos) << k.what << r.out;
    EXPECT_EQ(kpack::ReadText(box_.dir() / "app_dwn.webp"), k.file) << k.what;
    auto asked = PiecesAsked(server_, before);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, k.asked) << k.what;
    EXPECT_FALSE(fs::exists(part)) << k.what;
  }
}

TEST_F(DownloadTest, PiecesGoOutInOrderAndJoinInOrderWhateverOrderTheyEnd) {
  // Piece 0 trickles in, so that the pieces after it end first; piece 2 is
  // chunked, so that piece 3 has no place until piece 2 has ended; piece 5
  // answers late, so that the pieces after it wait for its length.
  const int count = 9;
  std::string whole;
  for (int i = 0; i < count; ++i) {
    Reply r = File(Pattern(static_cast<std::size_t>(20000 + 3000 * i), i));
    if (i == 0) r.rate = 40000;
    r.chunked = i == 2;
    if (i == 5) r.delay_ms = 200;
    whole += r.body;
    server_.Set("/app." + std::to_string(i), r);
  }
  server_.Set("/list.html", Answer(Page(Entry(0, "app", "1.0", count), "x = 1", "x = 1")));
  auto r = Run("0\n");
  EXPECT_NE(r.out.find("download : ./app_dwn.webp\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(kpack::ReadText(box_.dir() / "app_dwn.webp"), whole);

  // A server that takes the connections in turn sees the requests in order.
  TestServer in_turn(0, false, true);
  in_turn.Set("/list.html", Answer(Page(Entry(0, "app", "1.0", count), "x = 1", "x = 1")));
  for (int i = 0; i < count; ++i) in_turn.Set("/app." + std::to_string(i), File(Pattern(20000, i)));
  r = Run("0\n", in_turn.Url());
  EXPECT_NE(r.out.find("download : ./app_dwn.webp\n"), std::string::npos) << r.out << r.err;
  std::vector<std::string> in_order;
  for (int i = 0; i < count; ++i) in_order.push_back("/app." + std::to_string(i) + " ");
  EXPECT_EQ(PiecesAsked(in_turn, 0), in_order);
}

TEST_F(DownloadTest, FirstFailingPieceInOrderSpeaksAndTheRestIsKept) {
  const int count = 6;
  std::vector<std::string> bodies;
  for (int i = 0; i < count; ++i) {
    bodies.push_back(Pattern(i == 2 ? 200000 : 5000, i));
    server_.Set("/app." + std::to_string(i), File(bodies.back()));
  }
  server_.Set("/list.html", Answer(Page(Entry(0, "app", "1.0", count), "x = 1", "x = 1")));
  // Piece 3 fails at once; piece 1 is cut, and a moment later fails when
  // asked for the rest; piece 2 is still coming then.
  Reply cut = File(bodies[1]);
  cut.cut_after = 100;
  Reply late404 = Answer("", 404);
  late404.delay_ms = 300;
  server_.Script("/app.1", {cut, late404});
  Reply slow = File(bodies[2]);
  slow.rate = 100000;
  server_.Set("/app.2", slow);
  server_.Set("/app.3", devtest::Redirect(302, "ftp://127.0.0.1/app.3"));
  kpack::WriteText(box_.dir() / "app_dwn.webp", "an earlier package");
  auto r = Run("0\n");
  EXPECT_EQ(r.out.substr(r.out.find(kAsk)), kAsk + "connection fail\n" + kAsk + kEnd);
  EXPECT_EQ(r.err, "dev: download app piece 1: " + server_.Url("app.1") + ": 404 Not Found (2 tries)\n");
  EXPECT_EQ(kpack::ReadText(box_.dir() / "app_dwn.webp"), "an earlier package");
  // No piece was asked for once piece 3 had failed.
  for (const std::string& asked : PiecesAsked(server_, 0)) EXPECT_NE(asked, "/app.5 ");

  // Piece 0 is kept, and so is what came of pieces 1 and 2.
  for (int i = 1; i < 4; ++i) server_.Set("/app." + std::to_string(i), File(bodies[static_cast<std::size_t>(i)]));
  const std::size_t before = server_.Requests().size();
  r = Run("0\n");
  EXPECT_NE(r.out.find("download : ./app_dwn.webp\n"), std::string::npos) << r.out << r.err;
  std::string whole;
  for (const auto& b : bodies) whole += b;
  EXPECT_EQ(kpack::ReadText(box_.dir() / "app_dwn.webp"), whole);
  auto asked = PiecesAsked(server_, before);
  std::sort(asked.begin(), asked.end());
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked[0], "/app.1 bytes=100-");
  EXPECT_TRUE(asked[1].starts_with("/app.2 bytes=")) << asked[1];
  EXPECT_NE(asked[1], "/app.2 bytes=0-");
  EXPECT_EQ(std::vector<std::string>(asked.begin() + 2, asked.end()),
            (std::vector<std::string>{"/app.3 ", "/app.4 ", "/app.5 "}));
}

TEST_F(DownloadTest, ResumesAfterADownloadOfPiecesSideBySideIsCut) {
  // Pieces 1 and 3 stall partway, beside pieces that come whole, and the
  // program is killed: the next run asks only for the rest of 1 and 3.
  const int count = 6;
  std::string whole;
  for (int i = 0; i < count; ++i) {
    Reply piece = File(Pattern(20000, i));
    whole += piece.body;
    if (i == 1 || i == 3) {
      Reply stall = piece;
      stall.stall_after = 1000 * i;
      server_.Script("/app." + std::to_string(i), {stall, piece});
    } else {
      server_.Set("/app." + std::to_string(i), piece);
    }
  }
  server_.Set("/list.html", Answer(Page(Entry(0, "app", "1.0", count), "x = 1", "x = 1")));
  // Killed once the state records the stalled pieces where they stall and
  // every other piece whole.
  devtest::RunOptions cut;
  cut.args = {"download", server_.Url()};
  cut.input = "0\n";
  cut.interrupt = SIGKILL;
  bool recorded = false;
  const auto records = Records(box_.dir() / "app_dwn.webp.part.kdb",
                               {{20000, true}, {1000, false}, {20000, true}, {3000, false}, {20000, true}, {20000, true}});
  cut.interrupt_when = [&](const devtest::RunResult& so_far) { return recorded = records(so_far); };
  cut.timeout_seconds = 60;
  auto r = box_.Run(cut);
  ASSERT_TRUE(recorded) << "the state never recorded the stalled pieces: " << r.out << r.err;
  ASSERT_EQ(r.out.find("download : "), std::string::npos) << r.out;
  ASSERT_FALSE(fs::exists(box_.dir() / "app_dwn.webp"));

  const std::size_t before = server_.Requests().size();
  r = Run("0\n");
  EXPECT_NE(r.out.find("download : ./app_dwn.webp\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(kpack::ReadText(box_.dir() / "app_dwn.webp"), whole);
  auto asked = PiecesAsked(server_, before);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"/app.1 bytes=1000-", "/app.3 bytes=3000-"}));
  EXPECT_FALSE(fs::exists(box_.dir() / "app_dwn.webp.part.kdb"));
}

TEST_F(DownloadTest, InterruptedDownloadIsKeptForTheNextOne) {
  server_.Set("/list.html", Answer(Page(Entry(0, "app", "1.0", 2), "x = 1", "x = 1")));
  const std::string a(3000, 'a'), b(5000, 'b');
  const fs::path file = box_.dir() / "app_dwn.webp", part = box_.dir() / "app_dwn.webp.part",
                 state = box_.dir() / "app_dwn.webp.part.kdb";
  for (int signal : {SIGINT, SIGTERM}) {
    fs::remove(file);
    server_.Set("/app.0", File(a));
    Reply slow = File(b);
    slow.stall_after = 1000;
    server_.Script("/app.1", {slow, File(b)});
    devtest::RunOptions o;
    o.args = {"download", server_.Url()};
    o.input = "0\n";
    o.interrupt = signal;
    o.interrupt_when = Records(state, {{3000, true}, {1000, false}});
    auto r = box_.Run(o);
    // One line, and no prompt after it.
    EXPECT_EQ(r.status, 130) << signal;
    EXPECT_EQ(r.out.substr(r.out.find(kAsk)), kAsk + "download interrupted : the next download of app resumes it\n")
        << signal;
    EXPECT_EQ(r.err, "") << signal;
    EXPECT_EQ(kpack::ReadText(part), a + b.substr(0, 1000)) << signal;
    EXPECT_TRUE(fs::exists(state)) << signal;
    EXPECT_FALSE(fs::exists(file)) << signal;

    // The next download goes on from there.
    const std::size_t before = server_.Requests().size();
    r = Run("0\n");
    EXPECT_EQ(r.out.substr(r.out.find(kAsk)), kAsk + "download : ./app_dwn.webp\n" + kAsk + kEnd) << signal;
    EXPECT_EQ(kpack::ReadText(file), a + b) << signal;
    const auto requests = server_.Requests(), ranges = server_.Ranges();
    EXPECT_EQ(requests.back(), "/app.1") << signal;
    EXPECT_EQ(ranges.back(), "bytes=1000-") << signal;
    EXPECT_EQ(requests.size() - before, 4u) << signal;  // the page three times, and the rest of piece 1
  }
}

TEST_F(DownloadTest, CtrlCOnATerminal) {
  server_.Set("/list.html", Answer(Page(Entry(0, "big", "1.0", 3), "x = 1", "x = 1")));
  Piece("big.0", std::string(4000, 'x'));
  Piece("big.2", "z");
  Reply slow = File(std::string(4000, 'y'));
  slow.stall_after = 1000;
  server_.Set("/big.1", slow);
  // Ctrl-C once the line says that nothing comes: the line goes, one line
  // takes its place, and nothing follows it.
  devtest::RunOptions o;
  o.args = {"download", server_.Url()};
  o.input = "0\n";
  o.interrupt_when = [](const devtest::RunResult& so_far) {
    return so_far.out.find("  stalled 3s") != std::string::npos;
  };
  auto r = box_.RunOnTerminal(o);
  EXPECT_EQ(r.status, 130);
  // Piece 2 came whole beside piece 1, at its place.
  EXPECT_NE(r.out.find("\r\033[Kbig  piece 2/3  4.9 KiB / 7.8 KiB  62%  stalled 3s"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r\033[Kdownload interrupted : the next download of big resumes it\r\n")) << r.out;
  EXPECT_EQ(fs::file_size(box_.dir() / "big_dwn.webp.part"), 8001u);

  // Elsewhere Ctrl-C ends the program as it always did: at the prompt, also
  // after a download.
  server_.Set("/big.1", File(std::string(4000, 'y')));
  o.interrupt_when = [](const devtest::RunResult& so_far) {
    return so_far.out.ends_with("download : ./big_dwn.webp\r\n" + kAsk);
  };
  r = box_.RunOnTerminal(o);
  EXPECT_EQ(r.status, -1) << r.out;  // ended by the signal
  EXPECT_EQ(kpack::ReadText(box_.dir() / "big_dwn.webp"), std::string(4000, 'x') + std::string(4000, 'y') + "z");
}

TEST_F(DownloadTest, EachPassingStatusIsTriedAgain) {
  server_.Set("/list.html", Answer(Page(Entry(0, "app", "1.0", 1), "x = 1", "x = 1")));
  for (int status : {408, 429, 500, 502, 503, 504}) {
    Reply later = Answer("later", status);
    later.retry_after = std::string(1, '0');  // the shortest wait, 1 s, so that the test stays quick
    server_.Script("/app.0", {later, File("package")});
    auto r = Run("0\n");
    EXPECT_EQ(r.out.substr(r.out.find(kAsk)), kAsk + "download : ./app_dwn.webp\n" + kAsk + kEnd) << status;
    EXPECT_EQ(r.err, "") << status;
    EXPECT_EQ(kpack::ReadText(box_.dir() / "app_dwn.webp"), "package") << status;
  }
}

// The forms that name their packages say a failure with the name and in
// plain words, the try count as the live line and the cause count it; the
// cause stays on standard error.
TEST_F(DownloadTest, ByNameAFailureSaysWhatHappened) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(devtest::UnusedPort()) + "/";
  server_.Set("/list.html", Answer(Page(Entry(0, "app", "1.0", 1), "x = 1", "x = 1")));
  Reply busy = Answer("later", 503);
  busy.retry_after = "0";  // the shortest wait, 1 s
  struct Case {
    std::string what;
    Reply piece;
    std::string line, cause_ends;
  };
  const std::vector<Case> cases = {
      {"404", Answer("", 404), "app : not found (404)", ": 404 Not Found"},
      {"403", Answer("", 403), "app : access refused (403)", ": 403 Forbidden"},
      {"busy", busy, "app : server busy (503), gave up after 4 tries", ": 503 Service Unavailable (4 tries)"},
      {"refused", devtest::Redirect(302, refused + "app.0"), "app : no answer from the server",
       " after 0 ms: Connection refused"},
  };
  for (const auto& c : cases) {
    server_.Set("/app.0", c.piece);
    auto r = box_.Run({"download", server_.Url(), "app"});
    EXPECT_EQ(r.out, c.line + "\n") << c.what;
    EXPECT_TRUE(r.err.starts_with("dev: download app piece 0: ") && r.err.ends_with(c.cause_ends + "\n"))
        << c.what << ": " << r.err;
    EXPECT_EQ(r.status, 1) << c.what;
  }
}

TEST_F(DownloadTest, EachFailureSaysItsCauseOnStandardError) {
  devtest::TlsServer tls(box_.dir());
  const std::string refused = "http://127.0.0.1:" + std::to_string(devtest::UnusedPort()) + "/";
  server_.Set("/list.html", Answer(Page(Entry(0, "app", "1.0", 1), "x = 1", "x = 1")));
  struct Case {
    std::string what;
    Reply piece;
    std::string line, cause;
  };
  // Each fails at its first try: no try is made again, nothing waits.
  const std::vector<Case> cases = {
      {"404", Answer("", 404), "connection fail", server_.Url("app.0") + ": 404 Not Found"},
      {"403", Answer("", 403), "connection fail", server_.Url("app.0") + ": 403 Forbidden"},
      {"refused", devtest::Redirect(302, refused + "app.0"), "download fail",
       refused + "app.0: Failed to connect to 127.0.0.1 port " + refused.substr(17, refused.size() - 18) +
           " after 0 ms: Connection refused"},
      {"unresolved", devtest::Redirect(302, "http://nothing.invalid/app.0"), "download fail",
       "http://nothing.invalid/app.0: Could not resolve host: nothing.invalid"},
      {"certificate", devtest::Redirect(302, tls.Url("app.0")), "download fail",
       tls.Url("app.0") + ": SSL certificate problem: self-signed certificate"},
  };
  for (const auto& c : cases) {
    server_.Set("/app.0", c.piece);
    auto r = Run("0\n");
    EXPECT_EQ(r.out.substr(r.out.find(kAsk)), kAsk + c.line + "\n" + kAsk + kEnd) << c.what;
    // A certificate's cause goes on with the authorities it was checked against.
    const std::string said = "dev: download app piece 0: " + c.cause;
    EXPECT_TRUE(r.err == said + "\n" || (c.what == "certificate" && r.err.starts_with(said + "; CA bundle ")))
        << c.what << ": " << r.err;
  }

  // The catalogue: one line for each category; outside bytes made visible.
  server_.Set("/list.html", Answer("gone", 404));
  auto r = Run("");
  std::string line = ": " + server_.Url("list.html") + ": 404 Not Found\n";
  EXPECT_EQ(r.err, "dev: catalogue extension" + line + "dev: catalogue common" + line +
                       "dev: catalogue independent" + line);
  // Without its final "/", with a hint; outside bytes made visible.
  r = Run("", server_.Url() + "\x1b[2J");
  line = ": " + server_.Url() + "\\x1b[2Jlist.html: URL using bad/illegal format or missing URL\n";
  EXPECT_EQ(r.err, "dev: catalogue extension" + line + "dev: catalogue common" + line +
                       "dev: catalogue independent" + line + "dev: hint: the base URL " + server_.Url() +
                       "\\x1b[2J has no final \"/\", so the catalogue was looked for at " + server_.Url() +
                       "\\x1b[2Jlist.html\n");
  server_.Set("/list.html", Answer(Page("", "x = 1", "x = 1")));
  r = Run("");
  EXPECT_EQ(r.err, "dev: catalogue extension: " + server_.Url("list.html") + ": no text in p#extension\n");
}

// Beyond the dialogue a catalogue that fails gets one line that says what
// happened, in plain words, whatever the form; each name asked for then
// gets a line that says it could not be looked for. The dialogue keeps its
// "web error" line.
TEST_F(DownloadTest, BeyondTheDialogueAFailedCatalogueSaysWhatHappened) {
  // A private CA named by SSL_CERT_FILE, while CURL_CA_BUNDLE names another.
  TestServer secure(0, true), other(0, true);
  const std::string private_ca = secure.CaFile().string(), bundle = other.CaFile().string();
  Reply busy = Answer("later", 503);
  busy.retry_after = "0";  // the shortest wait, 1 s
  Reply refused_page = Answer("no", 403);
  struct Case {
    std::string what;
    Reply page;       // served as list.html
    std::string url;  // or the catalogue at this base URL
    std::string line;
    bool names_unread = true;  // each name gets "catalogue could not be read"
  };
  const std::vector<Case> cases = {
      {"404", Answer("gone", 404), "", "catalogue : not found (404)"},
      {"403", refused_page, "", "catalogue : access refused (403)"},
      {"503", busy, "", "catalogue : server busy (503), gave up after 4 tries"},
      {"refused", {}, "http://127.0.0.1:" + std::to_string(devtest::UnusedPort()) + "/",
       "catalogue : no answer from the server (connection refused)"},
      {"unknown host", {}, "http://nothing.invalid/", "catalogue : unknown host"},
      {"certificate", {}, secure.Url(), "catalogue : certificate not trusted"},
      {"redirected down to http", {}, "", "catalogue : redirect not followed"},
      {"a page that is no catalogue", Answer("<html><p>Welcome to nginx!</p></html>"), "",
       "catalogue : not a catalogue page"},
      {"a page the parser cannot take",
       Answer(Page(Entry(0, "e0", "1.0", 1), "x = 1", "x = 1") + "<table><td><svg><select><desc><table><table>"), "",
       "catalogue : not a catalogue page"},
      // A category missing beside others was read, and says what it holds;
      // one that cannot be read may hold any name.
      {"a category missing", Answer(Page(Entry(0, "e0", "1.0", 1), "", "x = 1")), "",
       "catalogue : no common paragraph", false},
      {"categories unreadable", Answer(Page("a =", "x = 1", "b =")), "",
       "catalogue : extension not readable, independent not readable"},
  };
  for (const auto& c : cases) {
    std::string url = c.url.empty() ? server_.Url() : c.url;
    if (c.what == "redirected down to http") {
      secure.Set("/list.html", devtest::Redirect(301, server_.Url("list.html")));
      devtest::RunOptions o;
      o.args = {"install", secure.Url(), "app"};
      o.env = {"CURL_CA_BUNDLE=", "SSL_CERT_DIR=", "SSL_CERT_FILE=" + private_ca};
      auto r = box_.Run(o);
      EXPECT_EQ(r.out, c.line + "\napp : catalogue could not be read\n") << c.what;
      continue;
    }
    server_.Set("/list.html", c.page);
    const std::string names = c.names_unread ? "app : catalogue could not be read\nzip : catalogue could not be read\n"
                                             : "not in catalogue : app\nnot in catalogue : zip\n";
    devtest::RunOptions o;
    // The private CA chosen by a variable that another one overrides.
    o.env = {"CURL_CA_BUNDLE=" + bundle, "SSL_CERT_FILE=" + private_ca, "SSL_CERT_DIR="};
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"install", url, "app", "zip"}, {"download", url, "app", "zip"}}) {
      o.args = args;
      auto r = box_.Run(o);
      EXPECT_EQ(r.out, c.line + "\n" + names) << c.what << ", " << args[0];
      EXPECT_EQ(r.status, 1) << c.what << ", " << args[0];
      if (c.what == "certificate") {
        // Said once a run, with the bundle used and what chose it.
        EXPECT_TRUE(r.err.starts_with("dev: catalogue extension: " + url + "list.html: SSL certificate problem: ") &&
                    r.err.ends_with("; CA bundle " + bundle + " (from CURL_CA_BUNDLE), SSL_CERT_FILE " + private_ca +
                                    " not used\n") &&
                    std::count(r.err.begin(), r.err.end(), '\n') == 1)
            << r.err;
      }
    }
  }
  // The other forms beyond the dialogue say it alike; the dialogue keeps its line.
  server_.Set("/list.html", Answer("gone", 404));
  EXPECT_EQ(box_.Run({"list", server_.Url()}).out, "catalogue : not found (404)\n");
  EXPECT_EQ(box_.Run({"upgrade", server_.Url(), "app"}).out,
            "catalogue : not found (404)\ncannot upgrade : app is not installed (dev install URL app)\n");
  auto r = Run("-1\n");
  EXPECT_EQ(r.out, kUrlLine + "web error : 200 fail 200 fail 200 fail\n" + kAsk + kEnd);
}

// Runs `dev ARGS` with `ca` as the one trusted certificate authority, as a
// user names a private one, so that a loopback https server passes the
// default checks.
devtest::RunResult RunTrusting(const devtest::Sandbox& box, const fs::path& ca,
                               const std::vector<std::string>& args, const std::string& input) {
  devtest::RunOptions o;
  o.args = args;
  o.input = input;
  o.env = {"CURL_CA_BUNDLE=", "SSL_CERT_DIR=", "SSL_CERT_FILE=" + ca.string()};
  return box.Run(o);
}

TEST_F(DownloadTest, RedirectFromHttpsToHttpFails) {
  TestServer tls(0, true);
  const std::string page = Page(Entry(0, "app", "1.0", 1), "x = 1", "x = 1");
  tls.Set("/list.html", Answer(page));
  tls.Set("/app.0", File("over https"));
  auto r = RunTrusting(box_, tls.CaFile(), {"download", tls.Url()}, "0\n");
  EXPECT_NE(r.out.find("download : ./app_dwn.webp\n"), std::string::npos) << r.out << r.err;

  // Down to http: refused, for the page and for a piece.
  server_.Set("/list.html", Answer(page));
  tls.Set("/app.0", devtest::Redirect(302, server_.Url("app.0")));
  r = RunTrusting(box_, tls.CaFile(), {"download", tls.Url()}, "0\n");
  EXPECT_EQ(r.out.substr(r.out.find(kAsk)), kAsk + "download fail\n" + kAsk + kEnd);
  EXPECT_EQ(r.err, "dev: download app piece 0: " + tls.Url("app.0") +
                        ": redirect from https to http refused (" + server_.Url("app.0") + ")\n");
  tls.Set("/list.html", devtest::Redirect(301, server_.Url("list.html")));
  r = RunTrusting(box_, tls.CaFile(), {"download", tls.Url()}, "0\n");
  EXPECT_EQ(r.out, kUrlLine + "web error : get fail get fail get fail\n" + kAsk + kEnd);

  // Up to https: followed.
  tls.Set("/list.html", Answer(page));
  tls.Set("/app.0", File("over https"));
  server_.Set("/list.html", devtest::Redirect(302, tls.Url("list.html")));
  server_.Set("/app.0", devtest::Redirect(302, tls.Url("app.0")));
  r = RunTrusting(box_, tls.CaFile(), {"download", server_.Url()}, "0\n");
  EXPECT_EQ(r.out.substr(r.out.find(kAsk)), kAsk + "download : ./app_dwn.webp\n" + kAsk + kEnd);
  EXPECT_EQ(kpack::ReadText(box_.dir() / "app_dwn.webp"), "over https");
}

TEST_F(DownloadTest, TwoRunsAtOnceAndNothingFetchedTwice) {
  // "big" comes slowly, in two pieces, and the catalogue declares it; "e1"
  // is small.
  const std::string p0 = Pattern(256 << 10, 1), p1 = Pattern(1000, 2), whole = p0 + p1;
  kpack::WriteText(box_.dir() / "whole", whole);
  const std::string sha256 = kpack::ShellOutput("sha256sum < '" + (box_.dir() / "whole").string() + "'").substr(0, 64);
  fs::remove(box_.dir() / "whole");
  server_.Set("/list.html", Answer(Page(Entry(0, "big", "1.0", 2) + "0.size = " + std::to_string(whole.size()) +
                                            "\n0.sha256 = \"" + sha256 + "\"\n" + Entry(1, "e1", "1.0", 1),
                                        "x = 1", "x = 1")));
  Reply slow = File(p0);
  slow.rate = 128 << 10;
  server_.Set("/big.0", slow);
  server_.Set("/big.1", File(p1));

  // The first run is under way when the second asks for the same package:
  // the second says so and goes on with its next answer.
  const fs::path part = box_.dir() / "big_dwn.webp.part";
  devtest::RunResult first;
  std::thread running([&] { first = Run("0\n"); });
  // Its ".part" takes bytes only while it holds the download.
  const auto under_way = [&] {
    std::error_code ec;
    return fs::file_size(part, ec) > 0 && !ec;
  };
  for (int i = 0; i < 3000 && !under_way(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(under_way()) << "the first run never got under way";
  auto second = Run("0\n1\n");
  running.join();
  EXPECT_EQ(second.out.substr(second.out.find(kAsk)),
            kAsk + "another download of big is running\n" + kAsk + "download : ./e1_dwn.webp\n" + kAsk + kEnd);
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(first.out.substr(first.out.find(kAsk)), kAsk + "download : ./big_dwn.webp\n" + kAsk + kEnd);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(kpack::ReadText(box_.dir() / "big_dwn.webp"), whole);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(box_.dir() / "big_dwn.webp.part.kdb"));

  // The complete file is there: a third run fetches nothing of it.
  const std::size_t before = server_.Requests().size();
  auto third = Run("0\n");
  EXPECT_EQ(third.out.substr(third.out.find(kAsk)), kAsk + "download : ./big_dwn.webp\n" + kAsk + kEnd);
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(PiecesAsked(server_, before), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(DownloadTest, PageFetchesGoOutAtOnceAndPiecesReuseTheirConnections) {
  // The three fetches of the page overlap (each answer is held back), each
  // on a connection of its own; the pieces then go on over those: the server
  // never sees more connections than transfers in flight at once, and two
  // pieces, over https too, make no connection (no handshake) of their own.
  struct Case {
    bool tls;
    int pieces;
    int connections;  // at most
  };
  for (const Case& c : std::vector<Case>{{false, 2, 3}, {false, 8, 4}, {true, 2, 3}, {true, 8, 4}}) {
    const std::string what = std::string(c.tls ? "https, " : "http, ") + std::to_string(c.pieces) + " pieces";
    TestServer server(0, c.tls);
    Reply page = Answer(Page(Entry(0, "app", "1.0", c.pieces), "x = 1", "x = 1"));
    page.delay_ms = 300;
    server.Set("/list.html", page);
    std::string whole;
    for (int i = 0; i < c.pieces; ++i) {
      Reply piece = Answer(Pattern(200000, i));
      piece.content_type = "application/octet-stream";
      whole += piece.body;
      server.Set("/app." + std::to_string(i), piece);
    }
    const devtest::RunResult r =
        c.tls ? RunTrusting(box_, server.CaFile(), {"download", server.Url()}, "0\n") : Run("0\n", server.Url());
    EXPECT_NE(r.out.find("download : ./app_dwn.webp\n"), std::string::npos) << what << r.out << r.err;
    EXPECT_EQ(kpack::ReadText(box_.dir() / "app_dwn.webp"), whole) << what;
    // The page's three fetches overlap; later, up to four pieces may.
    EXPECT_GE(server.Busiest(), 3) << what;
    EXPECT_LE(server.Busiest(), std::max(3, std::min(c.pieces, 4))) << what;
    EXPECT_LE(server.Connections(), c.connections) << what;
    fs::remove(box_.dir() / "app_dwn.webp");
  }
}

}  // namespace
