#include "kpack/kpack.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <tuple>

#include "kmap/kmap.h"
#include "kpack/fixture.h"
#include "ksign/ksign.h"
#include "kzip/kzip.h"
#include "tests/support/test_server.h"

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

// Beside the pieces, the package's chunk map, which the entry declares by
// size and hash, both covered by the page.
TEST(KpackProgram, CatalogueWritesTheChunkMapBesideThePieces) {
  kpack::ScratchDir dir;
  fs::create_directories(dir.path / "tree/app");
  std::string data;
  for (std::uint32_t x = 1; data.size() < (600 << 10); x = x * 1103515245 + 12345) data += static_cast<char>(x >> 16);
  kpack::WriteText(dir.path / "tree/app/data", data);
  const std::string package = dir / "app.webp", err = dir / "stderr";
  ASSERT_EQ(Kpack("pkg '" + package + "' --name app 0='" + (dir / "tree") + "'", err), 0);
  ASSERT_EQ(Kpack("catalogue '" + (dir / "out") + "' common='" + package + "'", err), 0) << kpack::ReadText(err);

  const std::string file = kpack::ReadText(dir.path / "out/app.map");
  auto [map, map_err] = kmap::Decode(kio::AsBytes(file));
  ASSERT_FALSE(map_err) << map_err.message();
  EXPECT_EQ(map, kmap::Of(kio::AsBytes(kpack::ReadText(package))));
  EXPECT_GT(map.chunks.size(), 2u);
  ksign::Sha256 sha;
  sha.Update(kio::AsBytes(file));
  const std::string page = kpack::ReadText(dir.path / "out/list.html");
  EXPECT_NE(page.find("0.map_size = " + std::to_string(file.size()) + "\n"), std::string::npos) << page;
  EXPECT_NE(page.find("0.map_sha256 = \"" + kio::Bprint(sha.Finish()) + "\"\n"), std::string::npos) << page;
}

// The same tree makes the same package, byte for byte, whatever the times
// and modes of its files and the order they were made in: an unchanged file
// is then the same run of bytes in the next version, and the same chunks.
TEST(KpackProgram, PkgIsTheSameForTheSameTree) {
  kpack::ScratchDir dir;
  const std::string err = dir / "stderr";
  const std::vector<std::string> files = {"app/a", "app/lib/b", "app/lib/c", "app/z"};
  auto make = [&](const std::string& tree, bool reversed, fs::file_time_type when, fs::perms mode) {
    std::vector<std::string> order = files;
    if (reversed) std::reverse(order.begin(), order.end());
    for (const std::string& f : order) {
      fs::create_directories((dir.path / tree / f).parent_path());
      kpack::WriteText(dir.path / tree / f, "contents of " + f);
      fs::last_write_time(dir.path / tree / f, when);
      fs::permissions(dir.path / tree / f, mode);
    }
  };
  const auto now = fs::file_time_type::clock::now();
  make("one", false, now, fs::perms::owner_read | fs::perms::owner_write);
  make("two", true, now - std::chrono::hours(24 * 400), fs::perms::owner_all | fs::perms::group_read);
  for (const char* tree : {"one", "two"}) {
    ASSERT_EQ(Kpack("pkg '" + (dir / tree) + ".webp' --name app --version 1.5 0='" + (dir / tree) + "'", err), 0);
  }
  const std::string one = kpack::ReadText(dir.path / "one.webp");
  EXPECT_EQ(kpack::ReadText(dir.path / "two.webp"), one);
  ASSERT_NE(one.find("contents of app/lib/c"), std::string::npos);

  // Signed, the signature differs (RSA-PSS draws a new salt each time) but
  // keeps its length: every byte after it is the same, at the same place.
  ASSERT_TRUE(kpack::MakeKeyPair(dir / "k"));
  for (const char* tree : {"one", "two"}) {
    ASSERT_EQ(Kpack("pkg '" + (dir / tree) + ".signed' --name app --key '" + (dir / "k.key") + "' 0='" + (dir / tree) +
                        "'",
                    err),
              0);
  }
  const std::string a = kpack::ReadText(dir.path / "one.signed"), b = kpack::ReadText(dir.path / "two.signed");
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  auto le8 = [&a](std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 8; i-- > 0;) v = (v << 8) | static_cast<std::uint8_t>(a[at + i]);
    return static_cast<std::size_t>(v);
  };
  const std::size_t info = a.find("KSC5KPKG") + 16, signature = info + 8 + le8(info);
  const std::size_t payload = signature + 8 + le8(signature);
  ASSERT_NE(a.find("contents of app/lib/c", payload), std::string::npos);
  EXPECT_EQ(a.substr(payload), b.substr(payload));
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
  kpack::WriteText(dir.path / "tree/app/big", std::string(70000, 'b'));
  pkg("big.webp", "name = \"big\"\n");  // in more pieces of one byte than a client takes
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
      {"catalogue" + out + "--piece-size 1 common='" + (dir / "big.webp") + "'", 1,
       "more than the 65536 a client takes; use --piece-size 2 or more"},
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

namespace {

// What a run of kpack left: its exit status and the texts it printed.
struct Ran {
  int status;
  std::string out, err;
};

Ran RunKpack(const kpack::ScratchDir& dir, const std::string& args, const std::string& shell_before = "") {
  const std::string out = dir / "stdout", err = dir / "stderr";
  const int status =
      std::system((shell_before + std::string(KPACK_BINARY) + " " + args + " >'" + out + "' 2>'" + err + "'").c_str());
  return {WEXITSTATUS(status), kpack::ReadText(out), kpack::ReadText(err)};
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(KpackProgram, KeyMakesANewPrivateKeyForItsOwnerAlone) {
  kpack::ScratchDir dir;
  const std::string key = dir / "key.pem";
  // A umask that lets everyone read what is made: the key is still its owner's alone.
  const Ran made = RunKpack(dir, "key '" + key + "'", "umask 000 && ");
  ASSERT_EQ(made.status, 0) << made.err;
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(Has(kpack::ShellOutput("openssl pkey -in '" + key + "' -noout -text"), "(3072 bit"));
  // The name it prints is the one keyid gives, and the one dev prints for the public half.
  EXPECT_EQ(made.out, kpack::ShellOutput(std::string(KPACK_BINARY) + " keyid '" + key + "'"));
  ASSERT_EQ(std::system(("openssl pkey -in '" + key + "' -pubout -out '" + (dir / "key.pub") + "'").c_str()), 0);
  EXPECT_EQ(made.out, kpack::KeySha256Hex(dir / "key.pub") + "\n");

  // A file already there is never written over, nor one through a link.
  const std::string pem = kpack::ReadText(key);
  fs::create_symlink(dir / "elsewhere.pem", dir / "link.pem");
  struct Case {
    std::string args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"key '" + key + "'", 1, "kpack key: " + key + " : already there"},
      {"key '" + (dir / "link.pem") + "'", 1, "kpack key: " + (dir / "link.pem") + " : already there"},
      {"key '" + (dir / "no/such/key.pem") + "'", 1, "kpack key: " + (dir / "no/such/key.pem") + " : "},
      {"key", 2, "usage: kpack key OUT.pem"},
      {"key a b", 2, "usage: kpack key OUT.pem"},
  };
  for (const Case& c : cases) {
    const Ran r = RunKpack(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_TRUE(Has(r.err, c.says)) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
  EXPECT_EQ(kpack::ReadText(key), pem);
  EXPECT_FALSE(fs::exists(dir / "elsewhere.pem"));
}

// Signed catalogues published into folders, by one 2048-bit key made once.
class KpackPublish : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new kpack::ScratchDir;
    ASSERT_TRUE(kpack::MakeKeyPair(*shared_ / "c"));
    ASSERT_TRUE(kpack::MakeKeyPair(*shared_ / "d"));
    fs::create_directories(shared_->path / "tree/app");
    kpack::WriteText(shared_->path / "tree/app/f", "f");
    ASSERT_EQ(RunKpack(*shared_, "pkg '" + (*shared_ / "app.webp") + "' --name app 0='" + (*shared_ / "tree") + "'")
                  .status,
              0);
    // Versions of packages as FILE.webp, each of its own contents.
    for (const auto& [file, name, version] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"app-1", "app", "1.0"}, {"app-2", "app", "2.0"}, {"app-2-other", "app", "2.0"},
             {"app-3", "app", "3.0"}, {"notes", "notes", "0.9"}, {"tools", "tools", "2.5"}}) {
      const fs::path tree = shared_->path / ("tree-" + file);
      fs::create_directories(tree / "app");
      kpack::WriteText(tree / "app/f", file);
      ASSERT_EQ(RunKpack(*shared_, "pkg '" + (*shared_ / (file + ".webp")) + "' --name " + name + " --version " +
                                       version + " 0='" + tree.string() + "'")
                    .status,
                0);
    }
    // A version that clients show as another, made as another writer would.
    const std::string info = "name = \"odd\"\nversion = 1.00001\n";
    kpack::Container odd;
    odd.subtype = kio::ToBytes("KPKG");
    odd.reserved = ksc::Crc32hash(kio::AsBytes(info));
    const kio::Bytes empty_crc = ksc::Crc32hash(kio::Bytes());
    odd.reserved.insert(odd.reserved.end(), empty_crc.begin(), empty_crc.end());
    odd.chunks = {kpack::Text(info), kpack::Text("")};
    ASSERT_FALSE(kpack::Write(odd, *shared_ / "odd.webp"));
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  // `kpack catalogue` of the one package into `folder` of the scratch
  // directory, signed with the key and these options.
  Ran publish(const std::string& folder, const std::string& options) {
    return RunKpack(dir_, "catalogue '" + (dir_ / folder) + "' --key '" + (*shared_ / "c.key") + "' --id test-id " +
                              options + " common='" + (*shared_ / "app.webp") + "'");
  }
  // The serial of the page in `folder`, or -1.
  std::int64_t serial(const std::string& folder) const {
    const std::string page = kpack::ReadText(dir_.path / folder / "list.html");
    const std::size_t at = page.find("serial = ");
    return at == std::string::npos ? -1 : std::stoll(page.substr(at + 9));
  }

  // `kpack catalogue` into `folder` with these arguments, in which KEY(x)
  // stands for the key file of key x and PKG(file) for a package made once.
  Ran catalogue(const std::string& folder, const std::string& args) {
    std::string line = "catalogue '" + (dir_ / folder) + "' ";
    std::size_t from = 0;
    for (std::size_t at; (at = args.find("(", from)) != std::string::npos; from = args.find(')', at) + 1) {
      const std::string name = args.substr(at + 1, args.find(')', at) - at - 1);
      const bool key = args.compare(at - 3, 3, "KEY") == 0;
      line += args.substr(from, at - 3 - from) + "'" + (*shared_ / (name + (key ? ".key" : ".webp"))) + "'";
    }
    return RunKpack(dir_, line + args.substr(from));
  }
  // Every file of `folder` with its contents.
  std::map<std::string, std::string> files(const std::string& folder) const {
    std::map<std::string, std::string> all;
    for (const auto& entry : fs::directory_iterator(dir_.path / folder)) {
      all[entry.path().filename().string()] = kpack::ReadText(entry.path());
    }
    return all;
  }
  static std::string hex(const char* key) { return kpack::KeySha256Hex(*shared_ / (std::string(key) + ".pub")); }

  static inline kpack::ScratchDir* shared_ = nullptr;
  kpack::ScratchDir dir_;
};

// Clients pin the highest serial they saw and refuse a lower one as a
// rollback: a folder's pages only ever grow in serial, and the default
// serial steps past a page that the clock has not passed.
TEST_F(KpackPublish, SerialsOnlyGrowInAFolder) {
  const std::int64_t ahead = std::time(nullptr) + 1'000'000;
  struct Step {
    std::string options;
    int status;
    std::string says;  // on stderr
    std::int64_t serial;  // of the page in the folder afterwards
  };
  const std::vector<Step> steps = {
      {"--serial 100", 0, "", 100},
      {"--serial 100", 1, "serial 100 is not above serial 100 of the page already in " + (dir_ / "site/list.html"),
       100},
      {"--serial 99", 1, "serial 99 is not above serial 100", 100},
      {"--serial 0", 1, "serial 0 is not above serial 100", 100},
      {"--serial 101", 0, "", 101},
      {"--serial " + std::to_string(ahead), 0, "", ahead},
      {"", 0, "", ahead + 1},  // the clock is behind the page's serial
      {"", 0, "", ahead + 2},
  };
  for (const Step& s : steps) {
    const std::string before = kpack::ReadText(dir_.path / "site/list.html");
    const Ran r = publish("site", s.options);
    EXPECT_EQ(r.status, s.status) << s.options << "\n" << r.err;
    if (s.says.empty()) {
      EXPECT_EQ(r.err, "") << s.options;
    } else {
      EXPECT_TRUE(Has(r.err, "kpack catalogue: " + s.says)) << s.options << "\n" << r.err;
      EXPECT_EQ(kpack::ReadText(dir_.path / "site/list.html"), before) << s.options;
    }
    EXPECT_EQ(serial("site"), s.serial) << s.options;
  }
  // In a folder of its own the default serial is the time of signing.
  const std::int64_t start = std::time(nullptr);
  ASSERT_EQ(publish("fresh", "").status, 0);
  EXPECT_GE(serial("fresh"), start);
  EXPECT_LE(serial("fresh"), std::time(nullptr));
}

// A folder is one catalogue: the identity it is given the first time is
// signed into every later page, even when the file that keeps it is lost,
// and another one is refused until the publisher removes both.
TEST_F(KpackPublish, AFolderKeepsItsIdentity) {
  auto sign = [&](const std::string& options) {
    return RunKpack(dir_, "catalogue '" + (dir_ / "site") + "' --key '" + (*shared_ / "c.key") + "' " + options +
                              " common='" + (*shared_ / "app.webp") + "'");
  };
  auto id_of_page = [&] {
    const std::string page = kpack::ReadText(dir_.path / "site/list.html");
    const std::size_t at = page.find("id = &quot;") != std::string::npos ? page.find("id = &quot;") + 11
                                                                        : page.find("id = \"") + 6;
    return page.substr(at, page.find_first_of("&\"", at) - at);
  };
  ASSERT_EQ(sign("").status, 0);
  const std::string id = id_of_page();
  EXPECT_EQ(id.size(), 32u) << id;
  EXPECT_EQ(kpack::ReadText(dir_.path / "site/catalogue.kdb"), "id = \"" + id + "\"\n");
  ASSERT_EQ(sign("").status, 0);
  EXPECT_EQ(id_of_page(), id);
  fs::remove(dir_.path / "site/catalogue.kdb");
  ASSERT_EQ(sign("").status, 0);
  EXPECT_EQ(id_of_page(), id) << "taken from the page when the file is lost";
  for (const bool lost : {false, true}) {
    if (lost) fs::remove(dir_.path / "site/catalogue.kdb");
    const Ran r = sign("--id other");
    EXPECT_EQ(r.status, 1) << lost;
    EXPECT_TRUE(Has(r.err, "not other")) << r.err;
    EXPECT_EQ(id_of_page(), id);
  }
  EXPECT_EQ(sign("--id 'bad id'").status, 2);
  EXPECT_EQ(sign("--expires 3661").status, 2);
}

// What is already in the folder decides only when it is a signed page; one
// that cannot be read is left for the publisher to remove, never guessed at.
TEST_F(KpackPublish, APageAlreadyThereIsReadAsClientsReadIt) {
  const std::string head = "<!DOCTYPE html>\n<html><body>\n<p id=\"common\">\nno packages\n</p>\n";
  struct Case {
    std::string what;
    std::string page;  // list.html before; "" for none
    std::string options;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"no page", "", "--serial 5", 0, ""},
      {"an unsigned page", head + "</body></html>\n", "--serial 5", 0, ""},
      // Written by hand in another form, with references in its text.
      {"a signed page, in another form", head + "<P ID=signature>serial = 5&#x0A;expires = 1\n</P>", "--serial 5",
       1, "serial 5 is not above serial 5"},
      // Signed before catalogues had an identity: clients may have pinned its serial.
      {"a page that names no catalogue", head + "<p id=\"signature\">\nserial = 7\nexpires = 1\n</p>",
       "--serial 6", 1, "serial 6 is not above serial 7"},
      {"a signature paragraph that is not kdb", head + "<p id=\"signature\">\nserial =\nexpires = 1\n</p>", "--serial 5", 1,
       "list.html : its signature paragraph is not kdb text : invalid value : serial =; the page is not guessed at"},
      {"no serial", head + "<p id=\"signature\">\nexpires = 1\n</p>", "--serial 5", 1,
       "list.html : its signature paragraph has no serial or no expiry"},
      {"a serial that is text", head + "<p id=\"signature\">\nserial = \"9\"\nexpires = 1\n</p>", "", 1,
       "list.html : its signature paragraph has no serial or no expiry"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string folder = "site" + std::to_string(i);
    fs::create_directories(dir_.path / folder);
    if (!c.page.empty()) kpack::WriteText(dir_.path / folder / "list.html", c.page);
    const Ran r = publish(folder, c.options);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
    if (c.status == 0) continue;
    EXPECT_TRUE(Has(r.err, c.says)) << c.what << "\n" << r.err;
    if (c.says.starts_with("list.html")) {
      EXPECT_TRUE(Has(r.err, "remove it by hand")) << c.what;
    }
    EXPECT_EQ(kpack::ReadText(dir_.path / folder / "list.html"), c.page) << c.what;
    EXPECT_FALSE(fs::exists(dir_.path / folder / "app.0")) << c.what;
  }
  fs::create_directories(dir_.path / "dir/list.html");
  EXPECT_TRUE(Has(publish("dir", "").err, "list.html : not a regular file")) << publish("dir", "").err;
}

// A page valid for under a week is published, with a warning.
TEST_F(KpackPublish, AShortExpiryIsWarnedOf) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false}, {"--expires 7", false}, {"--expires 6", true}, {"--expires 1", true}, {"--expires 0", true}};
  for (const auto& [options, warned] : cases) {
    const Ran r = publish("site", options);
    EXPECT_EQ(r.status, 0) << options << "\n" << r.err;
    if (warned) {
      EXPECT_TRUE(r.err.starts_with("kpack catalogue: warning: ")) << options << "\n" << r.err;
      EXPECT_TRUE(Has(r.err, "clients refuse it after that moment")) << options << "\n" << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, "") << options;
    }
  }
}

// A publisher's cron runs `kpack status` and signs again on status 1.
TEST_F(KpackPublish, StatusTellsWhenToSignAgain) {
  ASSERT_EQ(publish("fresh", "--serial 7").status, 0);
  // The days left are whole days from the moment status runs, somewhere
  // between these two.
  const std::time_t before = std::time(nullptr);
  const Ran fresh = RunKpack(dir_, "status '" + (dir_ / "fresh") + "'");
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.err, "");
  const std::string page = kpack::ReadText(dir_.path / "fresh/list.html");
  const std::time_t expires = std::stoll(page.substr(page.find("expires = ") + 10));
  std::tm tm{};
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", ::gmtime_r(&expires, &tm));
  auto said = [&](std::time_t now) {
    return "id: test-id\nserial: 7\nexpires: " + std::string(date) +
           "\ndays left: " + std::to_string((expires - now) / 86400) + "\nsignature: verified\n";
  };
  EXPECT_TRUE(fresh.out == said(before) || fresh.out == said(after)) << fresh.out << "\nor:\n" << said(before);

  ASSERT_EQ(publish("short", "--expires 3").status, 0);
  ASSERT_EQ(publish("expired", "--expires 0").status, 0);
  ASSERT_EQ(RunKpack(dir_, "catalogue '" + (dir_ / "unsigned") + "' common='" + (*shared_ / "app.webp") + "'").status,
            0);
  fs::create_directories(dir_.path / "changed");
  std::string changed = page;
  changed.replace(changed.find("0.name = \"app\""), 14, "0.name = \"apx\"");
  kpack::WriteText(dir_.path / "changed/list.html", changed);
  fs::create_directories(dir_.path / "empty");
  struct Case {
    std::string folder;
    std::string out;  // a part of what it prints on stdout
    std::string says;  // on stderr
  };
  const std::vector<Case> cases = {
      {"short", "signature: verified\n", "list.html : expires in under 7 days; publish it again before then"},
      {"expired", "serial: ", "list.html : expired: clients refuse it; publish it again"},
      {"changed", "signature: does not verify\n", "list.html : its signature does not verify"},
      {"unsigned", "", "list.html : not signed"},
      {"empty", "", "empty/list.html : no catalogue page"},
      {"missing", "", "missing/list.html : no catalogue page"},
  };
  for (const Case& c : cases) {
    const Ran r = RunKpack(dir_, "status '" + (dir_ / c.folder) + "'");
    EXPECT_EQ(r.status, 1) << c.folder;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << c.folder;
    }
    EXPECT_TRUE(Has(r.out, c.out)) << c.folder << "\n" << r.out;
    EXPECT_TRUE(r.err.starts_with("kpack status: ") && Has(r.err, c.says)) << c.folder << "\n" << r.err;
    if (c.folder == "short") {
      EXPECT_TRUE(Has(r.out, "days left: 2\n") || Has(r.out, "days left: 3\n")) << r.out;
    }
  }
  EXPECT_EQ(RunKpack(dir_, "status").status, 2);
}

// Over a page that clients may have pinned, what would lock them out is
// refused, with one line and nothing written, unless the publisher asks for
// it by name; then it is published, with a warning when users must act.
TEST_F(KpackPublish, WhatWouldLockUsersOutIsRefusedUnlessAskedFor) {
  struct Case {
    std::string what;
    std::string args;
    std::string refused;  // a part of the one line on stderr
    std::string allow;    // the option that publishes it all the same; "" for none
    std::string warning;  // a part of the one warning it then prints; "" for none
  };
  const std::vector<Case> cases = {
      {"an unsigned page over a signed one", "common=PKG(app-3)",
       "/list.html is signed: every client that pinned catalogue test-id refuses an unsigned page (catalogue : "
       "signature missing); sign it with --key, or give --unsigned",
       "--unsigned", "refuses it (catalogue : signature missing)"},
      {"another key", "--key KEY(d) common=PKG(app-3)",
       "(key sha256 " + hex("d") + ") is not the key of the page already in " + (dir_ / "site1/list.html") +
           " (key sha256 " + hex("c") + "): clients that pinned that key would refuse this page (catalogue : unknown key)",
       "--rotate-from KEY(c)", ""},
      {"another key, the old one lost", "--key KEY(d) common=PKG(app-3)", "give --rotate-from with the old key, or --new-key",
       "--new-key", "sees \"catalogue : unknown key (sha256 " + hex("d") + " offered, " + hex("c") + " pinned)\""},
      {"a statement by a key that did not sign the page", "--key KEY(d) --rotate-from KEY(d) common=PKG(app-3)",
       "--rotate-from " + (*shared_ / "d.key") + " (key sha256 " + hex("d") + ") is not the key of the page", "", ""},
      {"a lower version", "--key KEY(c) common=PKG(app-1)",
       "app-1.webp : app 1.0 is not above 2.0, the version that " + (dir_ / "site4/list.html") + " lists",
       "--allow-downgrade", ""},
      {"the same version with other contents", "--key KEY(c) common=PKG(app-2-other)", "app 2.0 is not above 2.0",
       "--allow-downgrade", ""},
      {"a version that clients show as another", "--key KEY(c) --allow-downgrade common=PKG(odd)",
       "odd.webp : version 1.00001 is read as the number 1.0 (", "", ""},
      {"dropping what is not listed", "--key KEY(c) --drop tools",
       "--drop tools : " + (dir_ / "site7/list.html") + " lists no package of that name", "", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string folder = "site" + std::to_string(i);
    // The page that users pinned: signed by key c, listing app 2.0 and notes.
    ASSERT_EQ(catalogue(folder, "--key KEY(c) --id test-id common=PKG(app-2) extension=PKG(notes)").status, 0);
    const auto before = files(folder);
    const Ran refused = catalogue(folder, c.args);
    EXPECT_EQ(refused.status, 1) << c.what << "\n" << refused.err;
    EXPECT_TRUE(refused.err.starts_with("kpack catalogue: ") && Has(refused.err, c.refused))
        << c.what << "\n" << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << c.what << "\n" << refused.err;
    EXPECT_EQ(files(folder), before) << c.what;
    if (c.allow.empty()) continue;
    const Ran allowed = catalogue(folder, c.args + " " + c.allow);
    EXPECT_EQ(allowed.status, 0) << c.what << "\n" << allowed.err;
    if (c.warning.empty()) {
      EXPECT_EQ(allowed.err, "") << c.what;
    } else {
      EXPECT_TRUE(allowed.err.starts_with("kpack catalogue: warning: ") && Has(allowed.err, c.warning))
          << c.what << "\n" << allowed.err;
      EXPECT_EQ(std::count(allowed.err.begin(), allowed.err.end(), '\n'), 1) << c.what << "\n" << allowed.err;
    }
    EXPECT_NE(files(folder), before) << c.what;
  }
}

// A rotation statement names the new key alone, not the page: the pages
// that key signs after it carry it on, byte for byte, without --rotate-from,
// and a page signed by a key it does not vouch for does not.
TEST_F(KpackPublish, ARotationStatementStaysWithTheKeyItVouchesFor) {
  auto statement = [&] {
    const std::string page = kpack::ReadText(dir_.path / "site" / "list.html");
    const std::size_t at = page.find("rotation.");
    return at == std::string::npos ? std::string() : page.substr(at, page.find("</p>", at) - at);
  };
  ASSERT_EQ(catalogue("site", "--key KEY(c) --id test-id common=PKG(app-1)").status, 0);
  ASSERT_EQ(statement(), "");
  ASSERT_EQ(catalogue("site", "--key KEY(d) --rotate-from KEY(c) common=PKG(app-2)").status, 0);
  const std::string by_c = statement();
  ASSERT_TRUE(Has(by_c, "rotation.from") && Has(by_c, "rotation.signature")) << by_c;
  for (const char* again : {"--key KEY(d) common=PKG(app-3)", "--key KEY(d) --drop app"}) {
    const std::int64_t before = serial("site");
    const Ran r = catalogue("site", again);
    EXPECT_EQ(r.status, 0) << again << "\n" << r.err;
    EXPECT_EQ(r.err, "") << again;
    EXPECT_GT(serial("site"), before) << again;
    EXPECT_EQ(statement(), by_c) << again;
  }
  // A statement that does not verify (edited by hand: the page's own
  // signature does not cover it) vouches for nothing, and goes.
  const fs::path list = dir_.path / "site" / "list.html";
  std::string page = kpack::ReadText(list);
  const std::size_t at = page.find("rotation.signature = '") + 22;
  page[at] = page[at] == '0' ? '1' : '0';
  kpack::WriteText(list, page);
  ASSERT_EQ(catalogue("site", "--key KEY(d)").status, 0);
  EXPECT_EQ(statement(), "");
  // Back to key c, by d's statement: c's old statement for d says nothing of c.
  ASSERT_EQ(catalogue("site", "--key KEY(c) --rotate-from KEY(d)").status, 0);
  const std::string by_d = statement();
  EXPECT_TRUE(Has(by_d, "rotation.signature") && by_d != by_c) << by_d;
  // A page signed by d again without a statement: d's own statement for c vouches not for d.
  ASSERT_EQ(catalogue("site", "--key KEY(d) --new-key").status, 0);
  EXPECT_EQ(statement(), "");
}

// A folder's page keeps what it lists: the packages given replace those of
// their names, the others stay, and --drop takes one out, with its files.
TEST_F(KpackPublish, PublishingAddsToWhatTheFolderLists) {
  auto listed = [&](const std::string& folder) {
    const std::string page = kpack::ReadText(dir_.path / folder / "list.html");
    std::string names;
    // Each entry as "NAME VERSION", in page order.
    for (std::size_t at = 0; (at = page.find(".name = \"", at)) != std::string::npos; ++at) {
      const std::size_t start = at + 9, end = page.find('"', start);
      const std::size_t version = page.find(".version = ", end) + 11;
      names += page.substr(start, end - start) + " " + page.substr(version, page.find('\n', version) - version) + "\n";
    }
    return names;
  };
  struct Step {
    std::string args;
    std::string listed;
  };
  for (const std::string sign : {"--key KEY(c) ", ""}) {
    const std::string folder = sign.empty() ? "plain" : "signed";
    const std::vector<Step> steps = {
        {"common=PKG(app-2) extension=PKG(notes)", "notes 0.9\napp 2.0\n"},
        {"independent=PKG(tools)", "notes 0.9\napp 2.0\ntools 2.5\n"},
        {"common=PKG(app-3)", "notes 0.9\napp 3.0\ntools 2.5\n"},
        {"common=PKG(app-3)", "notes 0.9\napp 3.0\ntools 2.5\n"},  // the same file again
        {"--drop notes", "app 3.0\ntools 2.5\n"},
        {"extension=PKG(app-3) --drop tools", "app 3.0\n"},  // into another category
    };
    for (const Step& step : steps) {
      const Ran r = catalogue(folder, sign + step.args);
      ASSERT_EQ(r.status, 0) << step.args << "\n" << r.err;
      EXPECT_EQ(r.err, "") << step.args;
      EXPECT_EQ(listed(folder), step.listed) << sign << step.args;
    }
    const auto left = files(folder);
    EXPECT_TRUE(left.contains("app.0") && left.contains("app.map"));
    for (const char* gone : {"notes.0", "notes.map", "tools.0", "tools.map"}) EXPECT_FALSE(left.contains(gone)) << gone;
    EXPECT_TRUE(Has(left.at("list.html"), "<p id=\"extension\">\n0.name = \"app\"")) << left.at("list.html");
  }
}

// Clients read a version as one decimal number shown to 4 places: kpack pkg
// refuses a text that reads back as another number, and writes nothing.
TEST(KpackProgram, PkgRefusesAVersionThatReadsBackAsAnother) {
  kpack::ScratchDir dir;
  fs::create_directories(dir.path / "tree/app");
  kpack::WriteText(dir.path / "tree/app/f", "f");
  const std::string out = dir / "app.webp";
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"1.10", "1.1"}, {"2.50", "2.5"}, {"1.0000001", "1.0"}, {"1.00001", "1.0"}, {"01.5", "1.5"}, {"1e3", "1000.0"}};
  for (const auto& [text, read] : refused) {
    const Ran r = RunKpack(dir, "pkg '" + out + "' --name app --version " + text + " 0='" + (dir / "tree") + "'");
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_TRUE(r.err.starts_with("kpack pkg: version " + text + " is read as the number " + read + " (")) << r.err;
    EXPECT_TRUE(Has(r.err, "; write " + read + " if that is meant, or a number above the version before it\n"))
        << r.err;
    EXPECT_FALSE(fs::exists(out)) << text;
  }
  kpack::WriteText(dir.path / "info", "name = \"app\"\nversion = 1.00001\n");
  const Ran info = RunKpack(dir, "pkg '" + out + "' --info '" + (dir / "info") + "' 0='" + (dir / "tree") + "'");
  EXPECT_EQ(info.status, 1);
  EXPECT_TRUE(Has(info.err, "kpack pkg: version 1.00001 is read as the number 1.0 (")) << info.err;
  EXPECT_FALSE(fs::exists(out));
  for (const char* text : {"1", "1.0", "1.9", "2.25", "0.0001", "10", "-1"}) {
    const Ran r = RunKpack(dir, "pkg '" + out + "' --name app --version " + text + " 0='" + (dir / "tree") + "'");
    EXPECT_EQ(r.status, 0) << text << "\n" << r.err;
  }
}

// `kpack status --url` sets the folder beside the page served at the URL:
// which of two copies of a folder is behind, before publishing from it.
TEST_F(KpackPublish, StatusComparesTheFolderWithTheServedPage) {
  ASSERT_EQ(catalogue("here", "--key KEY(c) --id test-id --serial 10 common=PKG(app-2)").status, 0);
  fs::create_directories(dir_.path / "served");
  for (const char* copy : {"served/same", "served/twin"}) {
    fs::copy(dir_.path / "here", dir_.path / copy, fs::copy_options::recursive);
  }
  ASSERT_EQ(catalogue("served/other", "--key KEY(c) --id other-id --serial 10 common=PKG(app-2)").status, 0);
  devtest::TestServer server;
  server.ServeFolder(dir_.path / "served");
  auto status = [&](const std::string& at) {
    const Ran r = RunKpack(dir_, "status '" + (dir_ / "here") + "' --url " + server.Url(at));
    // What the folder's own status prints comes first, unchanged; then what is served.
    EXPECT_TRUE(r.out.starts_with("id: test-id\nserial: 11\n") || r.out.starts_with("id: test-id\nserial: 10\n"))
        << r.out;
    const std::size_t served = r.out.find("served: ");
    return Ran{r.status, served == std::string::npos ? "" : r.out.substr(served), r.err};
  };
  const std::string head = "served signature: verified\ncompared: ";
  auto served = [&](const std::string& at, const std::string& id, int serial) {
    return "served: " + server.Url(at) + "\nserved id: " + id + "\nserved serial: " + std::to_string(serial) + "\n";
  };

  Ran r = status("same/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, served("same/", "test-id", 10) + head + "the same serial\n");
  EXPECT_EQ(r.err, "");

  ASSERT_EQ(catalogue("here", "--key KEY(c) --serial 11 extension=PKG(notes)").status, 0);
  r = status("same/");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, served("same/", "test-id", 10) + head + "this folder is ahead (not served yet)\nonly here: notes 0.9\n");

  ASSERT_EQ(catalogue("served/same", "--key KEY(c) --serial 12 common=PKG(app-3) independent=PKG(tools)").status, 0);
  r = status("same/");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, served("same/", "test-id", 12) + head +
                       "this folder is behind\nonly here: notes 0.9\nnot the same: app 2.0 here, app 3.0 served\n"
                       "only served: tools 2.5\n");
  EXPECT_EQ(r.err, "kpack status: " + (dir_ / "here/list.html") + " is behind " + server.Url("same/") +
                       " (serial 11 here, 12 served): publish from the copy that made serial 12, or bring this one "
                       "up to date from it first\n");

  // A second copy that signed serial 11 with other packages.
  ASSERT_EQ(catalogue("served/twin", "--key KEY(c) --serial 11 independent=PKG(tools)").status, 0);
  r = status("twin/");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.out, head + "the same serial\nonly here: notes 0.9\nonly served: tools 2.5\n")) << r.out;
  EXPECT_TRUE(Has(r.err, " list other packages under the same serial 11: ")) << r.err;

  r = status("other/");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Has(r.out, served("other/", "other-id", 10) + head + "another catalogue\n")) << r.out;
  EXPECT_EQ(r.err, "kpack status: " + server.Url("other/") + " serves catalogue other-id, not this folder's test-id\n");

  r = status("missing/");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Has(r.err, "404")) << r.err;
  EXPECT_TRUE(r.err.ends_with("kpack status: " + server.Url("missing/list.html") + " : could not be read\n")) << r.err;
  EXPECT_EQ(RunKpack(dir_, "status '" + (dir_ / "here") + "' --url").status, 2);
}

}  // namespace
