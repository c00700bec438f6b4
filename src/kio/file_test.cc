#include "kio/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The device on which every write fails for want of space. The checks of a
// full disk cannot be made without it, so a test that misses it fails: it is
// checked to be a device first, since opening it to append would otherwise
// make a plain file by its name, on which writes succeed.
constexpr char kFull[] = "/dev/full";

TEST(File, SizeFollowsLinks) {
  TempDir tmp;
  WriteFile(tmp.path / "f", "12345");
  WriteFile(tmp.path / "empty", "");
  fs::path old = fs::current_path();
  fs::current_path(tmp.path);

  EXPECT_EQ(kio::Size("f"), 5);
  EXPECT_EQ(kio::Size("empty"), 0);
  EXPECT_EQ(kio::Size("missing"), -1);
  EXPECT_EQ(kio::Size(std::string("f\0x", 3)), -1);
  fs::current_path(old);
}

TEST(File, OpenModes) {
  TempDir tmp;
  std::string f = (tmp.path / "f").string();
  mode_t old_mask = ::umask(022);
  for (std::string bad : {"", "rw", "R", "b", "ww"}) {
    auto [file, err] = kio::Open(f, bad);
    EXPECT_EQ(err.message(), "invalid mode") << bad;
    EXPECT_FALSE(file);
  }
  EXPECT_TRUE(kio::Open(f, "r").second);  // missing: the platform's error
  EXPECT_TRUE(kio::Open(f + std::string("\0x", 2), "w").second);
  EXPECT_FALSE(fs::exists(f));

  struct Case {
    std::string mode;
    fs::perms perms;
  };
  for (const Case& c : {Case{"w", fs::perms(0644)}, Case{"a", fs::perms(0644)}, Case{"x", fs::perms(0755)}}) {
    fs::remove(f);
    auto [file, err] = kio::Open(f, c.mode);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(fs::status(f).permissions(), c.perms) << c.mode;
  }
  ::umask(old_mask);

  WriteFile(f, "old content");
  { auto [file, err] = kio::Open(f, "w"); }
  EXPECT_EQ(fs::file_size(f), 0u);

  WriteFile(f, "ab");
  {
    auto [file, err] = kio::Open(f, "a");
    file.Seek(0);
    kio::Write(file, kio::AsBytes("cd"));
  }
  EXPECT_EQ(fs::file_size(f), 4u);
}

TEST(File, ReadShortAndWhole) {
  TempDir tmp;
  std::string f = (tmp.path / "f").string();
  WriteFile(f, "hello world");
  auto [file, err] = kio::Open(f, "r");
  ASSERT_FALSE(err);

  EXPECT_TRUE(kio::Read(file, 0).first.empty());
  EXPECT_EQ(kio::AsText(kio::Read(file, 6).first), "hello ");
  // The rest of the file from the position.
  EXPECT_EQ(kio::AsText(kio::Read(file, -1).first), "world");
  // At the end: nothing is there, so nothing is returned.
  EXPECT_TRUE(kio::Read(file, 4).first.empty());
  // Some bytes, fewer than asked: the block keeps its size, zero-filled.
  file.Seek(9);
  auto [tail, tail_err] = kio::Read(file, 5);
  EXPECT_FALSE(tail_err);
  EXPECT_EQ(kio::AsText(tail), std::string("ld\0\0\0", 5));
  // A position beyond the end with a negative size cannot be read.
  file.Seek(100);
  EXPECT_THROW(kio::Read(file, -1), kio::Fault);
}

TEST(File, ReadFullReportsShortAndFailedReads) {
  TempDir tmp;
  std::string f = (tmp.path / "f").string();
  WriteFile(f, "hello");
  auto [file, err] = kio::Open(f, "r");
  ASSERT_FALSE(err);
  kio::Bytes buf(8, 0xAA);
  auto [n, rerr] = kio::ReadFull(file, buf);
  EXPECT_FALSE(rerr);
  EXPECT_EQ(n, 5u);  // the file ended: a short count, nothing made up
  EXPECT_EQ(kio::AsText(kio::ByteView(buf).first(5)), "hello");
  EXPECT_EQ(buf[5], 0xAA);
  // Reading a directory fails with the platform's error.
  auto [dir, derr] = kio::Open(tmp.path.string(), "r");
  ASSERT_FALSE(derr);
  auto [dn, dirr] = kio::ReadFull(dir, buf);
  EXPECT_EQ(dn, 0u);
  EXPECT_EQ(dirr.message(), std::strerror(EISDIR));
}

TEST(File, WriteAndRest) {
  TempDir tmp;
  std::string f = (tmp.path / "f").string();
  auto [file, err] = kio::Open(f, "w");
  auto [rest, werr] = kio::Write(file, kio::Bytes{});
  EXPECT_FALSE(werr);
  EXPECT_TRUE(rest.empty());
  std::tie(rest, werr) = kio::Write(file, kio::AsBytes("data"));
  EXPECT_FALSE(werr);
  EXPECT_EQ(fs::file_size(f), 4u);

  // A write that fails hands back everything not written, with the error.
  auto [ro, roerr] = kio::Open(f, "r");
  std::tie(rest, werr) = kio::Write(ro, kio::AsBytes("xyz"));
  EXPECT_TRUE(werr);
  EXPECT_EQ(kio::AsText(rest), "xyz");

  // A full disk is reported, with the bytes that did not fit.
  ASSERT_TRUE(fs::is_character_file(kFull)) << kFull << " is no device: a full disk cannot be written to";
  auto [full, ferr] = kio::Open(kFull, "a");
  ASSERT_FALSE(ferr) << "cannot open " << kFull << " to write to a full disk: " << ferr.message();
  std::tie(rest, werr) = kio::Write(full, kio::AsBytes("abc"));
  EXPECT_TRUE(werr);
  EXPECT_EQ(rest.size(), 3u);
}

TEST(File, ReplaceFileWritesThroughNoLink) {
  TempDir tmp;
  const std::string f = (tmp.path / "state").string();
  WriteFile(f, "old");
  // What a neighbour (or a killed run) left at the new file's name is
  // removed as it is, never written through.
  WriteFile(tmp.path / "victim", "victim");
  fs::create_symlink(tmp.path / "victim", f + ".new");
  for (bool sync : {false, true}) {
    EXPECT_FALSE(kio::ReplaceFile(f, sync ? "synced" : "new", 0640, sync));
    std::ifstream in(f);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), sync ? "synced" : "new");
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms(0640));
  }
  std::ifstream victim(tmp.path / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "victim");
  EXPECT_FALSE(fs::exists(f + ".new"));
  // A folder that is not there: an error, and nothing left behind.
  EXPECT_TRUE(kio::ReplaceFile((tmp.path / "no" / "state").string(), "x", 0600, false));
}

TEST(File, CopyRangeAndReadAt) {
  TempDir tmp;
  const std::string src = (tmp.path / "src").string(), dst = (tmp.path / "dst").string();
  WriteFile(src, "0123456789abcdef");
  auto [from, ferr] = kio::Open(src, "r");
  ASSERT_FALSE(ferr);

  kio::Bytes buf(5);
  auto [n, rerr] = kio::ReadAt(from, 3, buf);
  EXPECT_FALSE(rerr);
  EXPECT_EQ(kio::AsText(kio::ByteView(buf).first(n)), "34567");
  std::tie(n, rerr) = kio::ReadAt(from, 14, buf);  // the file ends first
  EXPECT_EQ(n, 2u);

  struct Case {
    std::int64_t offset, size, step, copied;
    std::string out;
  };
  for (const Case& c : {Case{2, 10, 4, 10, "23456789ab"}, Case{0, 16, 16, 16, "0123456789abcdef"},
                        Case{12, 10, 3, 4, "cdef"}, Case{0, 0, 4, 0, ""}}) {
    auto [to, terr] = kio::Open(dst, "w");
    std::unique_ptr<std::uint8_t[]> buffer;
    auto [copied, cerr] = kio::CopyRange(from, c.offset, to, c.size, c.step, buffer);
    EXPECT_FALSE(cerr) << cerr.message();
    EXPECT_EQ(copied, c.copied);
    to.Close();
    std::ifstream in(dst, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.out) << c.offset << "+" << c.size;
  }

  // Told after each step; false stops the copy there, through the kernel and
  // through the buffer (to a pipe, which the kernel does not copy to).
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  kio::File pipe_in(pipe_fds[0]), pipe_out(pipe_fds[1]);
  auto [file_out, out_err] = kio::Open(dst, "w");
  for (kio::File* out : {&file_out, &pipe_out}) {
    std::vector<std::int64_t> told;
    std::unique_ptr<std::uint8_t[]> buffer;
    auto [copied, cerr] = kio::CopyRange(from, 0, *out, 16, 4, buffer, [&](std::int64_t n) {
      told.push_back(n);
      return n < 8;
    });
    EXPECT_EQ(cerr.message(), "stopped");
    EXPECT_EQ(copied, 8);
    EXPECT_EQ(told, (std::vector<std::int64_t>{4, 8}));
  }
  EXPECT_EQ(kio::Read(pipe_in, 8).first, kio::ToBytes("01234567"));

  // A write that cannot be made is reported, not taken for success.
  ASSERT_TRUE(fs::is_character_file(kFull)) << kFull << " is no device: a full disk cannot be copied to";
  auto [full, full_err] = kio::Open(kFull, "a");
  ASSERT_FALSE(full_err) << "cannot open " << kFull << " to copy to a full disk: " << full_err.message();
  std::unique_ptr<std::uint8_t[]> buffer;
  auto [copied, cerr] = kio::CopyRange(from, 0, full, 8, 4, buffer);
  EXPECT_TRUE(cerr);
  EXPECT_LT(copied, 8);
}

}  // namespace
