#include "kpack/kpack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kpack/fixture.h"
#include "kzip/kzip.h"

namespace {

namespace fs = std::filesystem;
using kpack::Chunk;
using kpack::Container;

std::string Le8(std::uint64_t v) { return kio::AsText(ksc::Encode(v, 8)); }

TEST(KpackWrite, PartsAreWrittenAsGiven) {
  kpack::ScratchDir dir;
  kpack::WriteText(dir.path / "contents", "from a file");
  Container c;
  c.cover = kio::ToBytes("odd cover");
  c.magic = kio::ToBytes("KSC5");
  c.subtype = kio::ToBytes("sub");
  c.reserved = kio::ToBytes("r");
  c.chunks = {kpack::Text("abc"), Chunk{{}, dir / "contents", {}}, Chunk{kio::ToBytes("xy"), {}, 1000}, {}};
  c.end_marker = true;
  c.tail = kio::ToBytes("tail");
  ASSERT_FALSE(kpack::Write(c, dir / "out"));
  EXPECT_EQ(kpack::ReadText(dir.path / "out"), "odd coverKSC5subr" + Le8(3) + "abc" + Le8(11) + "from a file" +
                                                    Le8(1000) + "xy" + Le8(0) + std::string(8, '\xff') + "tail");
}

TEST(KpackWrite, Errors) {
  kpack::ScratchDir dir;
  Container missing;
  missing.chunks = {Chunk{{}, dir / "missing", {}}};
  EXPECT_TRUE(kpack::Write(missing, dir / "out"));
  EXPECT_TRUE(kpack::Write(Container(), dir / "no/such/dir/out"));
  EXPECT_TRUE(kpack::Write(Container(), "/dev/full"));
}

TEST(KpackTree, DirectoriesParentsFirstFilesInByteOrder) {
  kpack::ScratchDir src;
  for (const char* d : {"b/y", "a/z/deep", "a/c", "B"}) fs::create_directories(src.path / d);
  for (const char* f : {"b/y/f", "a/z/deep/f", "a/f", "top", "B/f", "a/c/f"}) kpack::WriteText(src.path / f, f);
  auto [archive, err] = kpack::Tree(src.path.string());
  ASSERT_FALSE(err);
  EXPECT_EQ(archive.subtype, kio::ToBytes("kzip"));
  const std::string dirlist = "B\na\nb\na/c\na/z\na/z/deep\nb/y";
  ASSERT_EQ(kio::AsText(archive.chunks[0].data), dirlist);
  kio::Bytes crc = ksc::Crc32hash(kio::AsBytes(dirlist));
  crc.resize(8, 0);
  EXPECT_EQ(archive.reserved, crc);
  std::vector<std::string> names;
  for (std::size_t i = 1; i < archive.chunks.size(); i += 2) {
    names.push_back(kio::AsText(archive.chunks[i].data));
    EXPECT_EQ(archive.chunks[i + 1].path, (src.path / names.back()).string());  // streamed, not held
  }
  EXPECT_EQ(names, (std::vector<std::string>{"top", "B/f", "a/f", "a/c/f", "a/z/deep/f", "b/y/f"}));

  fs::create_symlink("top", src.path / "link");
  EXPECT_EQ(kpack::Tree(src.path.string()).second.message(), "unsupported file : " + (src.path / "link").string());
  EXPECT_TRUE(kpack::Tree((src.path / "missing").string()).second);
}

TEST(KpackProgram, ZipArchivesADirectory) {
  kpack::ScratchDir dir;
  fs::create_directories(dir.path / "src/app/lib");
  kpack::WriteText(dir.path / "src/app/lib/x", "x");
  auto run = [&dir](const std::string& args) {
    return std::system((std::string(KPACK_BINARY) + " " + args + " 2>" + (dir / "stderr")).c_str());
  };
  ASSERT_EQ(run("zip " + (dir / "src") + " " + (dir / "a.webp")), 0);
  ASSERT_FALSE(kzip::Unzip(dir / "a.webp", dir / "out", true));
  EXPECT_EQ(kpack::ReadText(dir.path / "out/app/lib/x"), "x");

  EXPECT_EQ(WEXITSTATUS(run("zip " + (dir / "missing") + " " + (dir / "b.webp"))), 1);
  EXPECT_NE(kpack::ReadText(dir.path / "stderr").find("kpack zip: "), std::string::npos);
  EXPECT_EQ(WEXITSTATUS(run("zip only-one-argument")), 2);
  EXPECT_EQ(WEXITSTATUS(run("")), 2);
  EXPECT_NE(kpack::ReadText(dir.path / "stderr").find("kpack zip SRC_DIR OUT"), std::string::npos);
  EXPECT_EQ(WEXITSTATUS(run("nonsense")), 2);
}

}  // namespace
