// Trust as a user meets it: the trust file beside the program, packages made
// and signed by `kpack pkg`, catalogues published by `kpack catalogue` and
// served on loopback, all run through the built `dev`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "kcom/kcom.h"
#include "kdb/kdb.h"
#include "kpack/fixture.h"
#include "tests/support/key_pairs.h"
#include "tests/support/run_dev.h"
#include "tests/support/test_server.h"

namespace {

namespace fs = std::filesystem;
using kpack::ReadText;
using kpack::WriteText;

using devtest::kAsk;

// One entry of a trust file, as the kdb writer writes it; `from` is written
// as kdb text ("first#suse"), empty for an entry pinned by hand.
std::string TrustEntry(int i, const std::string& name, const std::string& key, const std::string& from = "") {
  const std::string n = std::to_string(i);
  return n + ".name = \"" + name + "\"\n" + n + ".key = \"" + key + "\"\n" +
         (from.empty() ? "" : n + ".from = \"" + from + "\"\n");
}
const std::string kFirst = "first#suse";

std::string Page(const std::string& ext, const std::string& com, const std::string& ind) {
  return "<p id=\"extension\">" + ext + "</p><p id=\"common\">" + com + "</p><p id=\"independent\">" + ind +
         "</p>";
}

devtest::Reply Body(std::string body) {
  devtest::Reply r;
  r.body = std::move(body);
  r.content_type = "application/octet-stream";
  return r;
}

// The fingerprint as zlib computes the CRC-32, bytes least significant first.
std::string Fingerprint(std::string_view text) {
  const uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02lx%02lx%02lx%02lx", crc & 0xff, (crc >> 8) & 0xff, (crc >> 16) & 0xff,
                (crc >> 24) & 0xff);
  return hex;
}

class TrustTest : public devtest::KeyPairTest {
 protected:
  // The key sha256, by the openssl tool.
  static std::string hex(const char* name) { return kpack::KeySha256Hex(pub(name)); }
  // The two lines of a good unpack of a package signed with key `signer`.
  static std::string signed_lines(const std::string& name, const char* signer) {
    const std::string pem = ReadText(pub(signer));
    return name + " : phash=" + Fingerprint(pem) + "\n" + name +
           " : key sha256=" + hex(signer) + "\n";
  }

  // `kpack pkg` to `out` (in the sandbox unless absolute) from a tree app/f,
  // signed with `signer` unless it is empty.
  void pack(const std::string& out, const char* signer, std::vector<std::string> extra = {}) {
    const fs::path tree = src_.path / std::to_string(sources_++);
    fs::create_directories(tree / "app");
    WriteText(tree / "app/f", out);
    devtest::RunOptions o;
    o.args = {"pkg", fs::path(out).is_absolute() ? out : (box_.dir() / out).string()};
    if (*signer) o.args.insert(o.args.end(), {"--key", key(signer)});
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.args.push_back("0=" + tree.string());
    auto r = devtest::RunProgram(KPACK_BINARY, o);
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // What `dev ARGS` prints between the URL line and the closing prompt.
  std::string run(const std::vector<std::string>& args, const std::string& input = "") {
    auto r = box_.Run(args, input);
    const auto inside = devtest::Printed(args, r.out);
    EXPECT_TRUE(inside) << r.out;
    return inside.value_or(r.out);
  }
  std::string unpack(const std::string& file) { return run({"unpack", file}); }

  fs::path trust_file() const { return box_.dir() / "trust.kdb"; }
  bool unpacked(const std::string& name) const { return fs::exists(box_.dir() / name / "f"); }
  bool scratch_left() const { return devtest::ScratchLeft(box_.dir()); }

  devtest::Sandbox box_;
  kpack::ScratchDir src_;
  int sources_ = 0;
};

// Safe by default: without the file the first key met is trusted, in a file
// made then that only the user can change; the opt-out entry gives back
// unpacking without checks.
TEST_F(TrustTest, WithoutTheFileTheFirstKeyIsTrusted) {
  pack("app_dwn.webp", "a");
  pack("plain_dwn.webp", "");
  EXPECT_EQ(unpack("plain_dwn.webp"), "plain : phash=00000000\n");
  EXPECT_FALSE(fs::exists(trust_file()));
  EXPECT_EQ(unpack("app_dwn.webp"), signed_lines("app", "a") + "app : key now trusted\n");
  EXPECT_TRUE(unpacked("app") && unpacked("plain"));
  EXPECT_EQ(ReadText(trust_file()), TrustEntry(0, "app", hex("a"), kFirst));
  struct stat st {};
  ASSERT_EQ(::stat(trust_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Re-signed by another key, or stripped of its signature: refused.
  fs::remove_all(box_.dir() / "app");
  pack("app_dwn.webp", "b");
  EXPECT_EQ(unpack("app_dwn.webp"), "untrusted key : " + hex("b") + "\n");
  pack("app_dwn.webp", "");
  EXPECT_EQ(unpack("app_dwn.webp"), "unsigned package\n");
  EXPECT_FALSE(unpacked("app"));

  // The opt-out: nothing checked, nothing recorded.
  WriteText(trust_file(), "enforce = False\n");
  pack("app_dwn.webp", "b");
  EXPECT_EQ(unpack("app_dwn.webp"), signed_lines("app", "b"));
  EXPECT_EQ(ReadText(trust_file()), "enforce = False\n");
}

TEST_F(TrustTest, EachVerdictOfTheFile) {
  const std::string pinned = TrustEntry(0, "app", hex("a"));
  struct Case {
    std::string what, file;
    const char* signer;
    std::string out;
    bool moved;
    std::string trust_after;
  };
  const std::vector<Case> cases = {
      {"its key listed for its name", "app_dwn.webp", "a", signed_lines("app", "a"), true, pinned},
      {"its name listed with another key", "app_dwn.webp", "b", "untrusted key : " + hex("b") + "\n", false,
       pinned},
      {"its name not listed: trusted on first use", "tool_dwn.webp", "b",
       signed_lines("tool", "b") + "tool : key now trusted\n", true, pinned + TrustEntry(1, "tool", hex("b"), kFirst)},
      {"unsigned, its name listed", "app_dwn.webp", "", "unsigned package\n", false, pinned},
      {"unsigned, its name not listed", "tool_dwn.webp", "", "tool : phash=00000000\n", true, pinned},
  };
  for (const auto& c : cases) {
    WriteText(trust_file(), pinned);
    pack(c.file, c.signer);
    const std::string name = c.file.substr(0, c.file.find('_'));
    EXPECT_EQ(unpack(c.file), c.out) << c.what;
    EXPECT_EQ(unpacked(name), c.moved) << c.what;
    EXPECT_FALSE(scratch_left()) << c.what;
    EXPECT_EQ(ReadText(trust_file()), c.trust_after) << c.what;
    fs::remove_all(box_.dir() / name);
  }
}

TEST_F(TrustTest, FirstUseThenAnotherKeyIsRefused) {
  // An empty file turns trust on; it is written anew, keeping its permissions.
  WriteText(trust_file(), "");
  ::chmod(trust_file().c_str(), 0640);
  fs::create_hard_link(trust_file(), box_.dir() / "trust.old");

  pack("app_dwn.webp", "a");
  EXPECT_EQ(unpack("app_dwn.webp"), signed_lines("app", "a") + "app : key now trusted\n");
  EXPECT_EQ(ReadText(trust_file()), TrustEntry(0, "app", hex("a"), kFirst));
  EXPECT_EQ(ReadText(box_.dir() / "trust.old"), "");  // replaced, not written in place
  struct stat st {};
  ASSERT_EQ(::stat(trust_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const auto& e : fs::directory_iterator(box_.dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("trust.kdb.")) << e.path();

  // The same name with another key: refused, and the earlier folder stays.
  pack("app_dwn.webp", "b");
  EXPECT_EQ(unpack("app_dwn.webp"), "untrusted key : " + hex("b") + "\n");
  EXPECT_EQ(ReadText(box_.dir() / "app/f"), "app_dwn.webp");
  EXPECT_EQ(ReadText(trust_file()), TrustEntry(0, "app", hex("a"), kFirst));

  // The first key still opens it; no second line of trust.
  fs::remove_all(box_.dir() / "app");
  pack("app_dwn.webp", "a");
  EXPECT_EQ(unpack("app_dwn.webp"), signed_lines("app", "a"));
}

// A key is trusted on first use only for a package that landed under its
// name: one that a name refuses, or that cannot be moved into place, trusts
// nothing, so a later package of that name is judged as if it never came.
TEST_F(TrustTest, APackageThatDoesNotLandTrustsNothing) {
  WriteText(box_.dir() / "app", "a file in the folder's place");
  struct Case {
    std::string command, file, out;
  };
  const std::vector<Case> cases = {
      {"unpack", ".._dwn.webp", "move fail : ./../\n" + signed_lines("..", "a")},
      {"unpack", ".previous_dwn.webp", "move fail : ./.previous/\n" + signed_lines(".previous", "a")},
      {"unpack", "app_dwn.webp", "move fail : ./app/\n" + signed_lines("app", "a")},
      {"unpack", "a\x1b[2J_dwn.webp", "invalid package\n"},
      {"upgrade", ".._dwn.webp", "cannot upgrade : invalid name\n"},
      {"upgrade", ".previous_dwn.webp", "cannot upgrade : invalid name\n"},
      {"upgrade", "a\x1b[2J_dwn.webp", "cannot upgrade : invalid name\n"},
  };
  for (const auto& c : cases) {
    pack(c.file, "a");
    EXPECT_EQ(run({c.command, c.file}), c.out) << c.command << " " << c.file;
    EXPECT_FALSE(fs::exists(trust_file())) << c.command << " " << c.file;
    EXPECT_FALSE(scratch_left()) << c.command << " " << c.file;
  }
  EXPECT_EQ(ReadText(box_.dir() / "app"), "a file in the folder's place");

  // Landed, the same package is trusted then.
  fs::remove(box_.dir() / "app");
  EXPECT_EQ(unpack("app_dwn.webp"), signed_lines("app", "a") + "app : key now trusted\n");
  EXPECT_EQ(ReadText(trust_file()), TrustEntry(0, "app", hex("a"), kFirst));
}

TEST_F(TrustTest, StarEntries) {
  const std::string file = TrustEntry(0, "*", hex("a")) + TrustEntry(1, "app", hex("b"));
  struct Case {
    std::string file;
    const char* signer;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"tool_dwn.webp", "a", signed_lines("tool", "a")},  // any name, by "*"
      {"app_dwn.webp", "a", signed_lines("app", "a")},    // also one listed with another key
      {"app_dwn.webp", "b", signed_lines("app", "b")},
      // Nothing is trusted on first use for the name "*": it would stand for every package.
      {"*_dwn.webp", "b", "untrusted key : " + hex("b") + "\n"},
  };
  for (const auto& c : cases) {
    WriteText(trust_file(), file);
    pack(c.file, c.signer);
    EXPECT_EQ(unpack(c.file), c.out) << c.file;
    EXPECT_EQ(ReadText(trust_file()), file) << c.file;
    fs::remove_all(box_.dir() / c.file.substr(0, c.file.find('_')));
  }
}

// A trust file that cannot be read, or that someone else could have written
// (a neighbour's file trusting their own key for every name, say), decides
// nothing: every unpack is refused, signed or not.
TEST_F(TrustTest, AFileThatCannotBeUsedRefusesEveryUnpack) {
  struct Case {
    std::string what, text, line;
    std::string how;  // "": written as it is; or how it is planted
  };
  const std::string planted = TrustEntry(0, "*", hex("a"));
  std::vector<Case> cases = {
      {"not kdb text", "0.name = \"app\"\n0.key =\n", "trust file : invalid value : 0.key =\n", ""},
      {"a short key", TrustEntry(0, "app", "6111e6c2"), "trust file : 0.key is not 64 hex digits\n", ""},
      {"a key without a name", "0.key = \"" + hex("a") + "\"\n", "trust file : 0.name is not text\n", ""},
      {"a folder", "", "trust file : not a regular file\n", "folder"},
      {"writable by group", planted, "trust file : writable by group or others\n", "0660"},
      {"writable by others", planted, "trust file : writable by group or others\n", "0602"},
      {"a link to a good file", planted, "trust file : a symbolic link\n", "link"},
  };
  if (::geteuid() == 0) {  // only root can give a file to another user
    cases.push_back({"owned by another user", planted, "trust file : owned by another user\n", "owner"});
  } else {  // root reads whatever the permissions say
    cases.push_back({"no permission to read", "unreadable", "trust file : cannot read : Permission denied\n", "0000"});
  }
  pack("app_dwn.webp", "a");
  pack("plain_dwn.webp", "");
  const fs::path target = src_.path / "target.kdb";
  for (const auto& c : cases) {
    fs::remove_all(trust_file());
    if (c.how == "folder") {
      fs::create_directory(trust_file());
    } else if (c.how == "link") {
      WriteText(target, c.text);
      fs::create_symlink(target, trust_file());
    } else {
      WriteText(trust_file(), c.text);
      if (c.how == "owner") {
        ASSERT_EQ(::chown(trust_file().c_str(), 65534, 65534), 0);
      }
      if (c.how.starts_with("0")) ::chmod(trust_file().c_str(), std::stoul(c.how, nullptr, 8));
    }
    for (const std::string file : {"app_dwn.webp", "plain_dwn.webp"}) {
      EXPECT_EQ(unpack(file), c.line) << c.what;
      EXPECT_FALSE(unpacked(file.substr(0, file.find('_')))) << c.what;
      EXPECT_FALSE(scratch_left()) << c.what;
    }
    if (c.how != "folder") {
      EXPECT_TRUE(fs::is_symlink(trust_file()) == (c.how == "link")) << c.what;
      ::chmod(trust_file().c_str(), 0600);
      EXPECT_EQ(ReadText(trust_file()), c.text) << c.what;
    }
  }
}

// A loopback catalogue with one package, "app", in two pieces.
class TrustDownload : public TrustTest {
 protected:
  void Serve(const std::string& package, const std::string& extra_keys) {
    const std::size_t half = package.size() / 2;
    server_.Set("/app.0", Body(package.substr(0, half)));
    server_.Set("/app.1", Body(package.substr(half)));
    server_.Set("/list.html", Body(Page("0.name = \"app\"\n0.version = 1.0\n0.release = \"r\"\n0.text = \"t\"\n"
                                        "0.num = 2\n" + extra_keys,
                                        "x = 1", "x = 1")));
  }
  std::string download(const std::string& input = "0\n") { return run({"download", server_.Url()}, input); }

  static std::string sha256(const std::string& bytes) {
    kpack::ScratchDir dir;
    WriteText(dir.path / "f", bytes);
    return kpack::ShellOutput("sha256sum '" + (dir / "f") + "'").substr(0, 64);
  }

  devtest::TestServer server_;
};

TEST_F(TrustDownload, DeclaredHashAndSize) {
  const std::string package = "the bytes of a package file";
  const std::string right = sha256(package), size = std::to_string(package.size());
  const std::string listed = " 0             app  ext@1.0000 r  t\n";
  std::string upper = right;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string what, keys, line;
  };
  const std::vector<Case> cases = {
      {"hash and size right", "0.sha256 = \"" + right + "\"\n0.size = " + size + "\n", "download : ./app_dwn.webp"},
      {"hash in capitals", "0.sha256 = \"" + upper + "\"\n", "download : ./app_dwn.webp"},
      {"another hash", "0.sha256 = \"" + sha256("other") + "\"\n", "integrity fail"},
      {"size exceeded", "0.size = " + std::to_string(package.size() - 1) + "\n", "integrity fail"},
      {"size not reached", "0.size = " + std::to_string(package.size() + 1) + "\n", "integrity fail"},
      {"a hash that is not 64 hex digits", "0.sha256 = \"" + right.substr(1) + "\"\n",
       "cannot download : invalid sha256"},
      {"a hash that is not text", "0.sha256 = 5\n", "cannot download : invalid sha256"},
      {"a negative size", "0.size = -1\n", "cannot download : invalid size"},
      {"a size that is not an integer", "0.size = 27.0\n", "cannot download : invalid size"},
      {"a key that is not 64 hex digits", "0.key = \"key\"\n", "cannot download : invalid key"},
  };
  for (const auto& c : cases) {
    Serve(package, c.keys);
    WriteText(box_.dir() / "app_dwn.webp", "an earlier download");
    const std::size_t asked = server_.Requests().size();
    EXPECT_EQ(download(), listed + kAsk + c.line + "\n" + kAsk) << c.what;
    EXPECT_EQ(ReadText(box_.dir() / "app_dwn.webp"), c.line.starts_with("download") ? package : "an earlier download")
        << c.what;
    EXPECT_FALSE(fs::exists(box_.dir() / "app_dwn.webp.part")) << c.what;
    // A malformed entry asks for no piece.
    EXPECT_EQ(server_.Requests().size() - asked, c.line.starts_with("cannot") ? 3u : 5u) << c.what;
  }
}

TEST_F(TrustDownload, KeyRecordedByDownloadThenEnforcedByUnpack) {
  // The catalogue names key a, but the package it serves is signed with b.
  pack((src_ / "app.webp"), "b");
  const std::string package = ReadText(src_ / "app.webp");
  Serve(package, "0.key = \"" + hex("a") + "\"\n");

  // With the opt-out the key is not recorded, and b's package unpacks.
  WriteText(trust_file(), "enforce = False\n");
  EXPECT_EQ(download(), " 0             app  ext@1.0000 r  t\n" + kAsk + "download : ./app_dwn.webp\n" + kAsk);
  EXPECT_EQ(ReadText(trust_file()), "enforce = False\n");

  // Without the file, as with an empty one, the unsigned catalogue's key is recorded as a first use.
  fs::remove(trust_file());
  EXPECT_EQ(download(), " 0             app  ext@1.0000 r  t\n" + kAsk + "download : ./app_dwn.webp\n" +
                            "app : key now trusted\n" + kAsk);
  EXPECT_EQ(ReadText(trust_file()), TrustEntry(0, "app", hex("a"), kFirst));
  // Once the name has an entry, a download adds no other.
  download();
  EXPECT_EQ(ReadText(trust_file()), TrustEntry(0, "app", hex("a"), kFirst));

  // The catalogue's key is enforced, not the first key met.
  EXPECT_EQ(unpack("app_dwn.webp"), "untrusted key : " + hex("b") + "\n");
  EXPECT_FALSE(unpacked("app"));

  // A trust file that cannot be read is named, never passed over: it may pin
  // this catalogue's key, so the page is not listed.
  WriteText(trust_file(), "0.name = 1\n");
  EXPECT_EQ(download(), "trust file : 0.name is not text\n");
}

// `kpack catalogue` publishes; dev lists, downloads and unpacks with trust on.
TEST_F(TrustDownload, PublishedCatalogueEndToEnd) {
  const fs::path site = src_.path / "site";
  pack(src_ / "hello.webp", "a", {"--name", "hello", "--version", "1.2", "--release", "stable", "--text", "Says hello"});
  pack(src_ / "notes.webp", "a", {"--name", "notes", "--version", "0.9", "--release", "beta", "--text", "Notes"});
  pack(src_ / "tools.webp", "", {"--name", "tools", "--version", "2", "--release", "stable", "--text", "Tools"});
  devtest::RunOptions o;
  o.args = {"catalogue",         site.string(),         "--piece-size",        "700",
            "independent=" + (src_ / "tools.webp"), "extension=" + (src_ / "hello.webp"),
            "extension=" + (src_ / "notes.webp")};
  auto made = devtest::RunProgram(KPACK_BINARY, o);
  ASSERT_EQ(made.status, 0) << made.out;
  server_.ServeFolder(site);
  EXPECT_EQ(download("0\n1\n2\n"),
            " 0           hello  ext@1.2000 stable  Says hello\n"
            " 1           notes  ext@0.9000 beta  Notes\n"
            " 2           tools  ind@2.0000 stable  Tools\n" +
                kAsk + "download : ./hello_dwn.webp\nhello : key now trusted\n" + kAsk +
                "download : ./notes_dwn.webp\nnotes : key now trusted\n" + kAsk + "download : ./tools_dwn.webp\n" +
                kAsk);
  EXPECT_EQ(ReadText(box_.dir() / "hello_dwn.webp"), ReadText(src_ / "hello.webp"));
  EXPECT_EQ(ReadText(trust_file()),
            TrustEntry(0, "hello", hex("a"), kFirst) + TrustEntry(1, "notes", hex("a"), kFirst));
  EXPECT_EQ(unpack("hello_dwn.webp"), signed_lines("hello", "a"));
  EXPECT_EQ(ReadText(box_.dir() / "hello/f"), src_ / "hello.webp");
  EXPECT_EQ(unpack("tools_dwn.webp"), "tools : phash=00000000\n");  // no key was ever trusted for it
  EXPECT_TRUE(unpacked("tools"));

  // A piece changed on the server after publishing is caught.
  std::string piece = ReadText(site / "notes.1");
  piece[0] ^= 1;
  WriteText(site / "notes.1", piece);
  // (The complete file from before would be kept without a request.)
  fs::remove(box_.dir() / "notes_dwn.webp");
  EXPECT_NE(download("1\n").find(kAsk + "integrity fail\n"), std::string::npos);
}

// Every text a package may hold comes back from the page as it went in,
// through the HTML parser and the kdb reader that `dev download` uses.
TEST_F(TrustDownload, CatalogueTextListsBackExactly) {
  const std::string text = "a <b>&amp; </p>\"q\" #n #s ## \r\n\t\x01\x1f\x7f \xc3\xa9 \xef\xbf\xbe \xef\xb7\x90 end";
  const std::string release = "<p id=\"common\">x = 1</p>";
  pack(src_ / "odd.webp", "a", {"--name", "odd name & co", "--version", "1.5", "--release", release, "--text", text});
  const fs::path site = src_.path / "site";
  devtest::RunOptions o;
  o.args = {"catalogue", site.string(), "common=" + (src_ / "odd.webp")};
  auto made = devtest::RunProgram(KPACK_BINARY, o);
  ASSERT_EQ(made.status, 0) << made.out;
  server_.ServeFolder(site);

  for (const char* category : {"extension", "independent"}) {
    auto [empty, err] = kcom::Gettxt(server_.Url("list.html"), category);
    ASSERT_FALSE(err) << category;
    auto doc = kdb::Initkdb();
    ASSERT_FALSE(doc.Read(empty));
    EXPECT_FALSE(doc.Keys.contains("0.name"));
  }
  auto [paragraph, err] = kcom::Gettxt(server_.Url("list.html"), "common");
  ASSERT_FALSE(err) << err.message();
  auto doc = kdb::Initkdb();
  ASSERT_FALSE(doc.Read(paragraph)) << paragraph;
  const std::string package = ReadText(src_ / "odd.webp");
  EXPECT_EQ(doc.Get("0.name").first.Str, "odd name & co");
  EXPECT_EQ(doc.Get("0.version").first.Float, 1.5);
  EXPECT_EQ(doc.Get("0.release").first.Str, release);
  EXPECT_EQ(doc.Get("0.text").first.Str, text);
  EXPECT_EQ(doc.Get("0.num").first.Int, 1);
  EXPECT_EQ(doc.Get("0.size").first.Int, static_cast<std::int64_t>(package.size()));
  EXPECT_EQ(doc.Get("0.sha256").first.Str, sha256(package));
  EXPECT_EQ(doc.Get("0.key").first.Str, hex("a"));
  EXPECT_FALSE(doc.Keys.contains("1.name"));
}

}  // namespace
