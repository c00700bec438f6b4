// The digests taken as a package's bytes go by, and the extraction of a
// package in a private folder that trusts them.
#include "kpkg/digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kpack/fixture.h"
#include "kpkg/kpkg.h"
#include "ksc/ksc.h"

namespace {

namespace fs = std::filesystem;
using kpack::ReadText;
using kpack::WriteText;

// The digests of `bytes` told to a Digester in parts of `step` bytes; with
// `detour`, each part after the first is preceded by a part of junk that is
// then taken back to a mark, as a download takes back a piece that starts
// again.
struct Digested {
  std::vector<kpkg::PayloadDigest> digests;
  std::int64_t seen = 0;
};
Digested DigestInParts(const std::string& bytes, std::size_t step, bool detour = false) {
  kpkg::Digester now, mark;
  const kio::ByteView all = kio::AsBytes(bytes);
  const std::string junk(step, '\xff');
  for (std::size_t at = 0; at < all.size(); at += step) {
    if (detour && at > 0) {
      mark.Assign(now);
      now.Update(kio::AsBytes(junk));
      now.Assign(mark);
    }
    now.Update(all.subspan(at, std::min(step, all.size() - at)));
  }
  return {now.Digests(), now.Seen()};
}

// A package in a private folder is verified by the digest taken as its
// bytes went by, and extracted where its payload lies: the digest, not a
// second read, decides, and it counts only for a file of the length it was
// taken over, in a folder nobody else can enter.
TEST(PrivatePackage, ADigestTakenInOrderStandsForIt) {
  kpack::ScratchDir work;
  ASSERT_TRUE(kpack::MakeKeyPair(work / "a"));
  for (const char* top : {"p0", "p1"}) {
    fs::create_directories(work.path / "src" / top / top);
    WriteText(work.path / "src" / top / top / "f.txt", top);
  }
  const std::string good = work / "good.webp";
  ASSERT_EQ(std::system((std::string(KPACK_BINARY) + " pkg '" + good + "' --key '" + (work / "a.key") + "' 1='" +
                         (work / "src/p0") + "' 2='" + (work / "src/p1") + "'")
                            .c_str()),
            0);
  const std::string bytes = ReadText(good);
  // The same package but for one bit of the chosen payload (chunk 3).
  auto box = ksc::Initksc();
  box.Path = good;
  box.Indexing = true;
  ASSERT_FALSE(box.Readf());
  ASSERT_EQ(box.Chunkpos.size(), 4u);
  std::string other = bytes;
  other[static_cast<std::size_t>(box.Chunkpos[3] + 8 + box.Chunksize[3] - 1)] ^= 1;

  const fs::path folder = work.path / "private";
  fs::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  WriteText(folder / "app_dwn.webp", bytes);
  ASSERT_EQ(::chmod((folder / "app_dwn.webp").c_str(), 0600), 0);
  auto [dir, dir_err] = kio::Open(folder.string(), "r");
  ASSERT_FALSE(dir_err);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(work.path);
  const auto extract = [&](const Digested& d) {
    kpkg::toolbox pkg;
    pkg.Osnum = 2;
    if (auto err = pkg.OpenPrivate(dir, "app_dwn.webp", d.digests, d.seen)) return err.message();
    kpkg::Scratch scratch;
    auto [top, err] = pkg.Extract(scratch);
    if (err) return err.message();
    EXPECT_EQ(pkg.Public, ReadText(work / "a.pub"));
    EXPECT_FALSE(fs::exists(scratch.name + "/temp.webp"));  // no copy
    return fs::path(top).parent_path().filename().string();
  };
  const Digested of_good = DigestInParts(bytes, 4096);
  EXPECT_EQ(of_good.digests.size(), 2u);
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{512}, std::size_t{1} << 20}) {
    EXPECT_EQ(extract(DigestInParts(bytes, step, step > 1)), "p1") << step;
  }
  // The digest of a package whose payload differs by one bit: refused,
  // though the file itself is sound.
  Digested of_other = DigestInParts(other, 4096);
  EXPECT_EQ(extract(of_other), "invalid sign");
  // Taken over another length than the file's: not used, the payload is
  // hashed where it lies.
  of_other.seen += 1;
  EXPECT_EQ(extract(of_other), "p1");
  EXPECT_EQ(extract({}), "p1");
  // A file that others could have changed, or a folder others can enter.
  ASSERT_EQ(::chmod((folder / "app_dwn.webp").c_str(), 0664), 0);
  EXPECT_EQ(extract(of_good), "invalid package");
  ASSERT_EQ(::chmod((folder / "app_dwn.webp").c_str(), 0600), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
  EXPECT_EQ(extract(of_good), "not a private folder");
  fs::current_path(old_cwd);
}

}  // namespace
