// The transfer against a loopback server, through kcom's outside names:
// redirects, proxies and certificates, tries and their waits, stalls, and
// the framing a body must keep to be taken.
#include "kcom/kcom.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "kpack/fixture.h"
#include "tests/support/net_fixture.h"

namespace {

namespace fs = std::filesystem;
using devtest::Pattern;
using devtest::Sha256;
using devtest::Reply;

class HttpTransfer : public devtest::NetTest {};

TEST_F(HttpTransfer, GettxtChunkedAndRedirected) {
  Reply chunked = Page("<p id=a>" + std::string(20000, 'k') + "</p>");
  chunked.chunked = true;
  server_.Set("/list.html", chunked);
  server_.Chain("r", 10, server_.Url("list.html"));
  auto [text, err] = kcom::Gettxt(server_.Url("r0"), "a");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(text, std::string(20000, 'k'));
}

TEST_F(HttpTransfer, GettxtThroughProxyFromEnvironment) {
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

TEST_F(HttpTransfer, GettxtRefusesAnUntrustedCertificate) {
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

TEST_F(HttpTransfer, PassingFailuresAreTriedAgain) {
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
    const auto start = std::chrono::steady_clock::now();
    auto err = kcom::Download(server_.Url(), "p", 1, out.string(), progress);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(err) << what << ": " << err.message();
    EXPECT_EQ(kpack::ReadText(out), Pattern(5000)) << what;
    EXPECT_EQ(Since(server_.Requests(), before).size(), 2u) << what;
    // A stall ends its try only once the stall's time has gone by; the next
    // continues where it stopped when the validators allow.
    const bool stalled = what == "stall" || what == "silent";
    if (stalled) {
      EXPECT_GE(took, kcom::Limits().stall) << what;
    }
    EXPECT_EQ(Since(server_.Ranges(), before).back(), what == "stall" ? "bytes=1000-" : "") << what;
  }
  // Pages too.
  Reply busy;
  busy.status = 503;
  server_.Script("/list.html", {busy, busy, Page("<p id=a>in the end</p>")});
  auto [text, err] = kcom::Gettxt(server_.Url("list.html"), "a");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(text, "in the end");
}

// Stalls and waits are measured by the clock in the limits: one that runs a
// hundred times faster than the wall ends a stall of 20 s in a fifth of a second.
TEST_F(HttpTransfer, StallsAreMeasuredByTheClockGiven) {
  kcom::Limits().stall = std::chrono::seconds(20);
  const auto origin = transfer::Clock::now();
  kcom::Limits().now = [origin] { return origin + (transfer::Clock::now() - origin) * 100; };
  Reply stall = File(Pattern(5000));
  stall.stall_after = 1000;
  server_.Script("/p.0", {stall, File(Pattern(5000))});
  double progress = -1;
  const fs::path out = dir_ / "p";
  const auto start = std::chrono::steady_clock::now();
  auto err = kcom::Download(server_.Url(), "p", 1, out.string(), progress);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(kpack::ReadText(out), Pattern(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(server_.Ranges(), (std::vector<std::string>{"", "bytes=1000-"}));
}

TEST_F(HttpTransfer, CutBodiesGoOnWithRange) {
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

// Every answer's framing is read from what arrives: a piece that brings other
// bytes than its own length never reaches the file that is kept.
TEST_F(HttpTransfer, CraftedFramingsFailWithTheirCause) {
  const std::string p0 = Pattern(100, 1), p1 = Pattern(60, 2), whole = p0 + p1;
  const kcom::Expect expect{static_cast<std::int64_t>(whole.size()), Sha256(whole)};
  const fs::path out = dir_ / "app_dwn.webp";
  const std::string part_path = out.string() + ".part";
  const std::string close = "Connection: close\r\nETag: \"e\"\r\n";
  auto http = [&](const std::string& status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + close + headers + "\r\n" + body;
  };
  auto length = [](std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; };
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string what;
    std::function<std::string(const std::string& range)> piece0;
    std::string message, cause;  // the cause: a part of the one stderr line
    // The ".part" kept for the next run, exactly; none after an integrity
    // failure. Piece 1 has its place once piece 0 has told its length.
    std::optional<std::string> kept = std::string();
  };
  // Piece 0 cut after 40 bytes, with piece 1 at its place after piece 0's 100.
  const std::string cut = p0.substr(0, 40) + std::string(60, '\0') + p1;
  const std::vector<Case> cases = {
      {"honest", [&](const std::string&) { return http("200 OK", length(100), p0); }, "", ""},
      {"Content-Length beside chunked",
       [&](const std::string&) { return http("200 OK", length(10) + chunked, "64\r\n" + p0 + "\r\n0\r\n\r\n"); },
       "writing fail", "Content-Length beside Transfer-Encoding"},
      {"two Content-Lengths", [&](const std::string&) { return http("200 OK", length(10) + length(100), p0); },
       "writing fail", "Content-Length given twice"},
      {"a Content-Range that does not answer the Range",
       [&](const std::string& range) {
         // Cut the first time, so that the next try asks for the rest.
         return range.empty() ? http("200 OK", length(100), p0.substr(0, 40))
                              : http("206 Partial Content", "Content-Range: bytes 50-99/100\r\n" + length(50), p0.substr(50));
       },
       "writing fail", "Content-Range \"bytes 50-99/100\" does not answer Range bytes=40-", cut},
      {"a Content-Length that contradicts the Content-Range",
       [&](const std::string& range) {
         return range.empty() ? http("200 OK", length(100), p0.substr(0, 40))
                              : http("206 Partial Content", "Content-Range: bytes 40-99/100\r\n" + length(50), p0.substr(40));
       },
       // Not tried again: the cut try, then this one.
       "writing fail", "Content-Length 50 beside Content-Range \"bytes 40-99/100\" (2 tries)\n", cut},
      {"206 to a request without Range",
       [&](const std::string&) { return http("206 Partial Content", "Content-Range: bytes 0-99/100\r\n" + length(100), p0); },
       "connection fail", "206 Partial Content to a request without Range"},
      {"a body longer than its length", [&](const std::string&) { return http("200 OK", length(10), p0); },
       "integrity fail", "not the declared", std::nullopt},
      {"a Content-Range past the length the piece told",
       [&](const std::string& range) {
         // Cut the first time; the rest then comes with 30 bytes more than
         // the piece's length, which are piece 1's place in the file.
         return range.empty() ? http("200 OK", length(100), p0.substr(0, 40))
                              : http("206 Partial Content", "Content-Range: bytes 40-129/*\r\n",
                                     p0.substr(40) + std::string(30, 'X'));
       },
       "writing fail", "more bytes than its length, 100", cut},
      {"a body shorter than its length, every time",
       [&](const std::string&) { return http("200 OK", length(100), p0.substr(0, 40)); }, "writing fail",
       "transfer closed with 60 bytes remaining to read (4 tries)", cut},
  };
  for (const auto& c : cases) {
    devtest::RawServer raw([&](const std::string& path, const std::string& range) {
      if (path == "/app.0") return c.piece0(range);
      return http("200 OK", length(p1.size()), p1);
    });
    double progress = -1;
    ::testing::internal::CaptureStderr();
    auto err = kcom::Download(raw.Url(), "app", 2, out.string(), progress, nullptr, expect, Say);
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (c.message.empty()) {
      EXPECT_FALSE(err) << c.what << said;
      EXPECT_TRUE(kpack::ReadText(out) == whole) << c.what;
      fs::remove(out);
      continue;
    }
    EXPECT_EQ(err.message(), c.message) << c.what << "\n" << said;
    EXPECT_NE(said.find(c.cause), std::string::npos) << c.what << "\n" << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_FALSE(fs::exists(out)) << c.what;
    // What is kept for the next run holds no byte of piece 0 past its own end.
    const std::string part = kpack::ReadText(part_path);
    EXPECT_EQ(fs::exists(part_path), c.kept.has_value()) << c.what;
    if (c.kept) {
      EXPECT_TRUE(part == *c.kept) << c.what;
    }
    fs::remove(part_path);
    fs::remove(part_path + ".kdb");
  }
}

TEST_F(HttpTransfer, FailuresThatCannotPassFailAtOnce) {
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
      // The authorities it was checked against follow.
      {tls.Url(), "cert", "download fail", "SSL certificate problem: self-signed certificate; CA bundle "},
      {raw.Url(), "raw", "download fail", "/raw.0: Received HTTP/0.9 when not allowed\n"},
      {server_.Url(), "loop", "download fail", "Maximum (10) redirects followed\n"},
  };
  for (const auto& c : cases) {
    const std::size_t before = server_.Requests().size();
    double progress = -1;
    ::testing::internal::CaptureStderr();
    auto err = kcom::Download(c.base, c.name, 1, (dir_ / c.name).string(), progress, nullptr, {}, Say);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.message(), c.message) << c.name;
    // One line, naming the piece and the cause; one try only.
    EXPECT_TRUE(said.starts_with("dev: download " + c.name + " piece 0: ")) << said;
    EXPECT_NE(said.find(c.cause), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    if (c.base == server_.Url() && c.name != "loop") {
      EXPECT_EQ(Since(server_.Requests(), before).size(), 1u) << c.name;
    }
  }
}

// A busy server's Retry-After is honoured as seconds or as a date, up to
// its limit; one in the past, or of 0, still waits the shortest wait, not
// nothing. The waits asked for differ, so that each shows it was the one
// honoured.
TEST_F(HttpTransfer, RetryAfterIsHonouredUpToItsLimit) {
  using std::chrono::milliseconds;
  kcom::Limits().retry_wait = milliseconds(300);
  kcom::Limits().retry_after_max = milliseconds(2500);
  // An HTTP date `from_now` away.
  const auto date = [](std::chrono::seconds from_now) {
    const std::time_t when = std::time(nullptr) + from_now.count();
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text);
  };
  struct Case {
    std::string what;
    int status;
    std::function<std::string()> retry_after;  // made as the download starts
    milliseconds at_least, below;              // what the download took
  };
  const std::vector<Case> cases = {
      {"seconds", 503, [] { return std::string("1"); }, milliseconds(950), milliseconds(2000)},
      // A date is whole seconds: 2 s from now is 1 s to 2 s away.
      {"a date", 503, [&] { return date(std::chrono::seconds(2)); }, milliseconds(950), milliseconds(2400)},
      {"a date in the past", 503, [&] { return date(std::chrono::seconds(-3600)); }, milliseconds(300),
       milliseconds(2000)},
      {"zero", 429, [] { return std::string("0"); }, milliseconds(300), milliseconds(2000)},
      {"past its limit", 429, [] { return std::string("3600"); }, milliseconds(2500), milliseconds(4000)},
  };
  for (const auto& c : cases) {
    Reply busy;
    busy.status = c.status;
    busy.retry_after = c.retry_after();
    server_.Script("/p.0", {busy, File("x")});
    const std::size_t before = server_.Requests().size();
    const auto start = std::chrono::steady_clock::now();
    double progress = -1;
    auto err = kcom::Download(server_.Url(), "p", 1, (dir_ / "p").string(), progress);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(err) << c.what << ": " << err.message();
    EXPECT_EQ(Since(server_.Requests(), before).size(), 2u) << c.what;
    EXPECT_GE(took, c.at_least) << c.what;
    EXPECT_LT(took, c.below) << c.what;
    fs::remove(dir_ / "p");
  }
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
TEST_F(HttpTransfer, AFileThatIsKeptIsTheDeclaredFileWhateverTheFraming) {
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
                                nullptr, expect, Say);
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
TEST_F(HttpTransfer, GivingUpIsBounded) {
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
    auto err = kcom::Download(server_.Url(), name, 1, (dir_ / name).string(), progress, nullptr, {}, Say);
    EXPECT_TRUE(err) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << name;
    EXPECT_EQ(Since(server_.Requests(), before).size(), tries) << name;
    const auto page_start = std::chrono::steady_clock::now();
    EXPECT_TRUE(kcom::Gettxt(server_.Url(name + ".html"), "a", Say).second) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - page_start, bound) << name;
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The tries that moved nothing, as the live line counts them.
    EXPECT_NE(said.find("(4 tries)"), std::string::npos) << said;
  }
}

// Nor can a server hold a try open with a byte now and then, or keep the
// tries coming with one new byte and a cut each time: neither brings the
// floor of a real link, so both end like a silent one.
TEST_F(HttpTransfer, TricklesAndCrumbsAreGivenUpInTime) {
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
    auto err = kcom::Download(server_.Url(), c.name, 1, (dir_ / c.name).string(), progress, nullptr, {}, Say);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.message(), "writing fail") << c.name;  // the body began, and then failed
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << c.name;
    EXPECT_EQ(Since(server_.Requests(), before).size(), 4u) << c.name;
    if (!c.ranges.empty()) {
      EXPECT_EQ(Since(server_.Ranges(), before), c.ranges) << c.name;
    }
    EXPECT_NE(said.find(c.cause), std::string::npos) << said;

    start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(kcom::Gettxt(server_.Url(c.name + ".html"), "a", Say).second.message(), "parse fail") << c.name;
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << c.name;
    EXPECT_NE(said.find(c.cause), std::string::npos) << said;
  }
}

// A server that ignores Range and sends the held bytes again, slowly
// enough to fill many stall windows, then 1.1 KiB more and a cut: the bytes
// sent again are no progress and fill no window, so each such try stalls,
// and the piece is given up after its tries instead of being followed a
// little further at each answer without end.
TEST_F(HttpTransfer, BytesSentAgainAreNoProgress) {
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
  auto err = kcom::Download(server_.Url(), "again", 1, (dir_ / "again").string(), progress, stop, {}, Say);
  const std::string said = ::testing::internal::GetCapturedStderr();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.message(), "writing fail") << said;
  // The first answer moves the body; then 4 tries that move nothing.
  EXPECT_EQ(server_.Requests().size(), 5u) << said;
  EXPECT_TRUE(said.ends_with(": less than 1 KiB received in 0.3 s (4 tries)\n")) << said;
  EXPECT_LT(took, 5 * kcom::Limits().stall + 3 * kcom::Limits().retry_after_max + std::chrono::seconds(3));
  std::printf("bytes sent again: given up after %zu tries, %.2f s\n", server_.Requests().size(),
              std::chrono::duration<double>(took).count());
}

}  // namespace
