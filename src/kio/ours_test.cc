// The rules by which a file is ours, for each use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kio/kio.h"
#include "kio/test_util.h"

namespace {

// Each case is one file put to all three uses in turn, so a row shows where the stricter use
// starts to refuse what the looser one lets pass.
TEST(OursTest, EachUseAsksMoreOfTheFile) {
  kio_test::TempDir dir;
  const auto path = dir.path / "f";
  struct Case {
    std::string what;
    unsigned mode;
    bool other_owner, second_name;
    std::string read, write, trust;  // the rule each use finds broken; empty: ours
  };
  const std::vector<Case> cases = {
      {"a file of ours alone", 0644, false, false, "", "", ""},
      {"writable by the group", 0664, false, false, "", "", "writable by others"},
      {"writable by all", 0646, false, false, "", "", "writable by others"},
      {"with a second name", 0644, false, true, "", "has other names", "has other names"},
      {"a neighbour's", 0644, true, false, "not this user's", "not this user's", "not this user's"},
  };
  for (const auto& c : cases) {
    // Both names go before each round: link() would fail on a "g" that is still there, and a
    // leftover second name would count against the next file.
    std::filesystem::remove(path);
    std::filesystem::remove(dir.path / "g");
    kio_test::WriteFile(path, "x");
    // Set outright, since the umask could have taken away the group and other write bits that the
    // cases need.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.second_name) {
      ASSERT_EQ(::link(path.c_str(), (dir.path / "g").c_str()), 0);
    }
    if (c.other_owner) {
      // A group of -1 leaves the group as it is, so only the owner differs from this user.
      ASSERT_EQ(::chown(path.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0)
          << "a file of another user needs root";
    }
    kio::File f(::open(path.c_str(), O_RDONLY));
    ASSERT_TRUE(f);
    EXPECT_EQ(kio::Ours(f.fd(), kio::Use::kRead).message(), c.read) << c.what;
    EXPECT_EQ(kio::Ours(f.fd(), kio::Use::kWrite).message(), c.write) << c.what;
    EXPECT_EQ(kio::Ours(f.fd(), kio::Use::kTrust).message(), c.trust) << c.what;
  }
  kio::File folder(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(kio::Ours(folder.fd(), kio::Use::kRead).message(), "not a regular file");
}

}  // namespace
