/*
 * Checks against a real temporary directory that opening, listing and removing by name relative to
 * an open directory act on the entry itself and not on what a link points to. Each test plants a
 * file that stands for someone else's data, runs the calls through the handle from kio::Open, then
 * reads that file back to prove it was untouched.
 */
#include "kio/tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kio/test_util.h"

namespace {

namespace fs = std::filesystem;
using kio_test::TempDir;
using kio_test::WriteFile;

TEST(Tree, OpenAtNeverFollowsALink) {
  TempDir tmp;
  WriteFile(tmp.path / "victim", "theirs");
  fs::create_symlink(tmp.path / "victim", tmp.path / "link");
  auto [dir, err] = kio::Open(tmp.path.string(), "r");
  ASSERT_FALSE(err);
  // O_EXCL makes an existing link count as a taken name, so that case gives EEXIST, not ELOOP. The
  // O_TRUNC case would empty "victim" if the link were followed, which the read after the loop
  // would show.
  struct Case {
    const char* name;
    int flags;
    int errnum;  // 0: opened
  } cases[] = {
      {"link", O_RDONLY, ELOOP},
      {"link", O_RDWR | O_CREAT | O_TRUNC, ELOOP},
      {"link", O_RDWR | O_CREAT | O_EXCL, EEXIST},
      {"victim", O_RDWR | O_CREAT | O_EXCL, EEXIST},
      {"new", O_RDWR | O_CREAT | O_EXCL, 0},
      {"victim", O_RDONLY | O_DIRECTORY, ENOTDIR},
  };
  for (const Case& c : cases) {
    auto [file, open_err] = kio::OpenAt(dir, c.name, c.flags, 0600);
    EXPECT_EQ(open_err.message(), c.errnum ? std::strerror(c.errnum) : "") << c.name << " " << c.flags;
    EXPECT_EQ(static_cast<bool>(file), c.errnum == 0);
  }
  std::ifstream in(tmp.path / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
  auto [names, names_err] = kio::Names(dir);
  // Directory order is unspecified, so sort before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link", "new", "victim"}));
}

TEST(Tree, RemoveAtTakesAnyDepthInFewDescriptorsAndFollowsNoLink) {
  TempDir tmp;
  fs::create_directories(tmp.path / "theirs/keep");
  WriteFile(tmp.path / "theirs/keep/file", "theirs");
  // A tree far deeper than a path can name, with files, an empty directory
  // and links to the neighbour's folder on the way.
  fs::create_directory(tmp.path / "tree");
  int fd = ::open((tmp.path / "tree").c_str(), O_RDONLY | O_DIRECTORY);
  // Each level is made relative to its parent's descriptor: 5000 times "d/" is about 10000 bytes,
  // past Linux's PATH_MAX of 4096.
  for (int depth = 0; depth < 5000; ++depth) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    // True at depths 0, 1000, 2000, 3000 and 4000.
    if (depth % 1000 == 0) {
      ASSERT_EQ(::symlinkat((tmp.path / "theirs").c_str(), fd, "link"), 0);
      ASSERT_EQ(::mkdirat(fd, "empty", 0700), 0);
      ::close(::openat(fd, "file", O_WRONLY | O_CREAT, 0600));
    }
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  fs::create_directory_symlink(tmp.path / "theirs", tmp.path / "top link");
  auto [dir, err] = kio::Open(tmp.path.string(), "r");
  ASSERT_FALSE(err);

  // Far fewer descriptors than levels.
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit few = old;
  // Only the soft limit drops, so it can be raised again without privilege.
  few.rlim_cur = 32;
  ::setrlimit(RLIMIT_NOFILE, &few);
  const kio::Error tree_err = kio::RemoveAt(dir, "tree/");
  // The trailing slash would normally resolve to the link's target; here the link itself must go.
  const kio::Error link_err = kio::RemoveAt(dir, "top link/");
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_FALSE(tree_err) << tree_err.message();
  EXPECT_FALSE(link_err) << link_err.message();
  // symlink_status does not follow links, so a leftover dangling link would still count.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "tree")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "top link")));
  std::ifstream in(tmp.path / "theirs/keep/file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");

  // A name that is already gone is no error.
  EXPECT_FALSE(kio::RemoveAt(dir, "missing"));
  for (const char* name : {".", "..", "theirs/..", "/"}) EXPECT_EQ(kio::RemoveAt(dir, name), kio::Errno(EINVAL)) << name;
  EXPECT_TRUE(fs::exists(tmp.path / "theirs/keep/file"));
}

}  // namespace
