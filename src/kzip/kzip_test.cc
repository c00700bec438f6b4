#include "kzip/kzip.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "kpack/fixture.h"
#include "kpack/kpack.h"
#include "ksc/ksc.h"
#include "ksign/ksign.h"

namespace {

namespace fs = std::filesystem;
using kpack::Chunk;
using kpack::Container;
using kpack::Text;

constexpr std::size_t kBlock = 10485760;

// Every entry under `dir` by relative name: file contents, or "<dir>".
std::map<std::string, std::string> Listing(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? "<dir>" : kpack::ReadText(e.path());
  }
  return out;
}

std::string Platform(int errnum) { return std::strerror(errnum); }

// Writes the container and extracts it into the scratch directory's "out".
struct Extraction {
  kpack::ScratchDir scratch;
  std::string archive = scratch / "a.webp";
  std::string out = scratch / "out";

  kio::Error Run(const Container& c, bool check = true) {
    EXPECT_FALSE(kpack::Write(c, archive));
    return kzip::Unzip(archive, out, check);
  }
  std::map<std::string, std::string> Made() const { return Listing(out); }
};

TEST(KzipUnzip, RebuildsTheTree) {
  kpack::ScratchDir src;
  fs::create_directories(src.path / "app/bin");
  fs::create_directories(src.path / "app/share/doc");
  fs::create_directories(src.path / "empty");
  kpack::WriteText(src.path / "top.txt", "top");
  kpack::WriteText(src.path / "app/bin/tool", std::string("\0\x01\xff binary", 10));
  kpack::WriteText(src.path / "app/share/doc/readme\r", "carriage return kept in the name");
  kpack::WriteText(src.path / "app/zero", "");
  Extraction x;
  ASSERT_FALSE(kpack::Zip(src.path.string(), x.archive));
  // With and without a final "/", over a directory that held files.
  for (std::string out : {x.out, x.out + "/"}) {
    kpack::WriteText(x.scratch.path / "out/stale", "old");
    EXPECT_FALSE(kzip::Unzip(x.archive, out, true));
    EXPECT_EQ(x.Made(), Listing(src.path));
  }
}

TEST(KzipUnzip, OutputDirectoryText) {
  kpack::ScratchDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path);
  ASSERT_FALSE(kpack::Write(kpack::Archive("", {{"f", Text("x")}}), "a.webp"));
  fs::create_directory("p");
  EXPECT_FALSE(kzip::Unzip("a.webp", "", true));
  EXPECT_EQ(kpack::ReadText("temp570/f"), "x");
  EXPECT_FALSE(kzip::Unzip("a.webp", "p\\q", true));
  EXPECT_EQ(kpack::ReadText("p/q/f"), "x");
  // The parent must exist: the directory is made as one level.
  EXPECT_EQ(kzip::Unzip("a.webp", "no/such", true).message(), Platform(ENOENT));
  fs::current_path(before);
}

TEST(KzipUnzip, OutputIsEmptiedEvenWhenTheArchiveFails) {
  Extraction x;
  kpack::WriteText(x.scratch.path / "junk", std::string(100, 'j'));
  struct Case {
    std::string archive;
    std::string err;
  };
  const std::vector<Case> cases = {{x.scratch / "missing", "NoSuchFile"}, {x.scratch / "junk", "InvalidKSC5"}};
  for (const Case& c : cases) {
    fs::create_directories(x.scratch.path / "out/old");
    kpack::WriteText(x.scratch.path / "out/old/file", "stale");
    EXPECT_EQ(kzip::Unzip(c.archive, x.out, true).message(), c.err);
    EXPECT_TRUE(fs::is_empty(x.out)) << c.err;
  }
}

TEST(KzipUnzip, TestsComeInOrderBeforeAnythingIsMade) {
  auto archive = [](std::string subtype, bool good_crc, bool odd) {
    Container c = kpack::Archive("d", {{"d/f", Text("data")}});
    c.subtype = kio::ToBytes(subtype);
    if (!good_crc) c.reserved[0] ^= 1;
    if (!odd) c.chunks.push_back(Text("name without contents"));
    return c;
  };
  struct Case {
    Container c;
    bool check;
    std::string err;
  };
  const std::vector<Case> cases = {
      {archive("KZIP", false, false), true, "InvalidKZIP"},
      {archive("kzi", true, true), true, "InvalidKZIP"},
      {archive("kzip", false, false), true, "InvalidCRC"},
      {archive("kzip", true, false), true, "InvalidChunk"},
      {archive("kzip", true, true), true, ""},
      // Unchecked, nothing of it is looked at; the name without contents is
      // left out.
      {archive("KZIP", false, false), false, ""},
  };
  for (const Case& c : cases) {
    Extraction x;
    EXPECT_EQ(x.Run(c.c, c.check).message(), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(x.Made(), (std::map<std::string, std::string>{{"d", "<dir>"}, {"d/f", "data"}}));
    } else {
      EXPECT_TRUE(x.Made().empty()) << c.err;
    }
  }
}

TEST(KzipUnzip, DirectoryListsAndNames) {
  using Tree = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::string dirlist;
    std::vector<kpack::Entry> files;
    std::string err;
    Tree made;
  };
  const std::vector<Case> cases = {
      {"parents first", "a\na/b", {{"a/b/f", Text("1")}}, "", {{"a", "<dir>"}, {"a/b", "<dir>"}, {"a/b/f", "1"}}},
      {"child before parent", "a/b\na", {}, Platform(ENOENT), {}},
      {"final line feed names the top", "a\n", {}, Platform(EEXIST), {{"a", "<dir>"}}},
      {"directory twice", "a\na", {}, Platform(EEXIST), {{"a", "<dir>"}}},
      {"no directories", "", {{"f", Text("")}, {"g", Text("2")}}, "", {{"f", ""}, {"g", "2"}}},
      {"carriage return kept", "d\r", {{"d\r/f\r", Text("3")}}, "", {{"d\r", "<dir>"}, {"d\r/f\r", "3"}}},
      {"empty file name names the top", "", {{"", Text("x")}}, Platform(EEXIST), {}},
      {"file named twice", "", {{"f", Text("1")}, {"f", Text("2")}}, Platform(EEXIST), {{"f", "1"}}},
      {"file in a missing directory", "", {{"no/f", Text("x")}}, Platform(ENOENT), {}},
      {"leading slash stays inside", "/d", {{"/d//f", Text("4")}}, "", {{"d", "<dir>"}, {"d/f", "4"}}},
      {"dot dot back to the top stays inside", "a\na/../b", {{"a/./../f", Text("5")}}, "",
       {{"a", "<dir>"}, {"b", "<dir>"}, {"f", "5"}}},
  };
  for (const Case& c : cases) {
    Extraction x;
    EXPECT_EQ(x.Run(kpack::Archive(c.dirlist, c.files)).message(), c.err) << c.name;
    EXPECT_EQ(x.Made(), c.made) << c.name;
  }
}

TEST(KzipUnzip, NamesLeadingOutsideAreRefusedBeforeTheyAreMade) {
  const std::string nul("a\0b", 3);
  struct Case {
    std::string dirlist;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"ok\n..", ""}, {"ok\n../x", ""}, {"ok\na/../../x", ""}, {"ok\n" + nul, ""}, {"ok\n/../x", ""},
      {"ok", ".."},   {"ok", "../x"},   {"ok", "ok/../../x"},   {"ok", nul},         {"ok", "/../x"},
  };
  for (const Case& c : cases) {
    Extraction x;
    std::vector<kpack::Entry> files;
    if (!c.file.empty() || c.dirlist == "ok") files.push_back({c.file, Text("escaped")});
    EXPECT_EQ(x.Run(kpack::Archive(c.dirlist, files)).message(), "InvalidName") << c.dirlist << " " << c.file;
    // What came before the refused name is made; nothing lies outside.
    EXPECT_EQ(x.Made(), (std::map<std::string, std::string>{{"ok", "<dir>"}}));
    EXPECT_FALSE(fs::exists(x.scratch.path / "x"));
    EXPECT_FALSE(fs::exists(x.scratch.path / "a"));
  }
}

TEST(KzipUnzip, CopiesWholeBlocksAndTheRest) {
  kpack::ScratchDir src;
  std::string pattern(kBlock + 1, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 31 + i / 4096);
  kpack::WriteText(src.path / "exact", std::string_view(pattern).substr(0, kBlock));
  kpack::WriteText(src.path / "one more", pattern);
  kpack::WriteText(src.path / "one less", std::string_view(pattern).substr(0, kBlock - 1));
  kpack::WriteText(src.path / "empty", "");
  Extraction x;
  ASSERT_FALSE(kpack::Zip(src.path.string(), x.archive));
  ASSERT_FALSE(kzip::Unzip(x.archive, x.out, true));
  EXPECT_TRUE(x.Made() == Listing(src.path));

  // An archive to throw away gives up what has been read of it as the
  // extraction goes on, never what is still to be read: the same tree comes
  // out, and afterwards the whole archive is punched out.
  const fs::path out = x.scratch / "discarded";
  fs::create_directory(out);
  {
    kio::File archive(::open(x.archive.c_str(), O_RDWR | O_CLOEXEC));
    auto [dir, err] = kio::Open(out.string(), "r");
    ASSERT_FALSE(err);
    ASSERT_FALSE(kzip::Unzip(archive, dir, true, nullptr, true));
  }
  EXPECT_TRUE(Listing(out) == Listing(src.path));
  const std::string punched = kpack::ReadText(x.archive);
  EXPECT_EQ(punched.find_first_not_of('\0'), std::string::npos);
}

TEST(KzipUnzip, ContainerInsideAFile) {
  // An archive of small files and of one past the read-ahead block, lying
  // between other bytes of a file, is read where it lies; one of its chunks
  // running past the range is refused although the file goes on.
  kpack::ScratchDir src;
  kpack::WriteText(src.path / "small", "tiny");
  kpack::WriteText(src.path / "large", std::string(300 << 10, 'L'));
  Extraction x;
  ASSERT_FALSE(kpack::Zip(src.path.string(), x.archive));
  const std::string archive = kpack::ReadText(x.archive);
  const std::string before(1000, 'b'), after(4096, 'a');
  const fs::path outer = x.scratch / "outer";
  kpack::WriteText(outer, before + archive + after);
  kio::File file(::open(outer.c_str(), O_RDONLY | O_CLOEXEC));
  const auto start = static_cast<std::int64_t>(before.size()), size = static_cast<std::int64_t>(archive.size());
  struct Case {
    std::int64_t size;
    std::string err;
  } cases[] = {{size, ""}, {size - 1, "InvalidChunk"}};
  for (const auto& c : cases) {
    const fs::path out = x.scratch / ("out" + std::to_string(c.size));
    fs::create_directory(out);
    auto [dir, err] = kio::Open(out.string(), "r");
    ASSERT_FALSE(err);
    EXPECT_EQ(kzip::Unzip(file, start, c.size, dir, true).message(), c.err);
    if (c.err.empty()) {
      EXPECT_TRUE(Listing(out) == Listing(src.path));
    }
  }
}

TEST(KzipUnzip, LargeContentsHashedBeforehandAreToldAlike) {
  // The record of an extraction is the same whether the large contents were
  // hashed in a pass over the archive before it or as they are copied; a
  // content of which the pass missed bytes gets no digest from it, and is
  // hashed as it is copied.
  kpack::ScratchDir src;
  std::string pattern(700 << 10, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 + i / 999);
  fs::create_directories(src.path / "app/sub");
  kpack::WriteText(src.path / "app/small", "tiny");
  const std::string first_contents(300 << 10, 'F');
  kpack::WriteText(src.path / "app/sub/first", first_contents);
  kpack::WriteText(src.path / "app/second", pattern);
  // One at least a copy step long, which an archive of ours alone may have
  // hashed beside its copy.
  std::string huge(kBlock + 3, 'H');
  for (std::size_t i = 0; i < huge.size(); i += 4096) huge[i] = static_cast<char>(i / 4096);
  kpack::WriteText(src.path / "app/sub/huge", huge);
  Extraction x;
  ASSERT_FALSE(kpack::Zip(src.path.string(), x.archive));
  // Where it lies in a file, so that offsets in the file and in the archive differ.
  const std::string archive = kpack::ReadText(x.archive), before(1000, 'b');
  const fs::path outer = x.scratch / "outer";
  kpack::WriteText(outer, before + archive);
  kio::File file(::open(outer.c_str(), O_RDONLY | O_CLOEXEC));
  const auto start = static_cast<std::int64_t>(before.size()), size = static_cast<std::int64_t>(archive.size());

  const auto extract = [&](const std::string& name, const kzip::Prehash* hashed) {
    std::vector<kzip::Made> made;
    const fs::path out = x.scratch / name;
    fs::create_directory(out);
    auto [dir, err] = kio::Open(out.string(), "r");
    EXPECT_FALSE(err);
    EXPECT_FALSE(kzip::Unzip(file, start, size, dir, true, nullptr, [&](const kzip::Made& m) { made.push_back(m); },
                             hashed));
    EXPECT_TRUE(Listing(out) == Listing(src.path)) << name;
    return made;
  };
  const std::vector<kzip::Made> plain = extract("plain", nullptr);
  const auto digest_of = [&](std::string_view path) {
    for (const kzip::Made& m : plain) {
      if (m.path == path) return m.sha256;
    }
    return std::array<std::uint8_t, 32>{};
  };
  // The copy's own hash is the SHA-256 of the contents.
  ksign::Sha256 sha;
  sha.Update(kio::AsBytes(pattern));
  const kio::Bytes second = sha.Finish();
  EXPECT_TRUE(std::equal(second.begin(), second.end(), digest_of("app/second").begin()));

  const auto at = [&](std::string_view contents) {
    return start + static_cast<std::int64_t>(archive.find(contents));
  };
  const std::int64_t first_at = at(first_contents), second_at = at(pattern);
  struct Case {
    std::string name;
    std::int64_t from, block, skip;  // fed from `from` in blocks, but for the one at `skip`
    bool first, second;               // which get a digest from the pass
    bool alone = false;
  } cases[] = {
      {"whole, in blocks of 1 MiB", start, 1 << 20, -1, true, true},
      {"whole, in blocks of an odd size", start, 4099, -1, true, true},
      {"a block in the second left out", start, 4099, second_at + 5000, true, false},
      {"from inside the one that lies first on", std::min(first_at, second_at) + 1, 65536, -1, first_at > second_at,
       second_at > first_at},
      {"nothing fed, the archive ours alone", start + size, 1, -1, false, false, true},
  };
  for (const Case& c : cases) {
    kzip::Prehash hashed;
    hashed.Index(file, start, size);
    if (c.alone) hashed.Alone();
    std::string bytes(static_cast<std::size_t>(c.block), '\0');
    for (std::int64_t pos = c.from; pos < start + size; pos += c.block) {
      const auto n = static_cast<std::size_t>(std::min(c.block, start + size - pos));
      ASSERT_EQ(::pread(file.fd(), bytes.data(), n, pos), static_cast<ssize_t>(n));
      if (c.skip >= pos && c.skip < pos + c.block) continue;
      hashed.Feed(pos, kio::AsBytes(std::string_view(bytes).substr(0, n)));
    }
    const auto* first = hashed.Find(first_at, 300 << 10);
    const auto* found = hashed.Find(second_at, static_cast<std::int64_t>(pattern.size()));
    EXPECT_EQ(first != nullptr, c.first) << c.name;
    EXPECT_EQ(found != nullptr, c.second) << c.name;
    if (found != nullptr) {
      EXPECT_EQ(*found, digest_of("app/second")) << c.name;
    }
    const std::vector<kzip::Made> told = extract(c.name, &hashed);
    ASSERT_EQ(told.size(), plain.size()) << c.name;
    for (std::size_t i = 0; i < told.size(); ++i) {
      EXPECT_EQ(told[i].path, plain[i].path) << c.name;
      EXPECT_EQ(told[i].mode, plain[i].mode) << c.name;
      EXPECT_EQ(told[i].size, plain[i].size) << c.name;
      EXPECT_EQ(told[i].sha256, plain[i].sha256) << c.name << " " << told[i].path;
    }
  }
}

TEST(KzipUnzip, TruncatedArchiveMakesNothing) {
  struct Case {
    std::string name;
    Container c;
  };
  auto cut = [](Container c, std::size_t chunk, std::uint64_t declared) {
    c.chunks[chunk].declared = declared;
    return c;
  };
  const Container good = kpack::Archive("d", {{"d/f", Text("0123456789")}});
  const std::vector<Case> cases = {
      {"contents past the end", cut(good, 2, 11)},
      {"contents far past the end", cut(good, 2, std::uint64_t{1} << 62)},
      {"directory list past the end", cut(kpack::Archive("d", {}), 0, 2)},
  };
  for (const Case& c : cases) {
    for (bool check : {true, false}) {
      Extraction x;
      EXPECT_EQ(x.Run(c.c, check).message(), "InvalidChunk") << c.name;
      EXPECT_TRUE(x.Made().empty()) << c.name;
    }
  }
}

TEST(KzipUnzip, ContainerErrors) {
  Extraction x;
  Container none = kpack::Archive("", {});
  none.chunks.clear();
  EXPECT_EQ(x.Run(none).message(), "NoChunk");
  Container huge = kpack::Archive("", {{"f", Text("x")}});
  huge.chunks[2].declared = std::uint64_t{1} << 63;
  EXPECT_EQ(x.Run(huge, false).message(), "InvalidChunk");

  // One chunk more than an index holds (empty files with empty names after
  // a sound one): refused before anything is made, checked or not.
  Container crowded = kpack::Archive("d", {{"d/f", Text("x")}});
  crowded.tail = kio::Bytes(static_cast<std::size_t>(8 * (ksc::kMaxChunks + 1 - 3)), 0);
  for (bool check : {true, false}) {
    Extraction y;
    EXPECT_EQ(y.Run(crowded, check).message(), "InvalidChunk") << check;
    EXPECT_TRUE(y.Made().empty()) << check;
  }
}

TEST(KzipUnzip, HostileShapesFailCleanly) {
  // Nesting 1,000 levels deep is extracted; deeper than a path can hold fails
  // with the platform's error. A name of 1 MiB is refused unread.
  std::string path = "d";
  std::string too_deep = "d";
  std::string thousand;
  for (int i = 1; i < 2100; ++i) {
    if (i == 1000) thousand = too_deep;
    path.append("/d");
    too_deep.append("\n").append(path);
  }
  // 100,000 entries: the list is split whole and the repeated name fails.
  std::string wide = "a";
  for (int i = 1; i < 100000; ++i) wide.append("\na");
  struct Case {
    std::string name;
    Container c;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"name of 1 MiB", kpack::Archive("", {{std::string(1 << 20, 'n'), Text("x")}}), Platform(ENAMETOOLONG)},
      {"nested 1,000 deep", kpack::Archive(thousand, {}), ""},
      {"nested past the path limit", kpack::Archive(too_deep, {}), Platform(ENAMETOOLONG)},
      {"100,000 entries", kpack::Archive(wide, {}), Platform(EEXIST)},
  };
  for (const Case& c : cases) {
    Extraction x;
    EXPECT_EQ(x.Run(c.c).message(), c.err) << c.name;
  }
}

TEST(KzipUnzip, FailedWriteIsReported) {
  Extraction x;
  const kio::Error err = [&x] {
    EXPECT_FALSE(kpack::Write(kpack::Archive("", {{"big", Text(std::string(1 << 20, 'b'))}}), x.archive));
    // Files may grow to 64 KiB only: the copy's write fails as on a full disk.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 64 * 1024;
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    kio::Error e = kzip::Unzip(x.archive, x.out, true);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    return e;
  }();
  EXPECT_EQ(err.message(), Platform(EFBIG));
}

}  // namespace
