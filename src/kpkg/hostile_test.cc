// Unpack against damaged and hostile packages: every single-byte change of a
// small package, and packages built to hurt. Each ends in an error or in a
// tree, and nothing is ever written outside the scratch directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "kpack/fixture.h"
#include "kpack/kpack.h"
#include "kpkg/kpkg.h"
#include "ksc/ksc.h"

namespace {

namespace fs = std::filesystem;
using kpack::ReadText;
using kpack::WriteText;
using Tree = std::map<std::string, std::string>;

const std::string kPackage = "pkg_x.webp";

// Every entry under `dir` by relative path: file contents, or "<dir>"; the
// version marker left out.
Tree tree_of(const fs::path& dir) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(entry.path(), dir).string();
    if (rel.ends_with(kpkg::kMarker)) continue;
    tree[rel] = entry.is_directory() ? "<dir>" : ReadText(entry.path());
  }
  return tree;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The working directory is `outer`/work, so that a name escaping the
// extraction directory by one level more than the working directory would
// still land where it is seen.
class Hostile : public testing::Test {
 protected:
  void SetUp() override {
    work_ = outer_.path / "work";
    fs::create_directory(work_);
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  // Writes the package bytes into the working directory and unpacks them.
  std::pair<std::string, kio::Error> unpack(std::string_view bytes) {
    WriteText(work_ / kPackage, bytes);
    kpkg::toolbox pkg;
    pkg.Osnum = 2;
    return pkg.Unpack((work_ / kPackage).string(), scratch_);
  }

  // The working directory holds the package and the scratch directory only,
  // and the folder around it the working directory only.
  bool contained() const {
    return names_in(work_) == std::set<std::string>{kPackage, scratch_.name} &&
           names_in(outer_.path) == std::set<std::string>{"work"};
  }

  std::string scratch_tree() const { return (work_ / scratch_.name / "temp/").string(); }

  kpack::ScratchDir outer_;
  kpack::ScratchDir src_;
  fs::path work_;
  fs::path old_cwd_;
  kpkg::Scratch scratch_;
};

// `kpack pkg` into a file of the source folder; the package's bytes.
std::string kpack_pkg(const kpack::ScratchDir& dir, const std::vector<std::string>& args) {
  std::string out = dir / "made.webp";
  std::string command = std::string(KPACK_BINARY) + " pkg '" + out + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return ReadText(out);
}

// The container layout of the package bytes.
ksc::toolbox layout_of(std::string_view bytes, const kpack::ScratchDir& dir) {
  WriteText(dir.path / "layout.webp", bytes);
  auto box = ksc::Initksc();
  box.Path = dir / "layout.webp";
  box.Indexing = true;
  EXPECT_FALSE(box.Readf());
  EXPECT_GE(box.Chunkpos.size(), 3u);
  return box;
}

TEST_F(Hostile, EverySingleByteChange) {
  fs::path tree = src_.path / "tree";
  fs::create_directories(tree / "app/lib");
  fs::create_directories(tree / "app/empty");
  WriteText(tree / "app/readme.txt", "read me\n");
  WriteText(tree / "app/lib/data.bin", std::string("data\0\1", 6));
  const std::string key = src_ / "k.key";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + key +
                         "' 2>/dev/null")
                            .c_str()),
            0);
  const Tree original = tree_of(tree);
  const std::vector<std::string> common = {"--name", "app", "--version", "1.5", "2=" + tree.string()};
  std::vector<std::string> signed_args = {"--key", key, "--salt", "20"};
  signed_args.insert(signed_args.end(), common.begin(), common.end());

  struct Case {
    const char* what;
    std::string package;
  } cases[] = {
      {"signed", kpack_pkg(src_, signed_args)},
      {"unsigned", kpack_pkg(src_, common)},
  };
  for (const auto& c : cases) {
    // Only the signature covers the payload: in an unsigned package its size
    // field and data may change the tree, but never where it is written.
    std::size_t free_from = c.package.size(), free_to = c.package.size();
    if (c.what == std::string("unsigned")) {
      const auto box = layout_of(c.package, src_);
      free_from = static_cast<std::size_t>(box.Chunkpos[2]);
      free_to = free_from + 8 + static_cast<std::size_t>(box.Chunksize[2]);
    }

    auto [top, err] = unpack(c.package);
    ASSERT_FALSE(err) << c.what << ": " << err.message();
    ASSERT_EQ(top, scratch_tree() + "app/");
    ASSERT_EQ(tree_of(scratch_tree()), original);

    std::map<std::string, int> outcomes;
    for (std::size_t at = 0; at < c.package.size(); ++at) {
      // XOR 0xFF at even offsets and +1 at odd ones, so that every field
      // meets both far changes and off-by-one ones.
      std::string bytes = c.package;
      bytes[at] = static_cast<char>(at % 2 == 0 ? bytes[at] ^ 0xFF : bytes[at] + 1);
      auto [got, got_err] = unpack(bytes);
      const std::string where = std::string(c.what) + ", offset " + std::to_string(at);
      ASSERT_TRUE(contained()) << where;
      if (got_err) {
        ++outcomes[got_err.message()];
        ASSERT_EQ(got, "") << where;
        continue;
      }
      ++outcomes["extracted"];
      ASSERT_TRUE(got.starts_with(scratch_tree())) << where << ": " << got;
      if (at >= free_from && at < free_to) continue;
      ASSERT_EQ(got, scratch_tree() + "app/") << where;
      ASSERT_EQ(tree_of(scratch_tree()), original) << where;
    }
    // Changes in the cover are never noticed; most others are.
    EXPECT_GT(outcomes["extracted"], 0) << c.what;
    EXPECT_GT(outcomes["invalid package"], 0) << c.what;
  }
}

// The bytes of an unsigned package whose one payload, for every system, is
// the archive.
std::string package_around(const kpack::Container& archive, const kpack::ScratchDir& dir) {
  const std::string archive_path = dir / "payload.kzip";
  EXPECT_FALSE(kpack::Write(archive, archive_path));
  const std::string info = "pkg0 = 0\n";
  kpack::Container c;
  c.subtype = kio::ToBytes("KPKG");
  c.reserved = ksc::Crc32hash(kio::AsBytes(info));
  c.reserved.resize(8, 0);  // empty chunk 1: CRC-32 of nothing is 0
  c.chunks = {kpack::Text(info), kpack::Text(""), kpack::Chunk{{}, archive_path, {}}};
  EXPECT_FALSE(kpack::Write(c, dir / "package.webp"));
  return ReadText(dir / "package.webp");
}

TEST_F(Hostile, HostilePackagesFailCleanlyOrUnpack) {
  const std::string nul("a\0b", 3);
  // Directory lists nesting 1,000 levels ("d/d/...", 2,000 bytes: a path
  // that fits) and 2,100 levels (longer than any path).
  std::string path = "d", thousand, too_deep = "d";
  for (int i = 1; i < 2100; ++i) {
    if (i == 1000) thousand = too_deep;
    path.append("/d");
    too_deep.append("\n").append(path);
  }

  const kpack::Container plain = kpack::Archive("app", {{"app/f", kpack::Text("x")}});
  kpack::Container million = plain;  // an archive of 10^6 chunks: an even count
  million.tail = kio::Bytes(8 * (1000000 - 3), 0);
  kpack::Container huge_contents = plain;
  huge_contents.chunks[2].declared = std::uint64_t{1} << 62;

  const std::string ok_package = package_around(plain, src_);
  const std::string invalid = "invalid package";
  const std::string too_long = std::strerror(ENAMETOOLONG);

  struct Case {
    std::string what;
    std::string package;
    std::string expect;  // the error, or "" and the top entry and tree below
    std::string top = "";
    Tree tree = {};
  };
  auto around = [this](std::string_view dirlist, std::vector<kpack::Entry> files) {
    return package_around(kpack::Archive(dirlist, std::move(files)), src_);
  };
  std::vector<Case> cases = {
      {"file name app/../../../x", around("app", {{"app/../../../x", kpack::Text("o")}}), "InvalidName"},
      {"directory ../../../x", around("app\n../../../x", {}), "InvalidName"},
      {"file name with NUL", around("", {{nul, kpack::Text("n")}}), "InvalidName"},
      {"directory with NUL", around(nul, {}), "InvalidName"},
      {"absolute names stay inside", around("/etc", {{"/etc/passwd", kpack::Text("p")}}), "", "etc/",
       {{"etc", "<dir>"}, {"etc/passwd", "p"}}},
      {"name of 1 MiB", around("", {{std::string(1 << 20, 'n'), kpack::Text("x")}}), too_long},
      {"nested 1,000 deep", around(thousand, {}), "", "d/"},
      {"nested past the path limit", around(too_deep, {}), too_long},
      {"archive of 10^6 chunks", package_around(million, src_), "InvalidChunk"},
      {"archive contents of 2^62 bytes", package_around(huge_contents, src_), "InvalidChunk"},
  };
  // The package's own chunks declared 2^62 and 2^64 - 1 bytes long (the
  // latter is the end marker: the chunk is missing).
  const auto layout = layout_of(ok_package, src_);
  for (std::size_t chunk : {0, 1, 2}) {
    for (std::uint64_t size : {std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
      std::string bytes = ok_package;
      bytes.replace(static_cast<std::size_t>(layout.Chunkpos[chunk]), 8, kio::AsText(ksc::Encode(size, 8)));
      const std::string what = size == ~std::uint64_t{0} ? "2^64-1" : "2^62";
      cases.push_back({"chunk " + std::to_string(chunk) + " of " + what + " bytes", bytes, invalid});
    }
  }
  {
    std::string bytes = ok_package;  // 10^6 chunks: the payload, then empty ones
    bytes.append(8 * (1000000 - 3), '\0');
    cases.push_back({"package of 10^6 chunks", bytes, "", "app/", {{"app", "<dir>"}, {"app/f", "x"}}});
  }

  for (const Case& c : cases) {
    auto [top, err] = unpack(c.package);
    EXPECT_EQ(err.message(), c.expect) << c.what;
    EXPECT_TRUE(contained()) << c.what;
    if (!c.expect.empty()) continue;
    EXPECT_EQ(top, scratch_tree() + c.top) << c.what;
    if (!c.tree.empty()) {
      EXPECT_EQ(tree_of(scratch_tree()), c.tree) << c.what;
    }
    EXPECT_TRUE(fs::exists(top + std::string(kpkg::kMarker))) << c.what;
  }
}

// A crafted file as a list of pieces: bytes, or a run of zeros that is left
// as a hole, so that inputs of gigabytes cost no disk and no time to make.
struct Piece {
  std::string bytes;
  std::int64_t zeros = 0;
};
using Pieces = std::vector<Piece>;

std::int64_t size_of(const Pieces& pieces) {
  std::int64_t size = 0;
  for (const Piece& p : pieces) size += p.zeros + static_cast<std::int64_t>(p.bytes.size());
  return size;
}

std::string crc_of(const Pieces& pieces) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  const std::string zeros(1 << 20, '\0');
  for (const Piece& p : pieces) {
    crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(p.bytes.data()), p.bytes.size());
    for (std::int64_t left = p.zeros; left > 0; left -= static_cast<std::int64_t>(zeros.size())) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(zeros.size())));
      crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(zeros.data()), n);
    }
  }
  return kio::AsText(ksc::Encode(crc, 4));
}

// A container without a cover: the header, then each chunk's size and data.
Pieces container(const std::string& header, const std::vector<Pieces>& chunks) {
  Pieces out{{"KSC5" + header}};
  for (const Pieces& chunk : chunks) {
    out.push_back({kio::AsText(ksc::Encode(static_cast<std::uint64_t>(size_of(chunk)), 8))});
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

Pieces package_of(const Pieces& info, const Pieces& signature, const Pieces& payload) {
  return container("KPKG" + crc_of(info) + crc_of(signature), {info, signature, payload});
}

void write_sparse(const fs::path& path, const Pieces& pieces) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  off_t at = 0;
  for (const Piece& p : pieces) {
    ASSERT_EQ(::pwrite(fd, p.bytes.data(), p.bytes.size(), at), static_cast<ssize_t>(p.bytes.size()));
    at += static_cast<off_t>(p.bytes.size()) + p.zeros;
  }
  ASSERT_EQ(::ftruncate(fd, at), 0);
  ::close(fd);
}

TEST_F(Hostile, HugeInputsAreRefusedBeforeTheyAreHeld) {
  const Pieces info{{"pkg0 = 0\n"}};
  const Pieces unsigned_doc;
  kpack::ScratchDir dir;
  ASSERT_FALSE(kpack::Write(kpack::Archive("app", {{"app/f", kpack::Text("x")}}), dir / "a.kzip"));
  const Pieces payload{{ReadText(dir / "a.kzip")}};
  const Pieces sound = package_of(info, unsigned_doc, payload);
  auto behind = [](std::int64_t cover, Pieces pieces) {
    pieces.insert(pieces.begin(), Piece{"", cover});
    return pieces;
  };
  const std::int64_t over = ksc::kMaxHeld + 1;
  // Empty chunks behind the sound ones: a run of zeros is a list of them.
  auto empty_chunks = [](Pieces pieces, std::int64_t count) {
    pieces.push_back({"", 8 * count});
    return pieces;
  };
  const std::int64_t most = ksc::kMaxChunks;
  const Pieces long_list = container("kzip" + crc_of({{"", over}}) + std::string(4, '\0'), {{{"", over}}});

  struct Case {
    std::string what;
    Pieces file;
    std::string expect;  // the error, or "" for the tree of `sound`
  } cases[] = {
      {"3 GiB without the magic", {{"", std::int64_t{3} << 30}}, "invalid package"},
      {"a cover of 16 MiB", behind(ksc::kMaxCover, sound), ""},
      {"a cover of 16 MiB and one block", behind(ksc::kMaxCover + 512, sound), "invalid package"},
      {"an info document over 64 MiB", package_of({{"", over}}, unsigned_doc, payload), "invalid package"},
      {"a signature document over 64 MiB", package_of(info, {{"", over}}, payload), "invalid package"},
      {"a directory list over 64 MiB", package_of(info, unsigned_doc, long_list), "InvalidChunk"},
      {"a package of as many chunks as an index holds", empty_chunks(sound, most - 3), ""},
      {"a package of one chunk more", empty_chunks(sound, most - 2), "invalid package"},
      {"a package of 10^8 empty chunks", empty_chunks({{"KSC5KPKG" + std::string(8, '\0')}}, 100000000),
       "invalid package"},
      {"a payload of one chunk more than an index holds",
       package_of(info, unsigned_doc, empty_chunks(payload, most + 1 - 3)), "InvalidChunk"},
  };
  for (const Case& c : cases) {
    write_sparse(work_ / kPackage, c.file);
    kpkg::toolbox pkg;
    pkg.Osnum = 2;
    auto [top, err] = pkg.Unpack((work_ / kPackage).string(), scratch_);
    EXPECT_EQ(err.message(), c.expect) << c.what;
    if (c.expect.empty()) {
      EXPECT_EQ(tree_of(scratch_tree()), (Tree{{"app", "<dir>"}, {"app/f", "x"}})) << c.what;
    }
  }
}

}  // namespace
