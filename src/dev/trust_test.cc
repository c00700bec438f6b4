// The trust file: reading it, judging a key against it, and changing it,
// also from two processes at once.
#include "dev/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "kpack/fixture.h"

namespace {

namespace fs = std::filesystem;

// Each is 64 lowercase hex digits, the form in which ReadTrust gives a key back, so the tests can
// compare entries with them directly.
const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

// Gives the permission bits with the set-id and sticky bits but without the file type. The struct
// starts zeroed, so a path that cannot be examined gives 0, which matches no mode expected below.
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
  // The 64 capital B's must come back equal to kB, so reading lowers the case of hex. In the gap
  // case entries 0 and 2 exist but 1 does not: reading stops at 1, and the bad key under 2 raises
  // no error.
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
      {"origin not text", "0.name = \"a\"\n0.key = \"" + kA + "\"\n0.from = 1\n", "0.from is not text", {}},
      {"a catalogue key that is not hex", "catalogue.0.url = \"u\"\ncatalogue.0.key = \"k\"\n",
       "catalogue.0.key is not 64 hex digits", {}},
      {"a serial that is not a whole number",
       "catalogue.0.url = \"u\"\ncatalogue.0.key = \"" + kA + "\"\ncatalogue.0.serial = 1.5\n",
       "catalogue.0.serial is not a whole number", {}},
      {"enforce that is not True or False", "enforce = 0\n", "enforce is not True or False", {}},
  };
  kpack::ScratchDir dir;
  for (const auto& c : cases) {
    kpack::WriteText(dir.path / "trust.kdb", c.text);
    auto [trust, err] = ReadTrust(dir / "trust.kdb");
    // Holds for the failing cases too: exists says that something is there, not that it could be
    // used.
    EXPECT_TRUE(trust.exists) << c.what;
    EXPECT_EQ(err.message(), c.err) << c.what;
    // After an error only the message is checked; what the entries hold then is left open.
    if (!c.err.empty()) continue;
    std::vector<std::pair<std::string, std::string>> entries;
    for (const TrustEntry& e : trust.entries) entries.emplace_back(e.name, e.key);
    EXPECT_EQ(entries, c.entries) << c.what;
  }

  // Origins, catalogue keys and the switch.
  kpack::WriteText(dir.path / "trust.kdb", "0.name = \"a\"\n0.key = \"" + kA + "\"\n0.from = \"first use\"\n" +
                                               "catalogue.0.url = \"http://h/\"\ncatalogue.0.key = \"" + kB +
                                               "\"\ncatalogue.0.serial = 7\nenforce = False\n");
  auto [full, full_err] = ReadTrust(dir / "trust.kdb");
  ASSERT_FALSE(full_err) << full_err.message();
  EXPECT_EQ(full.entries[0].from, kFirstUse);
  // Stops the test on a wrong count, since the lines below index the first catalogue.
  ASSERT_EQ(full.catalogues.size(), 1u);
  EXPECT_EQ(full.catalogues[0].url, "http://h/");
  EXPECT_EQ(full.catalogues[0].key, kB);
  EXPECT_EQ(full.catalogues[0].serial, 7);
  EXPECT_FALSE(full.enforce);

  // No file: on, with nothing trusted.
  auto [none, none_err] = ReadTrust(dir / "missing.kdb");
  EXPECT_FALSE(none.exists);
  EXPECT_TRUE(none.enforce);
  EXPECT_FALSE(none_err);

  // What is not a regular file of the user's own, that only they can change, decides nothing.
  fs::create_directory(dir.path / "dir.kdb");
  auto [folder, folder_err] = ReadTrust(dir / "dir.kdb");
  // Existing together with an error sets this apart from the missing file above, which gives no
  // error and simply trusts nothing yet.
  EXPECT_TRUE(folder.exists);
  EXPECT_EQ(folder_err.message(), "not a regular file");
  // A plain blocking open of a pipe for reading waits for a writer. None ever comes here, so
  // ReadTrust has to return without one or the test hangs.
  ASSERT_EQ(::mkfifo((dir / "pipe.kdb").c_str(), 0600), 0);
  EXPECT_EQ(ReadTrust(dir / "pipe.kdb").second.message(), "not a regular file");
  // An empty file is valid, so the link made to it below is refused for being a link and not for
  // what it points to.
  kpack::WriteText(dir.path / "real.kdb", "");
  ::chmod((dir / "real.kdb").c_str(), 0600);
  fs::create_symlink("real.kdb", dir.path / "link.kdb");
  EXPECT_EQ(ReadTrust(dir / "link.kdb").second.message(), "a symbolic link");
  // Write permission for the group alone, for others alone, and for both: either bit is enough to
  // refuse the file.
  for (unsigned mode : {0620u, 0602u, 0666u}) {
    ::chmod((dir / "real.kdb").c_str(), mode);
    EXPECT_EQ(ReadTrust(dir / "real.kdb").second.message(), "writable by group or others") << std::oct << mode;
  }
  ::chmod((dir / "real.kdb").c_str(), 0644);
  // Others may read the file; only their writing to it matters.
  EXPECT_FALSE(ReadTrust(dir / "real.kdb").second);
  if (::geteuid() == 0) {  // only root can give a file away
    ASSERT_EQ(::chown((dir / "real.kdb").c_str(), 65534, 65534), 0);
    // The mode is still the accepted 0644, so the owner is the only thing left to refuse.
    EXPECT_EQ(ReadTrust(dir / "real.kdb").second.message(), "owned by another user");
  }
}

TEST(TrustFile, Judge) {
  Trust trust;
  // One name with two keys, and one key for every name. A key is trusted when it matches any entry
  // under its own name or under "*". A name with entries but no match gives kOther, and one
  // without entries of its own gives kUnknown: "tool" with kA stays unknown although "*" has an
  // entry.
  trust.entries = {{"app", kA, ""}, {"app", kB, ""}, {"*", kC, ""}};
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
  // With no entries at all another name would be unknown, and so open to a first use; "*" is
  // kOther even then.
  EXPECT_EQ(Judge(Trust(), "*", kA), Verdict::kOther);
}

// Adds an entry as a first use would.
kio::Error add(const fs::path& path, const std::string& name, const std::string& key) {
  // The callback edits the Trust that was read and sets changed to ask for a write. An error it
  // returns wins over that flag and becomes ChangeTrust's own result.
  return ChangeTrust(path, [&](Trust& trust, bool& changed) {
    changed = true;
    return AddTrust(trust, name, key, kFirstUse);
  });
}

TEST(TrustFile, ChangeWritesANewFileWithTheOldPermissions) {
  kpack::ScratchDir dir;
  const fs::path path = dir.path / "trust.kdb";
  kpack::WriteText(path, "# pinned by hand\nnote = \"kept\"\n0.name = \"app\"\n0.key = \"" + kA + "\"\n");
  ::chmod(path.c_str(), 0640);
  // A second name of the old file keeps its contents: the file is replaced, not rewritten.
  fs::create_hard_link(path, dir.path / "old");
  const std::string old_text = kpack::ReadText(path);

  // The name has spaces and quotes so that it must be escaped on writing: a space becomes #s and a
  // quote #".
  ASSERT_FALSE(add(path, "my tool \"2\"", kB));
  EXPECT_EQ(kpack::ReadText(dir.path / "old"), old_text);
  // The new entry takes the next number, 1. Keys that the trust code does not use, such as note,
  // survive the rewrite, but the comment line does not.
  EXPECT_EQ(kpack::ReadText(path), "note = \"kept\"\n0.name = \"app\"\n0.key = \"" + kA +
                                       "\"\n1.name = \"my#stool#s#\"2#\"\"\n1.key = \"" + kB +
                                       "\"\n1.from = \"first#suse\"\n");
  EXPECT_EQ(mode_of(path), 0640u);
  auto [again, again_err] = ReadTrust(path);
  ASSERT_FALSE(again_err);
  ASSERT_EQ(again.entries.size(), 2u);
  EXPECT_EQ(again.entries[1].name, "my tool \"2\"");
  EXPECT_EQ(Judge(again, "my tool \"2\"", kB), Verdict::kTrusted);

  // A file made anew is the user's alone.
  ASSERT_FALSE(add(dir.path / "fresh.kdb", "app", kA));
  EXPECT_EQ(mode_of(dir.path / "fresh.kdb"), 0600u);

  // A change that is refused, or a file that cannot be used, writes nothing.
  EXPECT_EQ(ChangeTrust(path, [](Trust&, bool& changed) {
              changed = true;
              // The callback's error comes back as it is, while errors about the file itself carry
              // the "trust file : " prefix.
              return kio::Error("no");
            }).message(),
            "no");
  kpack::WriteText(dir.path / "bad.kdb", "0.name = 1\n");
  ::chmod((dir / "bad.kdb").c_str(), 0600);
  // The callback must not run on a file that failed to read: it would be changing an incomplete
  // Trust, and writing that back would lose entries.
  bool called = false;
  EXPECT_EQ(ChangeTrust(dir.path / "bad.kdb", [&](Trust&, bool&) {
              called = true;
              return kio::Error();
            }).message(),
            "trust file : 0.name is not text");
  EXPECT_FALSE(called);

  // Nothing is left behind when the file cannot be written.
  EXPECT_EQ(add(dir.path / "no/such/trust.kdb", "app", kA).message(),
            "trust file : cannot lock : No such file or directory");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before the exact comparison. A
  // leftover lock or temporary file would show up as an extra name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bad.kdb", "fresh.kdb", "old", "trust.kdb"}));
}

// The unpack's check records nothing: the key is recorded once the tree is
// in place, and judged again then, since another run may have recorded a
// key for the name in between.
TEST(TrustFile, AFirstUseIsRecordedOnlyAfterItsCheckAndJudgedAgain) {
  kpack::ScratchDir dir;
  ASSERT_TRUE(kpack::MakeKeyPair(dir / "k"));
  // The calls below take the public key's text, while the file and the messages hold its SHA-256
  // in hex.
  const std::string pem = kpack::ReadText(dir.path / "k.pub"), key = kpack::KeySha256Hex(dir / "k.pub");
  const fs::path path = dir.path / "trust.kdb";

  auto [unknown, check_err] = TrustUnpack(path, "app", pem);
  EXPECT_TRUE(unknown);
  EXPECT_FALSE(check_err) << check_err.message();
  EXPECT_FALSE(fs::exists(path));

  // Has no origin line, so the case that starts from it also shows that a key already recorded is
  // not given one afterwards.
  const std::string entry = "0.name = \"app\"\n0.key = \"" + key + "\"\n";
  struct Case {
    std::string what;
    std::string meanwhile;  // the file when the key is recorded; "-": none
    bool added;
    std::string err;
    std::string after;  // the file then
  };
  const std::vector<Case> cases = {
      {"nothing recorded meanwhile", "-", true, "", entry + "0.from = \"first#suse\"\n"},
      {"the same key recorded meanwhile", entry, false, "", entry},
      {"the key trusted for every name meanwhile", "0.name = \"*\"\n0.key = \"" + key + "\"\n", false, "",
       "0.name = \"*\"\n0.key = \"" + key + "\"\n"},
      {"another key recorded meanwhile", "0.name = \"app\"\n0.key = \"" + kA + "\"\n", false,
       "untrusted key : " + key, "0.name = \"app\"\n0.key = \"" + kA + "\"\n"},
      {"trust turned off meanwhile", "enforce = False\n", false, "", "enforce = False\n"},
  };
  for (const auto& c : cases) {
    // Removing a missing file is no error, so the first case can pass through here too.
    fs::remove(path);
    if (c.meanwhile != "-") {
      kpack::WriteText(path, c.meanwhile);
      ::chmod(path.c_str(), 0600);
    }
    auto [added, err] = TrustFirstUse(path, "app", pem);
    EXPECT_EQ(added, c.added) << c.what;
    EXPECT_EQ(err.message(), c.err) << c.what;
    // In the four cases that add nothing, the text must equal what was there before, so even a
    // rewrite with the same meaning but other text would fail.
    EXPECT_EQ(kpack::ReadText(path), c.after) << c.what;
  }
}

// Two processes that add names at the same moment, many times over: every
// name of both is in the file at the end.
TEST(TrustFile, TwoWritersAtOnceKeepBothSets) {
  kpack::ScratchDir dir;
  const fs::path path = dir.path / "trust.kdb";
  // Many rounds make the two read, change and write cycles overlap. The file does not exist at
  // first, so its creation is contested as well.
  constexpr int kEach = 150;
  pid_t children[2];
  for (int w = 0; w < 2; ++w) {
    children[w] = ::fork();
    ASSERT_GE(children[w], 0);
    // A child reports through its exit status, since a failed expectation in it would not reach
    // the parent. It leaves by _exit, which skips destructors, so dir is not destroyed while the
    // other process still writes there.
    if (children[w] == 0) {
      for (int i = 0; i < kEach; ++i) {
        std::string name = std::to_string(i);
        // Makes "7" into "a7" in one child and "b7" in the other, so the two sets never share a
        // name.
        name.insert(name.begin(), w == 0 ? 'a' : 'b');
        if (add(path, name, w == 0 ? kA : kB)) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit; a child killed by a signal fails the
    // first half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto [trust, err] = ReadTrust(path);
  ASSERT_FALSE(err) << err.message();
  std::set<std::string> names;
  for (const TrustEntry& e : trust.entries) names.insert(e.name);
  // 300 different names. A writer that saved over the other's change from a stale read would lower
  // this count; a name added twice would raise only the count of entries below.
  EXPECT_EQ(names.size(), 2u * kEach);
  EXPECT_EQ(trust.entries.size(), 2u * kEach);
  for (const auto& e : fs::directory_iterator(dir.path)) EXPECT_EQ(e.path().filename(), "trust.kdb");
}

}  // namespace
