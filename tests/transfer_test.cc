// How the download command moves bytes over a real network, end to end:
// answers whose framing contradicts itself, a server that restarts, a
// refused first contact, the live line of a server that asks to wait, and
// private CAs.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "kpack/fixture.h"
#include "tests/support/run_dev.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_server.h"

namespace {

namespace fs = std::filesystem;
using devtest::Pattern;
using devtest::Sha256;
using devtest::Reply;
using devtest::TestServer;
using devtest::kUrlLine;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

using devtest::kAsk;
const std::string& kEnd = devtest::kClosingPrompt;

// A catalogue page whose one package, "app", is `pieces` pieces that join
// into `whole`, as the entry declares.
std::string Catalogue(int pieces, const std::string& whole) {
  const std::string entry = "0.name = \"app\"\n0.version = 1.0\n0.release = \"r\"\n0.text = \"t\"\n0.num = " +
                            std::to_string(pieces) + "\n0.sha256 = \"" + Sha256(whole) + "\"\n0.size = " +
                            std::to_string(whole.size()) + "\n";
  return "<!DOCTYPE html><html><body>\n<p id=\"extension\">" + entry +
         "</p>\n<p id=\"common\">x = 1</p>\n<p id=\"independent\">x = 1</p>\n</body></html>\n";
}

Reply Answer(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

// A piece as a web server sends a file: with validators.
Reply File(std::string body) {
  Reply r = Answer(std::move(body));
  r.etag = "\"v1\"";
  r.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT";
  r.content_type = "application/octet-stream";
  return r;
}

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class TransferTest : public ::testing::Test {
 protected:
  // `dev download URL` with the first package chosen.
  devtest::RunResult Run(const std::string& url, std::vector<std::string> env = {}) {
    devtest::RunOptions o;
    o.args = {"download", url};
    o.input = "0\n";
    o.env = std::move(env);
    return box_.Run(o);
  }
  // The last lines of a run from the answer on: what the download said.
  static std::string Said(const devtest::RunResult& r) {
    const std::size_t at = r.out.find(kAsk);
    return at == std::string::npos ? r.out : r.out.substr(at);
  }
  static std::string Done() { return kAsk + "download : ./app_dwn.webp\n" + kAsk + kEnd; }
  static std::string Failed(const std::string& message) { return kAsk + message + "\n" + kAsk + kEnd; }

  devtest::Sandbox box_;
};

// A crafted framing fails the download with one line for each message the
// command prints, and its cause on standard error; the full table of
// framings is the transfer's own (src/transfer).
TEST_F(TransferTest, CraftedFramingsFailWithTheirCause) {
  const std::string p0 = Pattern(100, 1), p1 = Pattern(60, 2), whole = p0 + p1;
  const std::string page = Catalogue(2, whole);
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
  const std::vector<Case> cases = {
      {"honest", [&](const std::string&) { return http("200 OK", length(100), p0); }, "", ""},
      {"Content-Length beside chunked",
       [&](const std::string&) { return http("200 OK", length(10) + chunked, "64\r\n" + p0 + "\r\n0\r\n\r\n"); },
       "writing fail", "Content-Length beside Transfer-Encoding"},
      {"206 to a request without Range",
       [&](const std::string&) { return http("206 Partial Content", "Content-Range: bytes 0-99/100\r\n" + length(100), p0); },
       "connection fail", "206 Partial Content to a request without Range"},
      {"a body longer than its length", [&](const std::string&) { return http("200 OK", length(10), p0); },
       "integrity fail", "not the declared", std::nullopt},
  };
  for (const auto& c : cases) {
    devtest::RawServer raw([&](const std::string& path, const std::string& range) {
      if (path == "/list.html") return http("200 OK", length(page.size()), page);
      if (path == "/app.0") return c.piece0(range);
      return http("200 OK", length(p1.size()), p1);
    });
    fs::remove(box_.dir() / "app_dwn.webp");
    auto r = Run(raw.Url());
    if (c.message.empty()) {
      EXPECT_EQ(Said(r), Done()) << c.what << r.err;
      EXPECT_TRUE(kpack::ReadText(box_.dir() / "app_dwn.webp") == whole) << c.what;
      continue;
    }
    EXPECT_EQ(Said(r), Failed(c.message)) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(box_.dir() / "app_dwn.webp")) << c.what;
    // What is kept for the next run holds no byte of piece 0 past its own end.
    const std::string part = kpack::ReadText((box_.dir() / "app_dwn.webp.part").string());
    EXPECT_EQ(fs::exists(box_.dir() / "app_dwn.webp.part"), c.kept.has_value()) << c.what;
    if (c.kept) {
      EXPECT_TRUE(part == *c.kept) << c.what;
    }
    fs::remove(box_.dir() / "app_dwn.webp.part");
    fs::remove(box_.dir() / "app_dwn.webp.part.kdb");
  }
}

// The server goes away mid-piece and listens again 2 s later: a refused
// connection to a host that has answered is a restart, and is waited out.
TEST_F(TransferTest, ADownloadRidesOutAServerRestart) {
  const std::string body = Pattern(200000);
  auto serve = [&](TestServer& s, bool stall) {
    s.Set("/list.html", Answer(Catalogue(1, body)));
    Reply piece = File(body);
    if (stall) piece.stall_after = 50000;
    s.Set("/app.0", piece);
  };
  auto first = std::make_unique<TestServer>();
  const int port = first->port();
  serve(*first, true);
  devtest::RunResult r;
  std::thread run([&] { r = Run(first->Url()); });
  // Cut once the piece has reached its stall: the bytes sent are then the
  // page's, fetched three times, and the piece's first 50,000.
  const auto stalled = static_cast<std::int64_t>(3 * Catalogue(1, body).size() + 50000);
  const auto start = Clock::now();
  while (first->BytesSent() < stalled && Since(start) < 30) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(first->BytesSent(), stalled) << "the piece never reached its stall";
  first.reset();  // cuts the stalled answer and stops listening
  std::this_thread::sleep_for(seconds(2));
  TestServer second(port, false, false, [&](TestServer& s) { serve(s, false); });
  run.join();
  EXPECT_EQ(Said(r), Done()) << r.err;
  EXPECT_TRUE(kpack::ReadText(box_.dir() / "app_dwn.webp") == body);
  EXPECT_EQ(second.Ranges().back(), "bytes=50000-");
}

// Nothing listens at the address given: that is final at once, in the
// system's own words.
TEST_F(TransferTest, ARefusedFirstContactFailsAtOnce) {
  const std::string url = "http://127.0.0.1:" + std::to_string(devtest::UnusedPort()) + "/";
  const auto start = Clock::now();
  auto r = Run(url);
  EXPECT_LT(Since(start), 10.0);
  EXPECT_EQ(r.out, kUrlLine + "web error : get fail get fail get fail\n" + kAsk + kEnd);
  EXPECT_NE(r.err.find("Connection refused"), std::string::npos) << r.err;
}

// On a terminal the live line says what a wait is for.
TEST_F(TransferTest, TheLiveLineSaysWhyItWaits) {
  TestServer server;
  const std::string body = Pattern(3000);
  server.Set("/list.html", Answer(Catalogue(1, body)));
  Reply busy;
  busy.status = 503;
  busy.retry_after = "3";
  Reply failing;
  failing.status = 500;
  devtest::RunOptions o;
  o.args = {"download", server.Url()};
  o.input = "0\n-1\n\n";  // a terminal never ends its input: the answers end the run
  server.Script("/app.0", {busy, File(body)});
  std::string out = box_.RunOnTerminal(o).out;
  EXPECT_NE(out.find("server busy, retry in "), std::string::npos) << out;
  // Two failures: the second wait, of 2 s, is before the third try of four.
  fs::remove(box_.dir() / "app_dwn.webp");
  server.Script("/app.0", {failing, failing, File(body)});
  out = box_.RunOnTerminal(o).out;
  EXPECT_NE(out.find("retry 3/4 in "), std::string::npos) << out;
  EXPECT_NE(out.find("download : ./app_dwn.webp"), std::string::npos) << out;
}

// A private CA is trusted through the variables the command-line tools
// read; without them its certificate fails once a run, not once a fetch.
TEST_F(TransferTest, APrivateCaFromTheEnvironment) {
  TestServer server(0, true);
  const std::string body = Pattern(3000);
  server.Set("/list.html", Answer(Catalogue(1, body)));
  server.Set("/app.0", File(body));

  auto r = Run(server.Url(), {"CURL_CA_BUNDLE=", "SSL_CERT_FILE=", "SSL_CERT_DIR="});
  EXPECT_EQ(r.out, kUrlLine + "web error : get fail get fail get fail\n" + kAsk + kEnd);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("SSL certificate problem"), std::string::npos) << r.err;

  // A folder of certificates by their hash, as a CA folder is laid out.
  const fs::path folder = box_.dir() / "certs";
  fs::create_directories(folder);
  const std::string hash = kpack::ShellOutput("openssl x509 -hash -noout -in '" + server.CaFile().string() + "'");
  fs::copy_file(server.CaFile(), folder / (hash.substr(0, hash.find('\n')) + ".0"));
  const std::string ca = server.CaFile().string();
  // An empty variable counts as unset: this machine may name its own bundle.
  const std::vector<std::vector<std::string>> trusted = {
      {"CURL_CA_BUNDLE=", "SSL_CERT_FILE=" + ca},
      {"CURL_CA_BUNDLE=" + ca, "SSL_CERT_FILE=/nonexistent/ca.pem"},  // the first of the two wins
      {"CURL_CA_BUNDLE=", "SSL_CERT_FILE=", "SSL_CERT_DIR=" + folder.string()},
  };
  for (const auto& env : trusted) {
    fs::remove(box_.dir() / "app_dwn.webp");
    r = Run(server.Url(), env);
    EXPECT_EQ(Said(r), Done()) << env[1] << "\n" << r.err;
    EXPECT_TRUE(kpack::ReadText(box_.dir() / "app_dwn.webp") == body) << env[1];
  }
}

// No download fills the file system of its ".part". A piece without a
// declared size that never ends stops before less than the reserve would be
// left (here 8 MiB, the least there is), and a declared size that the disk
// cannot hold with the reserve is refused before a piece is asked for. Each
// is one line naming the package and the room, and what it wrote goes.
TEST_F(TransferTest, NoDownloadFillsTheFileSystem) {
  constexpr std::int64_t kReserve = 8 << 20;
  TestServer server;
  const std::string small = Pattern(3000);
  Reply endless = File("");
  endless.endless = true;
  server.Set("/app.0", endless);
  server.Set("/fits.0", File(small));
  auto entry = [](const std::string& name, const std::string& declared) {
    return "0.name = \"" + name + "\"\n0.version = 1.0\n0.release = \"r\"\n0.text = \"t\"\n0.num = 1\n" + declared;
  };
  const std::regex no_room("app : could not be written \\(no space: [0-9.]+ [KM]iB needed, [0-9.]+ [KM]?i?B "
                           "free beyond the reserve\\)\n");
  struct Case {
    std::string what, entry, said, cause;
    bool asked;  // the piece was asked for
  };
  const std::vector<Case> cases = {
      {"an endless piece, no size declared", entry("app", ""), "", ": the file system would fill: ", true},
      {"a declared size past what the disk holds", entry("app", "0.size = " + std::to_string(100 << 20) + "\n"),
       "", "./app_dwn.webp.part: the file system would fill: 100 MiB to fetch, ", false},
      {"a declared size that fits", entry("fits", "0.size = 3000\n0.sha256 = \"" + Sha256(small) + "\"\n"),
       "download : ./fits_dwn.webp\n", "", true},
  };
  for (const auto& c : cases) {
    server.Set("/list.html", Answer("<p id=\"extension\">" + c.entry +
                                    "</p><p id=\"common\">x = 1</p><p id=\"independent\">x = 1</p>"));
    const std::size_t before = server.Requests().size();
    const std::string name = c.entry.substr(10, c.entry.find('"', 10) - 10);
    const devtest::OnSmallDisk r = devtest::RunOnSmallDisk({}, {"download", server.Url(), name});
    ASSERT_EQ(r.cannot, "");
    ASSERT_NE(r.avail, -1) << "the run on the small file system did not finish: " << r.run.err;
    if (c.said.empty()) {
      EXPECT_TRUE(std::regex_match(r.run.out, no_room)) << c.what << "\n" << r.run.out << r.run.err;
      EXPECT_EQ(r.run.status, 1) << c.what;
      // What the download wrote is gone, its state too.
      EXPECT_TRUE(r.files.empty()) << c.what << ": " << r.files.begin()->first;
    } else {
      EXPECT_EQ(r.run.out, c.said) << c.what << "\n" << r.run.err;
    }
    const auto requests = server.Requests();
    const bool asked = std::count(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                                  "/" + name + ".0") > 0;
    EXPECT_EQ(asked, c.asked) << c.what;
    if (!c.cause.empty()) {
      EXPECT_NE(r.run.err.find(c.cause), std::string::npos) << c.what << "\n" << r.run.err;
      EXPECT_NE(r.run.err.find("a reserve of 8 MiB is kept"), std::string::npos) << c.what << "\n" << r.run.err;
      EXPECT_EQ(std::count(r.run.err.begin(), r.run.err.end(), '\n'), 1) << r.run.err;
    }
    // The reserve is still free, and an endless piece went close to it
    // before it stopped: the free space its cause names.
    EXPECT_GE(r.avail, kReserve) << c.what;
    if (c.asked && !c.cause.empty()) {
      std::smatch left;
      ASSERT_TRUE(std::regex_search(r.run.err, left, std::regex("([0-9.]+) MiB left"))) << r.run.err;
      EXPECT_LT(std::stod(left[1]), 12.0) << c.what;
      std::printf("%s: stopped with %s MiB free, in %.2f s\n", c.what.c_str(), left[1].str().c_str(),
                  r.seconds);
    }
  }
}

}  // namespace
