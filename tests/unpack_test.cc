// The unpack command as a user runs it: packages made by `kpack pkg` and keys
// made by the openssl tool, unpacked by the built `dev` in a sandbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "kio/kio.h"
#include "kpack/fixture.h"
#include "kpack/kpack.h"
#include "ksc/ksc.h"
#include "tests/support/key_pairs.h"
#include "tests/support/run_dev.h"
#include "tests/support/sparse_package.h"

namespace {

namespace fs = std::filesystem;
using kpack::ReadText;
using kpack::WriteText;

using devtest::kUrlLine;

// The fingerprint as zlib computes the CRC-32, bytes least significant first.
std::string fingerprint(std::string_view text) {
  uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02lx%02lx%02lx%02lx", crc & 0xff, (crc >> 8) & 0xff, (crc >> 16) & 0xff,
                (crc >> 24) & 0xff);
  return hex;
}

// Every entry under `dir` by relative path: file contents, or "<dir>".
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(entry.path(), dir).string();
    tree[rel] = entry.is_directory() ? "<dir>" : ReadText(entry.path());
  }
  return tree;
}

class UnpackCommand : public devtest::KeyPairTest {
 protected:
  // These cases are about the unpack itself, not trust: the trust file's
  // opt-out entry keeps one name signed with several keys opening as it did.
  UnpackCommand() { WriteText(box_.dir() / "trust.kdb", "enforce = False\n"); }

  // SHA-256 of the key's DER SubjectPublicKeyInfo, by the openssl tool.
  static std::string key_sha256(const std::string& pub_file) {
    return kpack::KeySha256Hex(pub_file);
  }

  // A source tree `top`/file under a new folder; the folder.
  std::string source(const std::string& top, const std::string& file, const std::string& contents) {
    fs::path dir = src_.path / std::to_string(sources_++);
    fs::create_directories((dir / top / file).parent_path());
    WriteText(dir / top / file, contents);
    return dir.string();
  }

  // `kpack pkg` into the sandbox's folder as `name`.
  void pack(const std::string& name, const std::vector<std::string>& args) {
    devtest::RunOptions o;
    o.args = {"pkg", (box_.dir() / name).string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto r = devtest::RunProgram(KPACK_BINARY, o);
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // What `dev unpack ARG` prints between the URL line and the closing
  // prompt; `env` is added to its environment.
  std::string unpack(const std::string& arg, const std::vector<std::string>& env = {}) {
    devtest::RunOptions o;
    o.args = {"unpack", arg};
    o.env = env;
    auto r = box_.Run(o);
    const auto inside = devtest::Inside(r.out);
    // A script reads the same verdict from the exit status as a person from
    // the lines: 0 only after the result line with nothing refused.
    const std::string said = inside.value_or("");
    const bool done = said.find(" : phash=") != std::string::npos && said.find("move fail") == std::string::npos &&
                      said.find("critical : ") == std::string::npos;
    EXPECT_EQ(r.status, done ? 0 : 1) << r.out;
    EXPECT_TRUE(inside) << r.out;
    return inside.value_or(r.out);
  }

  devtest::Sandbox box_;
  kpack::ScratchDir src_;
  int sources_ = 0;
};

TEST_F(UnpackCommand, SignedPackageUnpacksToTheTreeItWasMadeFrom) {
  fs::path src = src_.path / "signed";
  fs::create_directories(src / "app/empty");
  fs::create_directories(src / "app/lib/deep");
  WriteText(src / "app/readme.txt", "read me\r\n");
  WriteText(src / "app/lib/deep/data.bin", std::string("\0\xff\x01 binary", 10));
  WriteText(src / "app/lib/zero", "");
  pack("app_dwn.webp", {"--name", "app", "--version", "2.5", "--text", "an app", "--release", "r1", "--key",
                        key("a"), "0=" + src.string()});

  EXPECT_EQ(unpack("app_dwn.webp"), "app : phash=" + fingerprint(ReadText(pub("a"))) + "\napp : key sha256=" +
                                        key_sha256(pub("a")) + "\n");

  auto unpacked = tree_of(box_.dir() / "app");
  const std::string today = kpack::ShellOutput("date +%Y%m%d").substr(0, 8);
  EXPECT_EQ(unpacked["_QX7_VERSION.txt"],
            "name = \"app\"\nversion = 2.5\ntext = \"an#sapp\"\nrelease = \"r1\"\ndownload = \"" + today + "\"\n");
  unpacked.erase("_QX7_VERSION.txt");
  EXPECT_EQ(unpacked, tree_of(src / "app"));
  EXPECT_FALSE(devtest::ScratchLeft(box_.dir()));
}

TEST_F(UnpackCommand, Fingerprints) {
  // The key text's CRC-32, least significant byte first.
  EXPECT_EQ(kio::Bprint(ksc::Crc32hash(kio::AsBytes("123456789"))), "2639f4cb");
  pack("plain_dwn.webp", {"2=" + source("app", "f", "x")});
  EXPECT_EQ(unpack("plain_dwn.webp"), "plain : phash=00000000\n");
}

TEST_F(UnpackCommand, PayloadForThisSystem) {
  struct Case {
    std::vector<std::string> os;
    std::string expect;  // the payload's file contents, or the error line
  } cases[] = {
      {{"2", "0"}, "payload 1"},
      {{"1", "2", "2"}, "payload 1"},
      {{"1", "3"}, "OSnotsupportPKG\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (std::size_t d = 0; d < c.os.size(); ++d)
      args.push_back(c.os[d] + "=" + source("app", "which", "payload " + std::to_string(d)));
    pack("app_dwn.webp", args);
    std::string out = unpack("app_dwn.webp");
    EXPECT_FALSE(devtest::ScratchLeft(box_.dir()));
    if (c.expect.ends_with('\n')) {
      EXPECT_EQ(out, c.expect);
    } else {
      EXPECT_EQ(out, "app : phash=00000000\n");
      EXPECT_EQ(ReadText(box_.dir() / "app/which"), c.expect);
    }
    fs::remove_all(box_.dir() / "app");
  }
}

TEST_F(UnpackCommand, NothingIsReplaced) {
  pack("app_dwn.webp", {"--key", key("a"), "2=" + source("app", "f", "first")});
  ASSERT_EQ(unpack("app_dwn.webp").substr(0, 12), "app : phash=");
  const auto first = tree_of(box_.dir() / "app");

  // The same name again, with other contents: the first folder stays as it was.
  pack("app_dwn.webp", {"--key", key("a"), "2=" + source("app", "f", "second")});
  const std::string lines =
      "app : phash=" + fingerprint(ReadText(pub("a"))) + "\napp : key sha256=" + key_sha256(pub("a")) + "\n";
  EXPECT_EQ(unpack("app_dwn.webp"), "move fail : ./app/\n" + lines);
  EXPECT_EQ(tree_of(box_.dir() / "app"), first);
  EXPECT_FALSE(devtest::ScratchLeft(box_.dir()));

  // An empty folder and a file of that name are not replaced either.
  fs::create_directory(box_.dir() / "empty");
  WriteText(box_.dir() / "file", "mine");
  for (const char* name : {"empty", "file"}) {
    pack(std::string(name) + "_dwn.webp", {"2=" + source("app", "f", "x")});
    EXPECT_EQ(unpack(std::string(name) + "_dwn.webp"),
              "move fail : ./" + std::string(name) + "/\n" + name + " : phash=00000000\n");
    EXPECT_FALSE(devtest::ScratchLeft(box_.dir()));
  }
  EXPECT_TRUE(fs::is_empty(box_.dir() / "empty"));
  EXPECT_EQ(ReadText(box_.dir() / "file"), "mine");
}

TEST_F(UnpackCommand, TopEntryThatIsAFileIsNotMoved) {
  fs::path src = src_.path / "files";
  fs::create_directories(src / "z");
  WriteText(src / "a.bin", "a");
  // kpack pkg refuses such a tree; its archive, made alone, is stored as it is.
  devtest::RunOptions zip;
  zip.args = {"zip", src.string(), (src_.path / "files.kzip").string()};
  ASSERT_EQ(devtest::RunProgram(KPACK_BINARY, zip).status, 0);
  pack("tool_dwn.webp", {"2=" + (src_.path / "files.kzip").string()});
  EXPECT_EQ(unpack("tool_dwn.webp"), "move fail : ./tool/\ntool : phash=00000000\n");
  EXPECT_FALSE(fs::exists(box_.dir() / "tool"));
  EXPECT_FALSE(devtest::ScratchLeft(box_.dir()));
}

TEST_F(UnpackCommand, PackageNameFromThePath) {
  struct Case {
    std::string file, expect;
  } cases[] = {
      {"my_tool_v2.webp", "my_tool : phash=00000000\n"},
      // Empty name: the target is the program's folder itself.
      {"_x.webp", "move fail : .//\n : phash=00000000\n"},
  };
  for (const auto& c : cases) {
    pack(c.file, {"2=" + source("app", "f", "x")});
    EXPECT_EQ(unpack(c.file), c.expect) << c.file;
  }
  EXPECT_TRUE(fs::exists(box_.dir() / "my_tool/f"));
  EXPECT_FALSE(devtest::ScratchLeft(box_.dir()));

  // No "_" after the last "/": a fault, before anything is unpacked.
  fs::create_directory(box_.dir() / "my_dir");
  pack("my_dir/app.webp", {"2=" + source("app", "f", "x")});
  for (const std::string& arg : {std::string("my_dir/app.webp"), std::string()}) {
    std::string out = unpack(arg);
    EXPECT_EQ(out.substr(0, 11), "critical : ") << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  EXPECT_FALSE(fs::exists(box_.dir() / "app"));
  EXPECT_FALSE(devtest::ScratchLeft(box_.dir()));
}

// A folder whose name holds a control character could be neither shown nor
// rolled back: the package is refused before anything is made.
TEST_F(UnpackCommand, ANameWithAControlCharacterIsRefused) {
  const auto entries = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(box_.dir())) names.insert(e.path().filename().string());
    return names;
  };
  for (const std::string name : {"a\x1b[2J", "tab\there", "del\x7f", "c1\xc2\x9b"}) {
    const std::string file = name + "_dwn.webp";
    pack(file, {"2=" + source("app", "f", "x")});
    const auto before = entries();
    struct Case {
      std::string command, out, err;
    } cases[] = {
        {"unpack", "invalid package\n", ": the package name holds a control character\n"},
        {"upgrade", "cannot upgrade : invalid name\n", ""},
    };
    for (const Case& c : cases) {
      devtest::RunOptions o;
      o.args = {c.command, file};
      const auto r = box_.Run(o);
      EXPECT_EQ(devtest::Printed(o.args, r.out).value_or(r.out), c.out) << c.command << " " << kio::Visible(name);
      EXPECT_EQ(r.status, 1) << c.command << " " << kio::Visible(name);
      EXPECT_EQ(r.err.empty() ? "" : r.err.substr(r.err.rfind(':')), c.err) << r.err;
      if (!c.err.empty()) {
        EXPECT_TRUE(r.err.starts_with("dev: unpack /")) << r.err;
      }
      EXPECT_EQ(entries(), before) << c.command << " " << kio::Visible(name);
    }
  }
}

TEST_F(UnpackCommand, ErrorsArePrintedAlone) {
  WriteText(box_.dir() / "junk_dwn.webp", "not a package");
  EXPECT_EQ(unpack("junk_dwn.webp"), "invalid package\n");
  pack("forged_dwn.webp", {"--key", key("a"), "--public", pub("b"), "2=" + source("app", "f", "x")});
  EXPECT_EQ(unpack("forged_dwn.webp"), "invalid sign\n");
  EXPECT_FALSE(fs::exists(box_.dir() / "forged"));
}

// 4 bytes that, appended to `prefix`, make its CRC-32 equal `target`. Four
// bytes xor into the CRC register exactly, so the register that reaches
// `target` through four zero bytes, xored with the register after `prefix`,
// is the bytes to append.
std::string crc_patch(std::string_view prefix, uLong target) {
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  std::uint32_t reg = static_cast<std::uint32_t>(target) ^ 0xFFFFFFFFu;
  for (int step = 0; step < 4; ++step) {
    std::uint32_t idx = 0;
    while ((table[idx] >> 24) != (reg >> 24)) ++idx;
    reg = ((reg ^ table[idx]) << 8) | idx;
  }
  uLong before = ::crc32(0L, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size()));
  reg ^= static_cast<std::uint32_t>(before) ^ 0xFFFFFFFFu;
  return {static_cast<char>(reg), static_cast<char>(reg >> 8), static_cast<char>(reg >> 16),
          static_cast<char>(reg >> 24)};
}

TEST_F(UnpackCommand, KeyHashTellsApartKeysWithTheSamePhash) {
  // Key b's text with printable bytes after its PEM block, chosen so that its
  // CRC-32 is that of key a's text.
  const std::string text_a = ReadText(pub("a"));
  const uLong target = ::crc32(0L, reinterpret_cast<const Bytef*>(text_a.data()), static_cast<uInt>(text_a.size()));
  std::string forged;
  for (int n = 0; forged.empty() && n < 100000; ++n) {
    std::string prefix = ReadText(pub("b")) + "note " + std::to_string(n) + " ";
    std::string patch = crc_patch(prefix, target);
    if (std::all_of(patch.begin(), patch.end(), [](char c) { return c >= 0x21 && c <= 0x7e; }))
      forged = prefix + patch;
  }
  ASSERT_FALSE(forged.empty());
  ASSERT_EQ(fingerprint(forged), fingerprint(text_a));
  WriteText(src_.path / "forged.pub", forged);

  pack("a_dwn.webp", {"--key", key("a"), "2=" + source("app", "f", "x")});
  pack("b_dwn.webp", {"--key", key("b"), "--public", (src_.path / "forged.pub").string(),
                      "2=" + source("app", "f", "x")});
  const std::string phash = " : phash=" + fingerprint(text_a) + "\n";
  EXPECT_EQ(unpack("a_dwn.webp"), "a" + phash + "a : key sha256=" + key_sha256(pub("a")) + "\n");
  EXPECT_EQ(unpack("b_dwn.webp"), "b" + phash + "b : key sha256=" + key_sha256(pub("b")) + "\n");
  EXPECT_NE(key_sha256(pub("a")), key_sha256(pub("b")));
}

// Runs `run` with the soft limit `resource` of this process set to `value`:
// the program started by `run` inherits it.
template <typename Run>
auto with_limit(int resource, rlim_t value, Run run) {
  rlimit old{};
  ::getrlimit(resource, &old);
  rlimit changed = old;
  changed.rlim_cur = value;
  ::setrlimit(resource, &changed);
  auto result = run();
  ::setrlimit(resource, &old);
  return result;
}

TEST_F(UnpackCommand, FailedCopyOrMarkerIsNeverSuccess) {
  // A disk that fills as the files are written out (files may grow no
  // further than half the first one): the write's error ends the unpack,
  // though the archive is sound.
  ASSERT_FALSE(kpack::Write(kpack::Archive("app", {{"app/a", kpack::Text(std::string(4096, 'a'))},
                                                  {"app/b", kpack::Text("the second file")}}),
                            src_ / "cut.kzip"));
  pack("cut_dwn.webp", {"2=" + src_ / "cut.kzip"});
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);  // as the platform's error, not a signal
  EXPECT_EQ(with_limit(RLIMIT_FSIZE, 2048, [&] { return unpack("cut_dwn.webp"); }),
            std::string(std::strerror(EFBIG)) + "\n");
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(fs::exists(box_.dir() / "cut"));
  EXPECT_FALSE(devtest::ScratchLeft(box_.dir()));

  // A marker that cannot be written: the archive holds a directory of its name.
  fs::path src = src_.path / "marker";
  fs::create_directories(src / "app/_QX7_VERSION.txt");
  WriteText(src / "app/f", "x");
  pack("app_dwn.webp", {"2=" + src.string()});
  EXPECT_EQ(unpack("app_dwn.webp"), std::string(std::strerror(EISDIR)) + "\n");
  EXPECT_FALSE(fs::exists(box_.dir() / "app"));
  EXPECT_FALSE(devtest::ScratchLeft(box_.dir()));
}

TEST_F(UnpackCommand, DeepTreesNeverBlockLaterUnpacks) {
  // 2,000 levels: a path that still fits, and twice as many levels as the
  // program may open files. The second unpack removes the tree again.
  std::string dirlist = "d", path = "d";
  for (int i = 1; i < 2000; ++i) {
    path += "/d";
    dirlist += "\n" + path;
  }
  ASSERT_FALSE(kpack::Write(kpack::Archive(dirlist, {}), src_ / "deep.kzip"));
  pack("deep_dwn.webp", {"2=" + src_ / "deep.kzip"});
  pack("app_dwn.webp", {"2=" + source("app", "f", "x")});
  const auto outputs = with_limit(RLIMIT_NOFILE, 1024, [&] {
    return std::vector<std::string>{unpack("deep_dwn.webp"), unpack("deep_dwn.webp"), unpack("app_dwn.webp")};
  });
  EXPECT_EQ(outputs, (std::vector<std::string>{"deep : phash=00000000\n",
                                               "move fail : ./deep/\ndeep : phash=00000000\n",
                                               "app : phash=00000000\n"}));
  EXPECT_FALSE(devtest::ScratchLeft(box_.dir()));
  auto [dir, err] = kio::Open(box_.dir().string(), "r");
  EXPECT_FALSE(kio::RemoveAt(dir, "deep"));
}

TEST_F(UnpackCommand, LiveLineForLargePayloadsOnATerminal) {
  pack("small_dwn.webp", {"2=" + source("app", "f", "x")});
  devtest::SparsePackage(box_.dir() / "big_dwn.webp", src_.path, "big", "1.0", std::int64_t{64} << 20);
  devtest::RunOptions o;
  o.args = {"unpack", "small_dwn.webp"};
  o.input = "\n";  // for the closing prompt
  auto r = box_.RunOnTerminal(o);
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\nsmall : phash=00000000\r\n"), std::string::npos) << r.out;

  // Each step has its line; the result line takes the place of the last.
  o.args = {"unpack", "big_dwn.webp"};
  r = box_.RunOnTerminal(o);
  // An unsigned package is extracted where it lies: nothing is copied first.
  EXPECT_EQ(r.out.find("\r\033[Kcopy  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\033[Kextract  0 B / 64.0 MiB  0%  0 B/s\r"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\033[Kbig : phash=00000000\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(fs::file_size(box_.dir() / "big" / "zeros"), std::uintmax_t{64} << 20);
  EXPECT_FALSE(devtest::ScratchLeft(box_.dir()));
}

TEST_F(UnpackCommand, ALargeTreeIsWrittenOutAsItIsMadeAndSyncedBeforeItsName) {
  // 64 MiB unsigned: the file system is synced in the background as the
  // extraction goes on, and the tree's own sync still comes last, just
  // before its name.
  devtest::SparsePackage(box_.dir() / "big_dwn.webp", src_.path, "big", "1.0", std::int64_t{64} << 20);
  const std::string log = src_ / "calls.log";
  const auto old_asan = std::getenv("ASAN_OPTIONS") ? std::string(std::getenv("ASAN_OPTIONS")) + ":" : "";
  ::setenv("ASAN_OPTIONS", (old_asan + "verify_asan_link_order=0").c_str(), 1);  // the neighbour comes first
  EXPECT_EQ(unpack("big_dwn.webp", {"LD_PRELOAD=" NEIGHBOUR_MODULE, "NEIGHBOUR=calls", "NEIGHBOUR_LOG=" + log}),
            "big : phash=00000000\n");
  ::setenv("ASAN_OPTIONS", old_asan.substr(0, old_asan.empty() ? 0 : old_asan.size() - 1).c_str(), 1);
  const std::string here = fs::canonical(box_.dir()).string();
  const std::string calls = std::regex_replace(ReadText(log), std::regex("/proc/self/fd/[0-9]+/"), "/proc/self/fd/N/");
  // Between the sync and the name only the journal of the change, on disk.
  const std::string last = "syncfs\nfsync " + here + "/.state/journal/big.commit.new\nrename "
                           "/proc/self/fd/N/big.commit.new /proc/self/fd/N/big.commit\nfsync " + here +
                           "/.state/journal\nrenameat2 temp/big ./big/\nfsync " + here + "\n";
  EXPECT_TRUE(calls.starts_with("syncfs\n")) << calls;
  // After it only what is kept of the tree in the state folder: its record,
  // renamed out of the scratch directory, and the history.
  const std::size_t at = calls.find("\n" + last);
  ASSERT_NE(at, std::string::npos) << calls;
  std::istringstream after(calls.substr(at + 1 + last.size()));
  for (std::string line; std::getline(after, line);) {
    EXPECT_TRUE(line == "renameat record big" || line.find("/.state/") != std::string::npos) << calls;
  }
  EXPECT_EQ(fs::file_size(box_.dir() / "big" / "zeros"), std::uintmax_t{64} << 20);
}

TEST_F(UnpackCommand, InterruptedUnpackLeavesNothing) {
  devtest::SparsePackage(box_.dir() / "big_dwn.webp", src_.path, "big", "1.0", std::int64_t{1} << 30);
  // Once the extraction has begun: it has far to go.
  const auto extracting = [&](const devtest::RunResult&) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(box_.dir(), ec)) {
      if (entry.path().filename().string().starts_with("temp675.") &&
          fs::file_size(entry.path() / "temp/big/zeros", ec) > 0 && !ec) {
        return true;
      }
    }
    return false;
  };
  devtest::RunOptions o;
  o.args = {"unpack", "big_dwn.webp"};
  o.interrupt_when = extracting;
  for (int signal : {SIGINT, SIGTERM}) {
    o.interrupt = signal;
    auto r = box_.Run(o);
    EXPECT_EQ(r.status, 130) << signal;
    EXPECT_EQ(r.out, kUrlLine + "unpack interrupted : nothing unpacked, scratch directory removed\n") << signal;
    EXPECT_FALSE(devtest::ScratchLeft(box_.dir())) << signal;
    EXPECT_FALSE(fs::exists(box_.dir() / "big")) << signal;
  }

  // Ctrl-C on a terminal: the line goes before the one that says so.
  o.interrupt = SIGINT;
  o.interrupt_when = [](const devtest::RunResult& so_far) { return so_far.out.find("\r\033[Kextract  ") != std::string::npos; };
  auto r = box_.RunOnTerminal(o);
  EXPECT_EQ(r.status, 130);
  EXPECT_TRUE(r.out.ends_with("\r\033[Kunpack interrupted : nothing unpacked, scratch directory removed\r\n")) << r.out;
  EXPECT_FALSE(devtest::ScratchLeft(box_.dir()));
  EXPECT_FALSE(fs::exists(box_.dir() / "big"));
}

TEST_F(UnpackCommand, NeighboursCannotRedirectTheUnpack) {
  // A signed package, and an unsigned archive that a neighbour would rather
  // have installed.
  pack("app_dwn.webp", {"--key", key("a"), "2=" + source("app", "f", "signed")});
  ASSERT_FALSE(kpack::Zip(source("app", "f", "evil"), src_ / "evil.kzip"));
  const std::string signed_lines =
      "app : phash=" + fingerprint(ReadText(pub("a"))) + "\napp : key sha256=" + key_sha256(pub("a")) + "\n";
  fs::create_directory(src_.path / "victim");
  WriteText(src_.path / "victim/file", "theirs");
  WriteText(src_.path / "victim.txt", "theirs");

  struct Case {
    std::string act, victim, expect;
  } cases[] = {
      // A link where the payload is copied to: not followed, not replaced.
      {"payload-link", src_ / "victim.txt", std::string(std::strerror(EEXIST)) + "\n"},
      // A link in the scratch directory's place before its removal.
      {"scratch-link", src_ / "victim", signed_lines},
      // The payload, or the whole scratch directory, swapped between the
      // signature check and the extraction.
      {"swap-payload", "", signed_lines},
      {"swap-folder", "", signed_lines},
  };
  const auto old_asan = std::getenv("ASAN_OPTIONS") ? std::string(std::getenv("ASAN_OPTIONS")) + ":" : "";
  ::setenv("ASAN_OPTIONS", (old_asan + "verify_asan_link_order=0").c_str(), 1);  // the neighbour comes first
  for (const auto& c : cases) {
    const std::string log = src_ / (c.act + ".log");
    EXPECT_EQ(unpack("app_dwn.webp", {"LD_PRELOAD=" NEIGHBOUR_MODULE, "NEIGHBOUR=" + c.act, "NEIGHBOUR_LOG=" + log,
                                      "NEIGHBOUR_VICTIM=" + c.victim, "NEIGHBOUR_EVIL=" + src_ / "evil.kzip"}),
              c.expect)
        << c.act;
    EXPECT_NE(ReadText(log), "") << c.act << ": the neighbour never acted";
    EXPECT_EQ(ReadText(src_.path / "victim.txt"), "theirs") << c.act;
    EXPECT_EQ(ReadText(src_.path / "victim/file"), "theirs") << c.act;
    EXPECT_EQ(ReadText(box_.dir() / "app/f"), c.expect == signed_lines ? "signed" : "") << c.act;
    // What the neighbour left, and what they moved of ours.
    for (const auto& entry : fs::directory_iterator(box_.dir())) {
      const std::string name = entry.path().filename().string();
      if (name == "app" || name.starts_with("temp675") || name.starts_with("moved-")) fs::remove_all(entry.path());
    }
  }
  ::setenv("ASAN_OPTIONS", old_asan.substr(0, old_asan.empty() ? 0 : old_asan.size() - 1).c_str(), 1);
}

}  // namespace
