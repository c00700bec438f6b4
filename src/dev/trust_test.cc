// The trust file: reading it, judging a key against it, and writing it anew.
#include "dev/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "kpack/fixture.h"

namespace {

namespace fs = std::filesystem;

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(TrustFile, Read) {
  struct Case {
    std::string what, text;
    std::string err;  // empty: read, with `entries`
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const std::vector<Case> cases = {
      {"empty", "", "", {}},
      {"entries in order, a name twice, hex in capitals",
       "0.name = \"app\"\n0.key = \"" + kA + "\"\n1.name = \"*\"; 1.key = \"" + std::string(64, 'B') +
           "\"\n2.name = \"app\"\n2.key = \"" + kC + "\"\nnote = \"other keys stay\"\n",
       "",
       {{"app", kA}, {"*", kB}, {"app", kC}}},
      {"read up to the first missing number",
       "0.name = \"a\"\n0.key = \"" + kA + "\"\n2.name = \"c\"\n2.key = \"bad\"\n", "", {{"a", kA}}},
      {"not kdb text", "0.name = \"a\"\n0.key =\n", "invalid value : 0.key =", {}},
      {"short key", "0.name = \"a\"\n0.key = \"abc\"\n", "0.key is not 64 hex digits", {}},
      {"key not hex", "0.name = \"a\"\n0.key = \"" + std::string(63, 'a') + "g\"\n",
       "0.key is not 64 hex digits", {}},
      {"key as bytes", "0.name = \"a\"\n0.key = '" + kA + "'\n", "0.key is not 64 hex digits", {}},
      {"no key", "0.name = \"a\"\n", "0.key is not 64 hex digits", {}},
      {"a key without a name", "0.key = \"" + kA + "\"\n", "0.name is not text", {}},
      {"name not text", "0.name = 5\n0.key = \"" + kA + "\"\n", "0.name is not text", {}},
  };
  kpack::ScratchDir dir;
  for (const auto& c : cases) {
    kpack::WriteText(dir.path / "trust.kdb", c.text);
    auto [trust, err] = ReadTrust(dir / "trust.kdb");
    EXPECT_TRUE(trust.on) << c.what;
    EXPECT_EQ(err.message(), c.err) << c.what;
    if (!c.err.empty()) continue;
    std::vector<std::pair<std::string, std::string>> entries;
    for (const TrustEntry& e : trust.entries) entries.emplace_back(e.name, e.key);
    EXPECT_EQ(entries, c.entries) << c.what;
  }

  auto [none, none_err] = ReadTrust(dir / "missing.kdb");
  EXPECT_FALSE(none.on);
  EXPECT_FALSE(none_err);
  fs::create_directory(dir.path / "dir.kdb");
  auto [folder, folder_err] = ReadTrust(dir / "dir.kdb");
  EXPECT_TRUE(folder.on);
  EXPECT_EQ(folder_err.message(), "not a regular file");
  ASSERT_EQ(::mkfifo((dir / "pipe.kdb").c_str(), 0600), 0);
  EXPECT_EQ(ReadTrust(dir / "pipe.kdb").second.message(), "not a regular file");
  fs::create_symlink("loop.kdb", dir.path / "loop.kdb");
  auto [loop, loop_err] = ReadTrust(dir / "loop.kdb");
  EXPECT_TRUE(loop.on);
  EXPECT_EQ(loop_err.message().substr(0, 14), "cannot read : ");
}

TEST(TrustFile, Judge) {
  Trust trust;
  trust.entries = {{"app", kA}, {"app", kB}, {"*", kC}};
  struct Case {
    std::string name, key;
    Verdict verdict;
  } cases[] = {
      {"app", kA, Verdict::kTrusted}, {"app", kB, Verdict::kTrusted},
      {"app", kC, Verdict::kTrusted},  // under "*"
      {"tool", kC, Verdict::kTrusted},  {"app", std::string(64, 'd'), Verdict::kOther},
      {"tool", kA, Verdict::kUnknown},  {"App", kA, Verdict::kUnknown},
      {"*", kA, Verdict::kOther},  // never trusted on first use for every package
      {"*", kC, Verdict::kTrusted},
  };
  for (const auto& c : cases) EXPECT_EQ(Judge(trust, c.name, c.key), c.verdict) << c.name << " " << c.key;
  EXPECT_EQ(Judge(Trust(), "*", kA), Verdict::kOther);
}

TEST(TrustFile, AddWritesANewFileWithTheOldPermissions) {
  kpack::ScratchDir dir;
  const fs::path path = dir.path / "trust.kdb";
  kpack::WriteText(path, "# pinned by hand\nnote = \"kept\"\n0.name = \"app\"\n0.key = \"" + kA + "\"\n");
  ::chmod(path.c_str(), 0640);
  // A second name of the old file keeps its contents: the file is replaced, not rewritten.
  fs::create_hard_link(path, dir.path / "old");
  const std::string old_text = kpack::ReadText(path);

  auto [trust, err] = ReadTrust(path);
  ASSERT_FALSE(err);
  ASSERT_FALSE(AddTrust(trust, path, "my tool \"2\"", kB));
  EXPECT_EQ(kpack::ReadText(dir.path / "old"), old_text);
  EXPECT_EQ(kpack::ReadText(path), "note = \"kept\"\n0.name = \"app\"\n0.key = \"" + kA +
                                       "\"\n1.name = \"my#stool#s#\"2#\"\"\n1.key = \"" + kB + "\"\n");
  EXPECT_EQ(mode_of(path), 0640u);
  auto [again, again_err] = ReadTrust(path);
  ASSERT_FALSE(again_err);
  ASSERT_EQ(again.entries.size(), 2u);
  EXPECT_EQ(again.entries[1].name, "my tool \"2\"");
  EXPECT_EQ(Judge(again, "my tool \"2\"", kB), Verdict::kTrusted);

  // A document that was never read from a file is written with 0600.
  Trust fresh;
  ASSERT_FALSE(AddTrust(fresh, dir / "fresh.kdb", "app", kA));
  EXPECT_EQ(mode_of(dir.path / "fresh.kdb"), 0600u);

  // Nothing is left behind when the file cannot be written.
  EXPECT_EQ(AddTrust(fresh, dir / "no/such/trust.kdb", "app", kA).message(),
            "cannot write : No such file or directory");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.kdb", "old", "trust.kdb"}));
}

}  // namespace
