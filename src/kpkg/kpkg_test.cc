// Unpack against packages written by `kpack pkg`, and against copies of them
// damaged on purpose.
#include "kpkg/kpkg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "kpack/fixture.h"
#include "kpack/kpack.h"
#include "ksc/ksc.h"

namespace {

namespace fs = std::filesystem;
using kpack::ReadText;
using kpack::WriteText;

// `kpack` with the arguments; its exit status.
int kpack_run(const std::vector<std::string>& args) {
  std::string command = KPACK_BINARY;
  for (const std::string& arg : args) command += " '" + arg + "'";
  return std::system(command.c_str());
}

// A package taken apart: its header fields and every chunk's data.
struct Parts {
  kio::Bytes subtype, reserved;
  std::vector<kio::Bytes> chunks;
};

Parts read_parts(const std::string& path) {
  auto box = ksc::Initksc();
  box.Path = path;
  box.Indexing = true;
  EXPECT_FALSE(box.Readf());
  Parts parts{box.Subtype, box.Reserved, {}};
  auto [file, err] = kio::Open(path, "r");
  for (std::size_t i = 0; i < box.Chunkpos.size(); ++i) {
    file.Seek(box.Chunkpos[i] + 8);
    parts.chunks.push_back(kio::Read(file, box.Chunksize[i]).first);
  }
  return parts;
}

// Writes the parts back; with `fix_crcs` the reserved bytes are made to match
// chunks 0 and 1 again, so that only the signature can notice an edit.
void write_parts(Parts parts, const std::string& path, bool fix_crcs = true) {
  kpack::Container c;
  c.subtype = parts.subtype;
  c.reserved = parts.reserved;
  if (fix_crcs) {
    c.reserved = ksc::Crc32hash(parts.chunks.at(0));
    kio::Bytes crc1 = ksc::Crc32hash(parts.chunks.at(1));
    c.reserved.insert(c.reserved.end(), crc1.begin(), crc1.end());
  }
  for (auto& chunk : parts.chunks) c.chunks.push_back(kpack::Chunk{std::move(chunk), {}, {}});
  ASSERT_FALSE(kpack::Write(c, path));
}

std::string text_of(const kio::Bytes& b) { return kio::AsText(b); }

class UnpackTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new kpack::ScratchDir;
    for (const char* name : {"a", "b"}) {
      std::string key = *keys_ / (std::string(name) + ".key");
      ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + key +
                             "' 2>/dev/null && openssl pkey -in '" + key + "' -pubout -out '" + *keys_ / name +
                             ".pub'")
                                .c_str()),
                0);
    }
  }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(work_.path);
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  static std::string key(const char* name) { return *keys_ / (std::string(name) + ".key"); }
  static std::string pub(const char* name) { return *keys_ / (std::string(name) + ".pub"); }

  // A source tree with a single top folder `top` holding one file.
  std::string tree(const std::string& top, const std::string& contents = "x") {
    fs::path dir = work_.path / ("src_" + top);
    fs::create_directories(dir / top);
    WriteText(dir / top / "f.txt", contents);
    return dir.string();
  }

  // `kpack pkg` of the arguments into a package file; its absolute path.
  std::string pack(const std::vector<std::string>& args) {
    std::string out = fresh_name();
    std::vector<std::string> all{"pkg", out};
    all.insert(all.end(), args.begin(), args.end());
    EXPECT_EQ(kpack_run(all), 0);
    return out;
  }

  // A new file name in the work folder.
  std::string fresh_name() { return (work_.path / ("pkg" + std::to_string(files_++) + ".webp")).string(); }

  // A copy of the package at `path`, changed by `change`; with `fix_crcs` the
  // container's CRCs are made to match again.
  std::string edit(const std::string& path, const std::function<void(Parts&)>& change, bool fix_crcs = true) {
    Parts parts = read_parts(path);
    change(parts);
    std::string out = fresh_name();
    write_parts(parts, out, fix_crcs);
    return out;
  }

  // Unpacks for operating system `osnum`; the top entry's name (relative to
  // the extraction folder) or the error message.
  std::string unpack(const std::string& path, std::int64_t osnum = 2) {
    pkg_.Osnum = osnum;
    auto [top, err] = pkg_.Unpack(path, scratch_);
    if (err) {
      EXPECT_EQ(top, "");
      return err.message();
    }
    std::string prefix = (scratch() / "temp/").string();
    EXPECT_EQ(top.substr(0, prefix.size()), prefix);
    return top.substr(prefix.size());
  }

  // The scratch directory of the last unpack.
  fs::path scratch() const { return work_.path / scratch_.name; }

  static kpack::ScratchDir* keys_;
  kpack::ScratchDir work_;
  fs::path old_cwd_;
  kpkg::toolbox pkg_;
  kpkg::Scratch scratch_;
  int files_ = 0;
};

kpack::ScratchDir* UnpackTest::keys_ = nullptr;

TEST_F(UnpackTest, PayloadChoice) {
  struct Case {
    const char* what;
    std::string info;  // extra info text
    std::vector<std::string> os;  // one payload each, "" for no OS entry
    std::int64_t osnum;
    std::string expect;  // top folder of the chosen payload, or the error
  } cases[] = {
      {"0 wins over an earlier exact match", "", {"2", "0"}, 2, "p1/"},
      {"first exact match", "", {"1", "2", "2"}, 2, "p1/"},
      {"no match", "", {"1", "2", "2"}, 3, "OSnotsupportPKG"},
      {"first 0 for any system", "", {"5", "0", "0"}, 9, "p1/"},
      {"the list ends at the first gap", "pkg3 = 2\n", {"1", "5", "", ""}, 2, "OSnotsupportPKG"},
      {"an entry that is not an integer is 0", "pkg1 = \"two\"\n", {"1", ""}, 2, "p1/"},
      {"no OS entry at all", "", {""}, 2, "OSnotsupportPKG"},
  };
  for (const auto& c : cases) {
    WriteText(work_.path / "info.kdb", c.info);
    std::vector<std::string> args{"--info", (work_.path / "info.kdb").string()};
    for (std::size_t d = 0; d < c.os.size(); ++d) args.push_back(c.os[d] + "=" + tree("p" + std::to_string(d)));
    EXPECT_EQ(unpack(pack(args), c.osnum), c.expect) << c.what;
  }
}

TEST_F(UnpackTest, FieldsAndVersionMarker) {
  const std::string today = kpack::ShellOutput("date +%Y%m%d").substr(0, 8);
  struct Case {
    std::vector<std::string> args;
    double version;
    std::string marker;
  } cases[] = {
      {{"--name", "app", "--version", "1.5", "--text", "two words", "--release", "beta"}, 1.5,
       "name = \"app\"\nversion = 1.5\ntext = \"two#swords\"\nrelease = \"beta\"\ndownload = \"" + today + "\"\n"},
      // A version written as an integer is no float: 0.0.
      {{"--info", "int.kdb"}, 0.0,
       "name = \"\"\nversion = 0.0\ntext = \"\"\nrelease = \"\"\ndownload = \"" + today + "\"\n"},
  };
  WriteText(work_.path / "int.kdb", "version = 3\n");
  for (auto& c : cases) {
    c.args.push_back("2=" + tree("app"));
    ASSERT_EQ(unpack(pack(c.args)), "app/");
    EXPECT_EQ(pkg_.Version, c.version);
    EXPECT_EQ(pkg_.Date, today);
    EXPECT_EQ(ReadText(scratch() / "temp/app/_QX7_VERSION.txt"), c.marker);
  }
  EXPECT_EQ(pkg_.Name, "");
  ASSERT_EQ(unpack(pack(cases[0].args)), "app/");
  EXPECT_EQ(pkg_.Name, "app");
  EXPECT_EQ(pkg_.Text, "two words");
  EXPECT_EQ(pkg_.Release, "beta");
}

TEST_F(UnpackTest, TopEntryIsTheFirstByName) {
  fs::create_directories(work_.path / "files/zdir");
  WriteText(work_.path / "files/b.bin", "b");
  WriteText(work_.path / "files/a.bin", "a");
  WriteText(work_.path / "files/B.bin", "B");  // "B" < "a" in byte order
  // kpack pkg refuses such a tree: its archive, made alone, is stored as it is.
  const std::string archive = (work_.path / "files.kzip").string();
  ASSERT_EQ(kpack_run({"zip", (work_.path / "files").string(), archive}), 0);
  ASSERT_EQ(unpack(pack({"0=" + archive})), "B.bin");
  // A file's marker lies beside it, named after it.
  EXPECT_TRUE(fs::exists(scratch() / "temp/B.bin_QX7_VERSION.txt"));
  EXPECT_FALSE(fs::exists(scratch() / "temp/a.bin_QX7_VERSION.txt"));
  EXPECT_FALSE(fs::exists(scratch() / "temp/zdir/_QX7_VERSION.txt"));
}

TEST_F(UnpackTest, SignedPackages) {
  for (const char* salt : {"0", "64", "190"}) {
    pkg_.Public = "stale";
    EXPECT_EQ(unpack(pack({"--key", key("a"), "--salt", salt, "2=" + tree("app")})), "app/") << salt;
    EXPECT_EQ(pkg_.Public, ReadText(pub("a")));
  }
  pkg_.Public = "stale";
  EXPECT_EQ(unpack(pack({"2=" + tree("app")})), "app/");
  EXPECT_EQ(pkg_.Public, "");
}

// Open reads the package and makes nothing; Extract then makes the tree of
// what Open chose, once for each Open.
TEST_F(UnpackTest, OpenMakesNothingAndExtractMakesTheTree) {
  const auto made = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_.path)) {
      if (entry.path().filename().string().starts_with("temp675")) names.insert(entry.path().filename());
    }
    return names;
  };
  for (const bool sign : {false, true}) {
    std::vector<std::string> args{"--name", "app", "--version", "2.5", "1=" + tree("p0"), "2=" + tree("p1")};
    if (sign) args.insert(args.begin(), {"--key", key("a")});
    const std::string good = pack(args);
    kpkg::toolbox pkg;
    pkg.Osnum = 2;
    ASSERT_FALSE(pkg.Open(good)) << sign;
    EXPECT_EQ(pkg.Name, "app");
    EXPECT_EQ(pkg.Version, 2.5);
    // Nothing is verified yet, so no key speaks for the package.
    EXPECT_EQ(pkg.Public, "");
    EXPECT_TRUE(made().empty()) << sign;

    kpkg::Scratch scratch;
    auto [top, err] = pkg.Extract(scratch);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(top, (work_.path / scratch.name / "temp/p1/").string());
    EXPECT_EQ(pkg.Public, sign ? ReadText(pub("a")) : "");
    // The package was used up: another tree needs another Open.
    EXPECT_EQ(pkg.Extract(scratch).second.message(), "invalid package");
    scratch.Remove();
    // A failed Open leaves nothing to extract.
    EXPECT_EQ(pkg.Open((work_.path / "missing.webp").string()).message(), "invalid package");
    EXPECT_EQ(pkg.Extract(scratch).second.message(), "invalid package");
    scratch.Remove();
    EXPECT_TRUE(made().empty()) << sign;
  }
}

TEST_F(UnpackTest, SignatureFailures) {
  const std::string good = pack({"--key", key("a"), "1=" + tree("p0"), "2=" + tree("p1")});
  const std::string sign_doc = text_of(read_parts(good).chunks[1]);
  WriteText(work_.path / "nokey.txt", "123456789");
  auto set_sign_doc = [](std::string text) { return [text](Parts& p) { p.chunks[1] = kio::ToBytes(text); }; };
  std::string flipped_sig = sign_doc;
  std::size_t sig1 = flipped_sig.find("pkg1 = '") + 8;
  flipped_sig[sig1] = flipped_sig[sig1] == '0' ? '1' : '0';
  std::string without_sig1 = sign_doc.substr(0, sign_doc.find("pkg1 = "));

  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"flipped signature bit", edit(good, set_sign_doc(flipped_sig))},
      {"no signature for the chosen payload", edit(good, set_sign_doc(without_sig1))},
      {"payload changed", edit(good, [](Parts& p) { p.chunks[3].back() ^= 1; })},
      {"info changed", edit(good, [](Parts& p) { p.chunks[0].push_back('\n'); })},
      {"another key stored", pack({"--key", key("a"), "--public", pub("b"), "2=" + tree("app")})},
      {"key text without a key", pack({"--key", key("a"), "--public", (work_.path / "nokey.txt").string(),
                                       "2=" + tree("app")})},
  };
  for (const auto& c : cases) {
    pkg_.Public.clear();
    EXPECT_EQ(unpack(c.path), "invalid sign") << c.what;
    // The key that failed stays for the caller to see.
    EXPECT_NE(pkg_.Public, "") << c.what;
    EXPECT_FALSE(fs::exists(scratch() / "temp")) << c.what;
  }
  // The other payload's signature is still good.
  EXPECT_EQ(unpack(edit(good, set_sign_doc(without_sig1)), 1), "p0/");
}

TEST_F(UnpackTest, InvalidPackages) {
  const std::string good = pack({"1=" + tree("p0"), "2=" + tree("p1")});
  auto truncated = [&](std::size_t cut) {
    std::string bytes = ReadText(good), out = fresh_name();
    WriteText(out, bytes.substr(0, bytes.size() - cut));
    return out;
  };
  kpack::Container huge;  // a payload whose size field has the top bit set
  huge.subtype = kio::ToBytes("KPKG");
  huge.chunks = {kpack::Text(""), kpack::Text(""), kpack::Chunk{{}, {}, std::uint64_t{1} << 63}};
  huge.chunks[0] = kpack::Text("pkg0 = 2\n");
  huge.reserved = ksc::Crc32hash(kio::AsBytes("pkg0 = 2\n"));
  huge.reserved.resize(8, 0);
  ASSERT_FALSE(kpack::Write(huge, (work_.path / "huge.webp").string()));
  WriteText(work_.path / "text.webp", "not a package at all");
  ASSERT_EQ(kpack_run({"zip", tree("z"), (work_.path / "archive.webp").string()}), 0);

  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"no such file", (work_.path / "missing.webp").string()},
      {"not a container", (work_.path / "text.webp").string()},
      {"an archive, not a package", (work_.path / "archive.webp").string()},
      {"subtype in lower case", edit(good, [](Parts& p) { p.subtype = kio::ToBytes("kpkg"); })},
      {"chunk 0 changed", edit(good, [](Parts& p) { p.chunks[0].push_back('\n'); }, false)},
      {"chunk 1 changed", edit(good, [](Parts& p) { p.chunks[1].push_back('\n'); }, false)},
      // Unsigned: an absent chunk 1 would pass the CRC test as an empty one.
      {"no chunk 1", edit(good, [](Parts& p) { p.chunks.resize(1); }, false)},
      {"no payload chunk for the chosen entry", edit(good, [](Parts& p) { p.chunks.pop_back(); })},
      {"payload cut short by one byte", truncated(1)},
      {"payload cut short to its size field", truncated(read_parts(good).chunks[3].size())},
      {"payload size with the top bit set", (work_.path / "huge.webp").string()},
  };
  for (const auto& c : cases) {
    pkg_.Public = "kept";
    EXPECT_EQ(unpack(c.path), "invalid package") << c.what;
    // Refused before anything was copied; fields before the failure stay.
    EXPECT_TRUE(fs::is_empty(scratch())) << c.what;
    EXPECT_EQ(pkg_.Public, "kept") << c.what;
  }
}

TEST_F(UnpackTest, ArchiveFailures) {
  // An archive with a wrong directory-list CRC, and one that holds nothing.
  kpack::Container bad_crc = kpack::Archive("d", {});
  bad_crc.reserved[0] ^= 1;
  ASSERT_FALSE(kpack::Write(bad_crc, (work_.path / "bad_crc.kzip").string()));
  ASSERT_FALSE(kpack::Write(kpack::Archive("", {}), (work_.path / "empty.kzip").string()));
  EXPECT_EQ(unpack(pack({"--name", "n", "2=" + (work_.path / "bad_crc.kzip").string()})), "InvalidCRC");
  EXPECT_EQ(pkg_.Name, "n");
  EXPECT_EQ(unpack(pack({"2=" + (work_.path / "empty.kzip").string()})), "empty package");
}

TEST_F(UnpackTest, PayloadsAroundTheCopyBlockSize) {
  // Archives of exactly one copy block and of one byte more; signed, so that
  // the payload is hashed in blocks as well.
  constexpr std::int64_t kBlock = 10485760;
  const std::int64_t overhead = 512 + 16 + 8 + 8 + 1 + 8;  // cover, header, dir list, name "f", contents
  for (std::int64_t size : {kBlock, kBlock + 1}) {
    std::string contents(static_cast<std::size_t>(size - overhead), 'c');
    contents[contents.size() / 2] = 'm';
    ASSERT_FALSE(kpack::Write(kpack::Archive("", {{"f", kpack::Text(contents)}}), (work_.path / "a.kzip").string()));
    ASSERT_EQ(fs::file_size(work_.path / "a.kzip"), static_cast<std::uintmax_t>(size));
    EXPECT_EQ(unpack(pack({"--key", key("a"), "2=" + (work_.path / "a.kzip").string()})), "f") << size;
    // The copy was whole, as the signature shows; once extracted, it is
    // punched out whole.
    EXPECT_TRUE(ReadText(scratch() / "temp.webp") == std::string(static_cast<std::size_t>(size), '\0')) << size;
    EXPECT_TRUE(ReadText(scratch() / "temp/f") == contents) << size;
  }
}

TEST_F(UnpackTest, UnsignedPayloadIsReadWhereItLies) {
  // Small files and one past the read-ahead block; the payload for system 2
  // is followed by the one for system 3, so that reading past its end would
  // find more bytes.
  const std::string large(300 << 10, 'L');
  ASSERT_FALSE(kpack::Write(kpack::Archive("d", {{"d/a", kpack::Text("one")}, {"d/b", kpack::Text("")},
                                                  {"d/large", kpack::Text(large)}}),
                            (work_.path / "a.kzip").string()));
  const std::string archive = ReadText(work_.path / "a.kzip");
  WriteText(work_.path / "cut.kzip", archive.substr(0, archive.size() - 1));
  const std::string good = pack({"2=" + (work_.path / "a.kzip").string(), "3=" + (work_.path / "a.kzip").string()});
  const std::string cut = pack({"2=" + (work_.path / "cut.kzip").string(), "3=" + (work_.path / "a.kzip").string()});

  ASSERT_EQ(unpack(good), "d/");
  EXPECT_EQ(ReadText(scratch() / "temp/d/a"), "one");
  EXPECT_EQ(ReadText(scratch() / "temp/d/b"), "");
  EXPECT_TRUE(ReadText(scratch() / "temp/d/large") == large);
  EXPECT_FALSE(fs::exists(scratch() / "temp.webp"));  // no copy was made
  EXPECT_EQ(unpack(cut), "InvalidChunk");
  EXPECT_FALSE(fs::exists(scratch() / "temp/d"));
}

TEST_F(UnpackTest, WatchSeesEachStepAndStopsIt) {
  // A signed payload of more than one copy block, holding one file of more
  // than one block.
  const std::string contents(12 << 20, 'c');
  ASSERT_FALSE(kpack::Write(kpack::Archive("d\nd/e", {{"d/f", kpack::Text(contents)}}), (work_.path / "a.kzip").string()));
  const auto payload = static_cast<std::int64_t>(fs::file_size(work_.path / "a.kzip"));
  const std::string good = pack({"--key", key("a"), "2=" + (work_.path / "a.kzip").string()});

  struct Seen {
    std::string step;
    std::int64_t done, total;
  };
  std::vector<Seen> seen;
  pkg_.Osnum = 2;
  auto [top, err] = pkg_.Unpack(good, scratch_, [&](const kpkg::Progress& p) {
    EXPECT_EQ(p.payload, payload);
    seen.push_back({std::string(p.step), p.done, p.total});
    return true;
  });
  ASSERT_FALSE(err) << err.message();
  // Each step is told as it begins, moves forward and, but for the hash
  // (told before each block), reaches its total.
  std::vector<std::string> steps;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Seen& s = seen[i];
    if (steps.empty() || steps.back() != s.step) {
      steps.push_back(s.step);
      EXPECT_EQ(s.done, 0) << s.step;
    } else {
      EXPECT_GE(s.done, seen[i - 1].done) << s.step;
    }
    EXPECT_EQ(s.total, s.step == "extract" ? std::int64_t{12 << 20} : payload) << s.step;
    if ((i + 1 == seen.size() || seen[i + 1].step != s.step) && s.step != "verify") {
      EXPECT_EQ(s.done, s.total) << s.step;
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"copy", "verify", "extract"}));

  // Stopped as each step begins, and in its midst: nothing further is done.
  for (const std::string step : {"copy", "verify", "extract"}) {
    for (const bool begun : {false, true}) {
      int after = 0;  // calls after the stop
      bool stop = false;
      auto [top2, err2] = pkg_.Unpack(good, scratch_, [&](const kpkg::Progress& p) {
        if (stop) ++after;
        stop = stop || (p.step == step && (p.done > 0) == begun);
        return !stop;
      });
      EXPECT_EQ(err2.message(), "unpack stopped") << step << begun;
      EXPECT_EQ(top2, "") << step << begun;
      EXPECT_EQ(after, 0) << step << begun;
      EXPECT_NE(ReadText(scratch() / "temp/d/f"), contents) << step << begun;
    }
  }
}

// Makes `depth` directories "d", each in the one before, below `top`: a
// tree deeper than any path can name.
void make_deep(const fs::path& top, int depth) {
  fs::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

TEST_F(UnpackTest, ScratchDirectoryIsNewPrivateAndClearedAfter) {
  const std::string good = pack({"2=" + tree("app")});
  // Left by earlier unpacks: "temp675" of older versions, and a scratch
  // directory holding a tree deeper than any path.
  fs::create_directories(work_.path / "temp675/temp/aaa");
  WriteText(work_.path / "temp675/left.txt", "from before");
  make_deep(work_.path / "temp675.AbCdEf", 3000);
  // A neighbour's link in the shape of a scratch directory, to their folder.
  fs::create_directory(work_.path / "victim");
  WriteText(work_.path / "victim/file", "theirs");
  fs::create_directory_symlink(work_.path / "victim", work_.path / "temp675.zzzzzz");
  // One that another unpack holds.
  kpkg::Scratch running;
  kpkg::toolbox other;
  other.Osnum = 2;
  ASSERT_FALSE(other.Unpack(good, running).second);

  ASSERT_EQ(unpack(good), "app/");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(work_.path)) {
    if (entry.path().filename().string().starts_with("temp675")) names.insert(entry.path().filename());
  }
  EXPECT_EQ(names, (std::set<std::string>{scratch_.name, running.name, "temp675.zzzzzz"}));
  EXPECT_EQ(ReadText(work_.path / "victim/file"), "theirs");
  EXPECT_TRUE(fs::exists(work_.path / running.name / "temp/app/f.txt"));
  struct stat st {};
  ASSERT_EQ(::lstat(scratch().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // Its name swapped for a link to the neighbour's folder: the removal goes
  // through the descriptor, empties our directory and leaves theirs alone.
  const fs::path ours = work_.path / "moved";
  fs::rename(scratch(), ours);
  fs::create_directory_symlink(work_.path / "victim", scratch());
  EXPECT_EQ(scratch_.Remove().message(), "scratch directory was replaced");
  EXPECT_TRUE(fs::is_empty(ours));
  EXPECT_EQ(ReadText(work_.path / "victim/file"), "theirs");
}

}  // namespace
