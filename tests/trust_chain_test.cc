// One chain of trust, from a signed catalogue page to the unpacked tree, as
// an attacker meets it: catalogues published and signed by `kpack
// catalogue`, served on loopback, read and refused by the built `dev`.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "kio/kio.h"
#include "kpack/fixture.h"
#include "tests/support/run_dev.h"
#include "tests/support/test_server.h"

namespace {

namespace fs = std::filesystem;
using kpack::ReadText;
using kpack::WriteText;

using devtest::kAsk;

devtest::Reply Body(std::string body) {
  devtest::Reply r;
  r.body = std::move(body);
  return r;
}

class TrustChain : public testing::Test {
 protected:
  // Package keys "a" and "b"; catalogue keys "c" and "d"; "e" is an attacker's.
  static void SetUpTestSuite() {
    keys_ = new kpack::ScratchDir;
    for (const char* name : {"a", "b", "c", "d", "e"}) ASSERT_TRUE(kpack::MakeKeyPair(*keys_ / name));
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  static std::string key(const char* name) { return *keys_ / (std::string(name) + ".key"); }
  static std::string hex(const char* name) { return kpack::KeySha256Hex(*keys_ / (std::string(name) + ".pub")); }

  // `kpack pkg` of package `name`, signed with `signer`, to the source folder.
  std::string pack(const std::string& name, const char* signer) {
    const fs::path tree = src_.path / ("tree-" + name + signer);
    fs::create_directories(tree / "app");
    WriteText(tree / "app/f", name + " by " + signer);
    const std::string out = src_ / (name + "-" + signer + ".webp");
    devtest::RunOptions o;
    o.args = {"pkg", out, "--key", key(signer), "--name", name, "--version", "1", "0=" + tree.string()};
    auto r = devtest::RunProgram(KPACK_BINARY, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  // `kpack catalogue` into `site` with the given options and packages; the
  // text of the page it wrote. Every package is version 1, signed again and
  // again: what the client trusts is under test, not what versions it takes.
  std::string publish(const fs::path& site, std::vector<std::string> args) {
    devtest::RunOptions o;
    o.args = {"catalogue", site.string(), "--piece-size", "700", "--allow-downgrade"};
    if (std::find(args.begin(), args.end(), "--key") != args.end()) {
      o.args.insert(o.args.end(), {"--id", kId});
    }
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto r = devtest::RunProgram(KPACK_BINARY, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadText(site / "list.html");
  }
  // A page of `name` signed with package key `signer`, by catalogue key `by`, with `serial`,
  // published in the served folder or, for a page only to be served as it is, a folder of its own.
  std::string page(const std::string& name, const char* signer, const char* by, int serial,
                   std::vector<std::string> more = {}, bool aside = false) {
    std::vector<std::string> args = {"--key", key(by), "--serial", std::to_string(serial)};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("common=" + pack(name, signer));
    return publish(aside ? src_.path / ("aside" + std::to_string(++asides_)) : site_, args);
  }
  // The page of catalogue `id`, published in a folder of its own.
  std::string other_catalogue(const std::string& id, int serial) {
    const fs::path folder = src_.path / ("other" + std::to_string(++asides_));
    devtest::RunOptions o;
    o.args = {"catalogue", folder.string(), "--key", key("c"), "--serial", std::to_string(serial), "--id", id,
              "common=" + pack("hello", "a")};
    auto r = devtest::RunProgram(KPACK_BINARY, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadText(folder / "list.html");
  }

  // What `dev ARGS` prints between its first line and its closing prompt, and the status.
  std::pair<std::string, int> run(const std::vector<std::string>& args, const std::string& input = "") {
    auto r = box_.Run(args, input);
    const auto inside = devtest::Printed(args, r.out);
    EXPECT_TRUE(inside) << r.out;
    return {inside.value_or(r.out), r.status};
  }
  std::pair<std::string, int> download(const devtest::TestServer& server, const std::string& input = "0\n") {
    return run({"download", server.Url()}, input);
  }
  fs::path trust_file() const { return box_.dir() / "trust.kdb"; }

  static constexpr const char* kId = "test-catalogue";
  static inline kpack::ScratchDir* keys_ = nullptr;
  int asides_ = 0;
  devtest::Sandbox box_;
  kpack::ScratchDir src_;
  fs::path site_ = src_.path / "site";
  devtest::TestServer server_;
};

const std::string kHelloLine = " 0           hello  com@1.0000   \n";

// The first signed page pins its key for the base URL, with its serial; the
// names it vouches for are recorded as its own; the package then unpacks.
TEST_F(TrustChain, FirstSignedCatalogue) {
  page("hello", "a", "c", 100);
  server_.ServeFolder(site_);
  // A dry run reads and verifies the page, and pins nothing.
  const std::string untouched = devtest::Snapshot(box_.dir());
  EXPECT_EQ(run({"install", server_.Url(), "hello", "--dry-run"}), std::pair(std::string("would install : hello 1.0000\n"), 0));
  EXPECT_EQ(run({"upgrade", server_.Url(), "--dry-run"}), std::pair(std::string("nothing to upgrade\n"), 0));
  EXPECT_EQ(devtest::Snapshot(box_.dir()), untouched);
  auto [out, status] = download(server_);
  EXPECT_EQ(out, "catalogue : key now trusted\n" + kHelloLine + kAsk +
                     "download : ./hello_dwn.webp\nhello : key now trusted\n" + kAsk);
  EXPECT_EQ(status, 0);
  const std::string pinned = ReadText(trust_file());
  const std::size_t digest = pinned.find("catalogue.0.digest = \"");
  ASSERT_NE(digest, std::string::npos) << pinned;
  EXPECT_EQ(pinned.substr(0, digest), "catalogue.0.url = \"" + server_.Url() + "\"\ncatalogue.0.id = \"" +
                                          std::string(kId) + "\"\ncatalogue.0.key = \"" + hex("c") +
                                          "\"\ncatalogue.0.serial = 100\n");
  EXPECT_EQ(pinned.substr(pinned.find('\n', digest) + 1),
            "0.name = \"hello\"\n0.key = \"" + hex("a") + "\"\n0.from = \"catalogue:" + kId + "\"\n");
  // The same page again, and a newer one, list without a word about the key.
  EXPECT_EQ(download(server_, "-1\n").first, kHelloLine + kAsk);
  page("hello", "a", "c", 101);
  EXPECT_EQ(run({"install", server_.Url(), "hello", "--dry-run"}).second, 0);
  EXPECT_EQ(ReadText(trust_file()), pinned);
  EXPECT_EQ(download(server_, "-1\n").first, kHelloLine + kAsk);
  EXPECT_NE(ReadText(trust_file()).find("catalogue.0.serial = 101\n"), std::string::npos);
  EXPECT_NE(run({"unpack", "hello_dwn.webp"}).first.find("hello : key sha256=" + hex("a")), std::string::npos);
  EXPECT_EQ(ReadText(box_.dir() / "hello/f"), "hello by a");

  // A client that knows nothing of the signature reads the page as before:
  // the opt-out lists it unchecked, with the same lines.
  WriteText(trust_file(), "enforce = False\n");
  EXPECT_EQ(download(server_, "-1\n").first, kHelloLine + kAsk);
}

// A page whose signature paragraph is there but cannot be read: `depth`
// paragraphs p#signature, each inside an <object> (so that a parser nests
// them), around `text` bytes. The joined text holds the inner text once for
// each paragraph around it: 100 around 4 MiB is 400 MiB.
std::string hidden_signature(std::string page, int depth, std::size_t text) {
  std::string nest;
  for (int i = 0; i < depth; ++i) nest += "<object><p id=\"signature\">";
  page.insert(page.find("</body>"), nest + std::string(text, 'x'));
  return page;
}

// Every way of passing another page off as the pinned catalogue's: one line,
// no listing, nothing downloaded, nothing recorded, status 1.
TEST_F(TrustChain, AttacksOnThePageFail) {
  const std::string good = page("hello", "a", "c", 100);
  const std::string older = page("hello", "a", "c", 50, {}, true);
  const std::string other_key = page("hello", "b", "e", 200, {}, true);
  const std::string expired = page("hello", "a", "c", 200, {"--expires", "0"}, true);
  const std::string newer = page("hello", "a", "c", 300, {}, true);
  // Signed twice with one serial, as a publisher may within one second.
  const std::string same_serial = page("hello", "b", "c", 100, {}, true);
  const std::string plain = publish(src_.path / "plain", {"common=" + pack("hello", "b")});
  std::string tampered = good;
  tampered.replace(tampered.find("0.version = 1.0"), 15, "0.version = 9.0");
  // An attacker's key claiming to replace the pinned one, signed by itself.
  const std::string self_rotated = page("hello", "b", "e", 400, {"--rotate-from", key("e")}, true);
  // Another catalogue that the same key signs.
  const std::string elsewhere = other_catalogue("another-catalogue", 500);
  devtest::Reply missing;
  missing.status = 404;
  struct Case {
    std::string what;
    std::vector<devtest::Reply> replies;  // the answers to the three fetches, in turn
    std::string line;                     // what the one line says, or begins with when it ends in " "
    std::string plain = "";  // what the form by name says instead, when it says what kept the page
  };
  const std::string expiry = "catalogue : expired at ";
  const std::vector<Case> cases = {
      {"a page changed after signing (arbitrary package)", {Body(tampered)}, "catalogue : bad signature"},
      {"another key (arbitrary package)",
       {Body(other_key)},
       "catalogue : unknown key (sha256 " + hex("e") + " offered, " + hex("c") + " pinned)"},
      {"another key rotated from itself",
       {Body(self_rotated)},
       "catalogue : unknown key (sha256 " + hex("e") + " offered, " + hex("c") + " pinned)"},
      {"an older page replayed (rollback)", {Body(older)}, "catalogue : rollback (serial 50 offered, 100 pinned)"},
      {"an expired page (indefinite freeze)", {Body(expired)}, expiry},
      {"the signature stripped", {Body(plain)}, "catalogue : signature missing"},
      {"a signature hidden over the reader's bound", {Body(hidden_signature(plain, 100, 4 << 20))},
       "catalogue : bad signature"},
      {"a signature hidden in nested paragraphs", {Body(hidden_signature(plain, 3, 100))},
       "catalogue : bad signature"},
      {"categories from two signed pages (mix-and-match)",
       {Body(good), Body(newer), Body(good)},
       "catalogue : changed while read"},
      {"two pages of one serial (mix-and-match)",
       {Body(good), Body(same_serial), Body(good)},
       "catalogue : changed while read"},
      {"the pinned serial with other content",
       {Body(same_serial)},
       "catalogue : changed while read (serial 100 seen with other content)"},
      {"one fetch answered unsigned (mix-and-match)",
       {Body(good), Body(plain), Body(good)},
       "catalogue : signature missing"},
      {"one fetch that fails", {Body(good), missing, Body(good)}, "catalogue : could not be read",
       "catalogue : not found (404)\nhello : catalogue could not be read"},
      {"every fetch failing", {missing}, "catalogue : could not be read",
       "catalogue : not found (404)\nhello : catalogue could not be read"},
      {"a page of another catalogue signed by the same key",
       {Body(elsewhere)},
       "catalogue : another catalogue (another-catalogue offered, " + std::string(kId) + " pinned)"},
  };
  server_.ServeFolder(site_);
  server_.Set("/list.html", Body(good));
  ASSERT_EQ(download(server_, "-1\n").first, "catalogue : key now trusted\n" + kHelloLine + kAsk);
  const std::string pinned = ReadText(trust_file());
  for (const auto& c : cases) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"download", server_.Url()},
                                                {"download", server_.Url(), "hello"}}) {
      server_.Script("/list.html", c.replies);
      const std::size_t asked = server_.Requests().size();
      auto r = box_.Run(args, "0\n");
      const std::string out = devtest::Printed(args, r.out).value_or(r.out);
      const std::string& line = args.size() > 2 && !c.plain.empty() ? c.plain : c.line;
      if (line.ends_with(' ')) {
        EXPECT_TRUE(out.starts_with(line) && out.find('\n') == out.size() - 1) << c.what << ": " << out;
      } else {
        EXPECT_EQ(out, line + "\n") << c.what;
      }
      EXPECT_EQ(r.status, 1) << c.what;
      // The cause, with the page's URL, is on standard error.
      EXPECT_NE(r.err.find("dev: catalogue: " + server_.Url("list.html") + ": "), std::string::npos)
          << c.what << ": " << r.err;
      EXPECT_EQ(server_.Requests().size() - asked, 3u) << c.what;  // each fetch, and no piece
      EXPECT_FALSE(fs::exists(box_.dir() / "hello_dwn.webp")) << c.what;
      EXPECT_EQ(ReadText(trust_file()), pinned) << c.what;
    }
  }
}

// A page that carries a signature paragraph is held to it before anything
// is pinned: one that cannot be read refuses the page at a URL met for the
// first time too, and pins nothing.
TEST_F(TrustChain, AnUnreadableSignatureRefusesAPageNeverMet) {
  const std::string plain = publish(src_.path / "plain", {"common=" + pack("hello", "b")});
  for (const auto& [what, body] : {std::pair{"nested", hidden_signature(plain, 3, 100)},
                                   std::pair{"over the reader's bound", hidden_signature(plain, 100, 4 << 20)}}) {
    server_.Set("/list.html", Body(body));
    auto [out, status] = download(server_);
    EXPECT_EQ(out, "catalogue : bad signature\n") << what;
    EXPECT_EQ(status, 1) << what;
    EXPECT_FALSE(fs::exists(trust_file())) << what;
  }
}

// A catalogue is pinned by its identity, not by the text of its URL: met
// again at another base URL (a mirror, another host name, https for http),
// it keeps its key, its serial and the package keys it vouched for, and the
// new URL is pinned to it as well.
TEST_F(TrustChain, AMirrorKeepsThePin) {
  page("hello", "a", "c", 100);
  server_.ServeFolder(site_);
  download(server_);
  devtest::TestServer mirror;
  mirror.ServeFolder(site_);
  fs::rename(box_.dir() / "hello_dwn.webp", box_.dir() / "hello_a.webp");
  // A new package key, published once and read at the mirror: the key is replaced.
  page("hello", "b", "c", 101);
  auto [out, status] = download(mirror);
  EXPECT_EQ(out, kHelloLine + kAsk + "download : ./hello_dwn.webp\nhello : key replaced\n" + kAsk);
  EXPECT_EQ(status, 0);
  const std::string trust = ReadText(trust_file());
  EXPECT_NE(trust.find("catalogue.1.url = \"" + mirror.Url() + "\"\ncatalogue.1.id = \"" + std::string(kId) +
                       "\"\ncatalogue.1.key = \"" + hex("c") + "\"\ncatalogue.1.serial = 101\n"),
            std::string::npos)
      << trust;
  // Both URLs hold the serial now: the first one's older page is a rollback.
  mirror.Set("/list.html", Body(page("hello", "b", "c", 99, {}, true)));
  EXPECT_EQ(download(mirror, "-1\n").first, "catalogue : rollback (serial 99 offered, 101 pinned)\n");
  mirror.Set("/list.html", Body(publish(src_.path / "plain", {"common=" + pack("hello", "b")})));
  EXPECT_EQ(download(mirror, "-1\n").first, "catalogue : signature missing\n");
  // The first URL still serves the catalogue, now at serial 101, silently.
  EXPECT_EQ(download(server_, "-1\n"), std::pair(kHelloLine + kAsk, 0));
  EXPECT_EQ(run({"unpack", "hello_a.webp"}).first, "untrusted key : " + hex("a") + "\n");
}

// A pin is met by the resource its URL names: another spelling of the
// pinned base URL ("//" for "/", a "." step, the scheme in capitals) is no
// new catalogue that a stripped page could pass as.
TEST_F(TrustChain, EverySpellingOfAPinnedUrlMeetsItsPin) {
  page("hello", "a", "c", 100);
  server_.ServeFolder(site_);
  download(server_, "-1\n");
  const std::string pinned = ReadText(trust_file());
  const std::string plain = publish(src_.path / "plain", {"common=" + pack("hello", "b")});
  const std::string url = server_.Url(), rest = url.substr(std::string("http://").size());
  server_.Set("//list.html", Body(plain));
  server_.Set("/list.html", Body(plain));
  for (const std::string& spelled : {url + "/", "HTTP://" + rest + "./", "http://" + rest + "x/../"}) {
    EXPECT_EQ(run({"download", spelled}, "-1\n"), std::pair(std::string("catalogue : signature missing\n"), 1))
        << spelled;
    EXPECT_EQ(ReadText(trust_file()), pinned) << spelled;
  }
  // A pin written with another spelling is met as well.
  std::string respelled = pinned;
  respelled.replace(respelled.find(url), url.size(), "HTTP://" + rest + "/./");
  WriteText(trust_file(), respelled);
  server_.Set("/list.html", Body(plain));
  EXPECT_EQ(download(server_, "-1\n").first, "catalogue : signature missing\n");
}

// A trust file of an earlier version pins the URL alone: the first page
// that verifies there gives the entry its identity, and the package keys
// recorded under the URL become that catalogue's.
TEST_F(TrustChain, AnEarlierPinIsKeptAndGivenItsIdentity) {
  page("hello", "b", "c", 100);
  server_.ServeFolder(site_);
  WriteText(trust_file(), "catalogue.0.url = \"" + server_.Url() + "\"\ncatalogue.0.key = \"" + hex("c") +
                              "\"\ncatalogue.0.serial = 90\n0.name = \"hello\"\n0.key = \"" + hex("a") +
                              "\"\n0.from = \"" + server_.Url() + "\"\n");
  auto [out, status] = download(server_);
  EXPECT_EQ(out, kHelloLine + kAsk + "download : ./hello_dwn.webp\nhello : key replaced\n" + kAsk);
  EXPECT_EQ(status, 0);
  const std::string trust = ReadText(trust_file());
  EXPECT_NE(trust.find("catalogue.0.id = \"" + std::string(kId) + "\""), std::string::npos) << trust;
  EXPECT_NE(trust.find("catalogue.0.serial = 100\n"), std::string::npos) << trust;
  EXPECT_NE(trust.find("0.from = \"catalogue:" + std::string(kId) + "\""), std::string::npos) << trust;
  // An earlier pin of another key is refused as before, and so is a stripped page.
  WriteText(trust_file(), "catalogue.0.url = \"" + server_.Url() + "\"\ncatalogue.0.key = \"" + hex("d") + "\"\n");
  EXPECT_EQ(download(server_, "-1\n").first,
            "catalogue : unknown key (sha256 " + hex("c") + " offered, " + hex("d") + " pinned)\n");
  server_.Set("/list.html", Body(publish(src_.path / "plain", {"common=" + pack("hello", "b")})));
  EXPECT_EQ(download(server_, "-1\n").first, "catalogue : signature missing\n");
}

// A catalogue key is replaced by a statement that the old key signed; the
// old key then no longer passes, and a statement signed by anyone else
// vouches for nothing.
TEST_F(TrustChain, CatalogueKeyRotation) {
  page("hello", "a", "c", 100);
  server_.ServeFolder(site_);
  download(server_, "-1\n");
  // Without the statement the new key is refused.
  page("hello", "a", "d", 101, {"--new-key"});
  EXPECT_EQ(download(server_, "-1\n").first,
            "catalogue : unknown key (sha256 " + hex("d") + " offered, " + hex("c") + " pinned)\n");
  page("hello", "a", "d", 102, {"--rotate-from", key("c")});
  EXPECT_EQ(download(server_, "-1\n"), std::pair("catalogue : key rotated\n" + kHelloLine + kAsk, 0));
  EXPECT_NE(ReadText(trust_file()).find("catalogue.0.key = \"" + hex("d") + "\"\n"), std::string::npos);
  // The statement stays on later pages; a client that follows says nothing more.
  EXPECT_EQ(download(server_, "-1\n").first, kHelloLine + kAsk);
  // The old key, leaked say, no longer signs for this URL.
  page("hello", "a", "c", 103, {"--new-key"});
  EXPECT_EQ(download(server_, "-1\n").first,
            "catalogue : unknown key (sha256 " + hex("c") + " offered, " + hex("d") + " pinned)\n");
}

// A client still pinned to the old key, that has read no page since the
// rotation, follows the later pages that the new key signs: they carry the
// statement on, though published without --rotate-from.
TEST_F(TrustChain, ARotationStaysOnTheLaterPagesOfTheNewKey) {
  page("hello", "a", "c", 100);
  server_.ServeFolder(site_);
  download(server_, "-1\n");
  page("hello", "a", "d", 101, {"--rotate-from", key("c")});
  page("hello", "a", "d", 102);
  page("hello", "a", "d", 103);
  EXPECT_EQ(download(server_, "-1\n"), std::pair("catalogue : key rotated\n" + kHelloLine + kAsk, 0));
  const std::string trust = ReadText(trust_file());
  EXPECT_NE(trust.find("catalogue.0.key = \"" + hex("d") + "\"\n"), std::string::npos) << trust;
  EXPECT_NE(trust.find("catalogue.0.serial = 103\n"), std::string::npos) << trust;
}

// A publisher changes a package key by publishing a new catalogue: the new
// key replaces the one that catalogue recorded, and the old one stops opening.
TEST_F(TrustChain, PackageKeyRotationThroughTheCatalogue) {
  const std::string by_a = pack("hello", "a");
  page("hello", "a", "c", 100);
  server_.ServeFolder(site_);
  download(server_);
  fs::rename(box_.dir() / "hello_dwn.webp", box_.dir() / "hello_old.webp");
  page("hello", "b", "c", 101);
  auto [out, status] = download(server_);
  EXPECT_EQ(out, kHelloLine + kAsk + "download : ./hello_dwn.webp\nhello : key replaced\n" + kAsk);
  EXPECT_EQ(status, 0);
  fs::rename(box_.dir() / "hello_old.webp", box_.dir() / "hello_a.webp");
  EXPECT_EQ(run({"unpack", "hello_a.webp"}).first, "untrusted key : " + hex("a") + "\n");
  EXPECT_NE(run({"unpack", "hello_dwn.webp"}).first.find("hello : key sha256=" + hex("b")), std::string::npos);
  EXPECT_EQ(ReadText(box_.dir() / "hello/f"), "hello by b");
}

// A catalogue replaces only keys it recorded itself: never one pinned by
// hand, on first use, or by a catalogue at another URL, which a new page at
// an attacker's URL would otherwise take over.
TEST_F(TrustChain, ANameVouchedForElsewhereIsNotTakenOver) {
  struct Case {
    std::string what, entry_from, line;
  };
  devtest::TestServer first;
  const std::vector<Case> cases = {
      {"by hand", "", "hello : key not replaced : pinned by hand"},
      {"on first use", "first use", "hello : key not replaced : pinned on first use"},
      {"by another catalogue", "catalogue:another", "hello : key not replaced : pinned by another catalogue"},
      {"by a URL, in a file of an earlier version", first.Url(),
       "hello : key not replaced : pinned by another catalogue"},
  };
  page("hello", "b", "e", 100);
  server_.ServeFolder(site_);
  for (const auto& c : cases) {
    std::string entry = "0.name = \"hello\"\n0.key = \"" + hex("a") + "\"\n";
    if (!c.entry_from.empty()) entry += "0.from = \"" + kio::Visible(c.entry_from) + "\"\n";
    WriteText(trust_file(), entry);
    auto [out, status] = download(server_);
    EXPECT_EQ(out, "catalogue : key now trusted\n" + kHelloLine + kAsk + "download : ./hello_dwn.webp\n" + c.line +
                       "\n" + kAsk)
        << c.what;
    EXPECT_EQ(status, 1) << c.what;
    EXPECT_EQ(ReadText(trust_file()).find("0.key = \"" + hex("a")), entry.find("0.key")) << c.what;
    EXPECT_EQ(run({"unpack", "hello_dwn.webp"}).first, "untrusted key : " + hex("b") + "\n") << c.what;
  }
}

}  // namespace
