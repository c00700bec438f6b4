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

// Runs kpack with the arguments, standard error to `err`; the exit status.
int Kpack(const std::string& args, const std::string& err) {
  return WEXITSTATUS(std::system((std::string(KPACK_BINARY) + " " + args + " 2>'" + err + "'").c_str()));
}

TEST(KpackProgram, KeyidNamesTheKeyAsDevPrintsIt) {
  kpack::ScratchDir dir;
  const std::string key = dir / "key.pem", pub = dir / "key.pub", err = dir / "stderr";
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + key +
                         "' 2>/dev/null && openssl pkey -in '" + key + "' -pubout -out '" + pub + "'")
                            .c_str()),
            0);
  const std::string expected =
      kpack::ShellOutput("openssl pkey -pubin -in '" + pub + "' -outform DER | openssl dgst -sha256 -r").substr(0, 64) +
      "\n";
  EXPECT_EQ(kpack::ShellOutput(std::string(KPACK_BINARY) + " keyid '" + key + "'"), expected);
  EXPECT_EQ(kpack::ShellOutput(std::string(KPACK_BINARY) + " keyid '" + pub + "'"), expected);

  kpack::WriteText(dir.path / "junk", "no key here");
  EXPECT_EQ(Kpack("keyid '" + (dir / "junk") + "'", err), 1);
  EXPECT_NE(kpack::ReadText(err).find("kpack keyid: no key in "), std::string::npos);
  EXPECT_EQ(Kpack("keyid '" + (dir / "missing") + "'", err), 1);
  EXPECT_EQ(Kpack("keyid", err), 2);
  EXPECT_EQ(Kpack("keyid a b", err), 2);
}

TEST(KpackProgram, CatalogueCutsPackagesIntoPieces) {
  kpack::ScratchDir dir;
  fs::create_directories(dir.path / "tree/app");
  kpack::WriteText(dir.path / "tree/app/data", std::string(5000, 'd'));
  const std::string package = dir / "app.webp", err = dir / "stderr";
  ASSERT_EQ(Kpack("pkg '" + package + "' --name app 0='" + (dir / "tree") + "'", err), 0);
  const std::string bytes = kpack::ReadText(package);
  // The default size, a size that divides the file exactly, and a small one.
  for (const std::size_t piece : {std::size_t{8} << 20, bytes.size() / 2, std::size_t{1000}}) {
    const fs::path out = dir.path / ("out" + std::to_string(piece));
    const std::string size = piece == std::size_t{8} << 20 ? "" : " --piece-size " + std::to_string(piece);
    ASSERT_EQ(Kpack("catalogue '" + out.string() + "'" + size + " common='" + package + "'", err), 0)
        << kpack::ReadText(err);
    const std::size_t count = (bytes.size() + piece - 1) / piece;
    std::string joined;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string part = kpack::ReadText(out / ("app." + std::to_string(i)));
      EXPECT_EQ(part.size(), std::min(piece, bytes.size() - i * piece)) << piece;
      joined += part;
    }
    EXPECT_EQ(joined, bytes) << piece;
    EXPECT_FALSE(fs::exists(out / ("app." + std::to_string(count)))) << piece;
    EXPECT_NE(kpack::ReadText(out / "list.html").find("0.num = " + std::to_string(count) + "\n"), std::string::npos);
  }
}

TEST(KpackProgram, CatalogueErrors) {
  kpack::ScratchDir dir;
  fs::create_directories(dir.path / "tree/app");
  kpack::WriteText(dir.path / "tree/app/f", "f");
  const std::string err = dir / "stderr";
  auto pkg = [&](const std::string& file, const std::string& info) {
    kpack::WriteText(dir.path / "info", info);
    ASSERT_EQ(Kpack("pkg '" + (dir / file) + "' --info '" + (dir / "info") + "' 0='" + (dir / "tree") + "'", err), 0);
  };
  pkg("app.webp", "name = \"app\"\n");
  pkg("again.webp", "name = \"app\"\n");
  pkg("slash.webp", "name = \"a/b\"\n");
  pkg("unnamed.webp", "text = \"no name\"\n");
  pkg("c1.webp", "name = \"c1\"\ntext = \"\xc2\x85\"\n");
  pkg("nul.webp", std::string("name = \"nul\"\nrelease = \"a\0b\"\n", 28));
  std::string broken = kpack::ReadText(dir.path / "app.webp");
  broken[broken.find("name = ") + 7] = 'X';  // the info document no longer has its CRC
  kpack::WriteText(dir.path / "broken.webp", broken);
  kpack::WriteText(dir.path / "junk.webp", "not a package");
  const std::string out = " '" + (dir / "out") + "' ";
  struct Case {
    std::string args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"catalogue", 2, "no output folder"},
      {"catalogue" + out + "'" + (dir / "app.webp") + "'", 2, "not CATEGORY=PACKAGE"},
      {"catalogue" + out + "other='" + (dir / "app.webp") + "'", 2, "not CATEGORY=PACKAGE"},
      {"catalogue" + out + "--piece-size 0 common='" + (dir / "app.webp") + "'", 2, "not a piece size : 0"},
      {"catalogue" + out + "--piece-size", 2, "no value for --piece-size"},
      {"catalogue" + out + "common='" + (dir / "missing.webp") + "'", 1, "missing.webp : "},
      {"catalogue" + out + "common='" + (dir / "junk.webp") + "'", 1, "junk.webp : not a package"},
      {"catalogue" + out + "common='" + (dir / "broken.webp") + "'", 1, "broken.webp : not a package"},
      {"catalogue" + out + "common='" + (dir / "app.webp") + "' extension='" + (dir / "again.webp") + "'", 1,
       "again.webp : a second package named app"},
      {"catalogue" + out + "common='" + (dir / "slash.webp") + "'", 1, "without \"/\""},
      {"catalogue" + out + "common='" + (dir / "unnamed.webp") + "'", 1, "without \"/\""},
      {"catalogue" + out + "common='" + (dir / "c1.webp") + "'", 1, "its text holds U+0085"},
      {"catalogue" + out + "common='" + (dir / "nul.webp") + "'", 1, "its release holds U+0000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Kpack(c.args, err), c.status) << c.args;
    EXPECT_NE(kpack::ReadText(err).find(c.says), std::string::npos) << c.args << "\n" << kpack::ReadText(err);
    EXPECT_FALSE(fs::exists(dir.path / "out" / "list.html")) << c.args;
  }
}

// `dev unpack` puts in place the first entry by name of a payload's tree:
// kpack pkg takes a tree only when that entry is a folder.
TEST(KpackProgram, PkgWantsAFolderAtTheTop) {
  kpack::ScratchDir dir;
  const std::string err = dir / "stderr";
  struct Case {
    std::string what;
    std::vector<std::string> dirs, files;
    int status;
  };
  const std::vector<Case> cases = {
      {"one folder", {"app"}, {"app/f"}, 0},
      {"a file after the folder", {"app"}, {"app/f", "b.txt"}, 0},
      {"a file first", {"z"}, {"a.bin", "z/f"}, 1},
      {"only a file", {}, {"app"}, 1},
      {"upper case sorts first", {"app"}, {"app/f", "README"}, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const fs::path tree = dir.path / ("tree" + std::to_string(i));
    fs::create_directories(tree);
    for (const auto& d : c.dirs) fs::create_directories(tree / d);
    for (const auto& f : c.files) kpack::WriteText(tree / f, f);
    const fs::path out = dir.path / ("p" + std::to_string(i) + ".webp");
    EXPECT_EQ(Kpack("pkg '" + out.string() + "' --name app 0='" + tree.string() + "'", err), c.status) << c.what;
    EXPECT_EQ(fs::exists(out), c.status == 0) << c.what;
    if (c.status != 0) {
      EXPECT_NE(kpack::ReadText(err).find("kpack pkg: top entry is not a folder : "), std::string::npos)
          << c.what << kpack::ReadText(err);
      EXPECT_FALSE(fs::exists(out.string() + ".payload0")) << c.what;
    }
  }
  // An archive file is stored as it is: its author answers for it.
  fs::create_directories(dir.path / "flat");
  kpack::WriteText(dir.path / "flat/a.bin", "a");
  ASSERT_EQ(Kpack("zip '" + (dir / "flat") + "' '" + (dir / "flat.kzip") + "'", err), 0);
  EXPECT_EQ(Kpack("pkg '" + (dir / "flat.webp") + "' 0='" + (dir / "flat.kzip") + "'", err), 0);
}

}  // namespace
