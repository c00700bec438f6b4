/*
 * Checks the shared helpers through their public calls: hex and number text, errors, paths, reads
 * and writes, range copies, terminal text and the removal of directory trees. Tests that need
 * files work on real ones in a TempDir of their own, which is deleted when the test ends. Many
 * tests run a table of cases through one loop. Some change state of the whole process, namely the
 * working directory, the umask, standard input and the descriptor limit, and put it back once the
 * calls under test are done.
 */
#include "kio/kio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A folder of its own for one test. mkdtemp overwrites the six X's in t's own buffer, so t must be
// a writable string. The destructor removes links as links, so what they point to outside stays.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "kio-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// The temporary stream closes at the end of the statement, so the bytes can be read back as soon
// as this returns; what the file held before is cut off.
void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

TEST(Hex, BreadAndBprint) {
  struct Case {
    std::string hex;
    kio::Bytes bytes;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"0aFF", {0x0a, 0xff}, ""},
      {"00ab", {0x00, 0xab}, ""},
      {"abc", {}, "not even length"},
      {"g", {}, "not even length"},  // the length test comes first
      {"0g", {}, "invalid character"},
      {"g0", {}, "invalid character"},
      {std::string("0\0", 2), {}, "invalid character"},
  };
  for (const auto& c : cases) {
    auto [bytes, err] = kio::Bread(c.hex);
    EXPECT_EQ(err.message(), c.err) << c.hex;
    EXPECT_EQ(bytes, c.bytes) << c.hex;
    if (c.err.empty()) {
      std::string lower = c.hex;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
      EXPECT_EQ(kio::Bprint(bytes), lower);
    }
  }
}

TEST(Hex, BequalComparesLengthAndBytes) {
  EXPECT_TRUE(kio::Bequal(kio::Bytes{}, kio::Bytes{}));
  EXPECT_TRUE(kio::Bequal(kio::Bytes{1, 2}, kio::Bytes{1, 2}));
  EXPECT_FALSE(kio::Bequal(kio::Bytes{1, 2}, kio::Bytes{1, 2, 0}));
  EXPECT_FALSE(kio::Bequal(kio::Bytes{1, 2}, kio::Bytes{1, 3}));
}

TEST(Error, PrintsNilWhenAbsent) {
  EXPECT_EQ(kio::Error().str(), "%!s(<nil>)");
  EXPECT_FALSE(kio::Error());
  EXPECT_TRUE(kio::Error("get fail"));
  EXPECT_EQ(kio::Error("get fail").str(), "get fail");
}

TEST(Paths, AbsAndSize) {
  TempDir tmp;
  fs::create_directory(tmp.path / "d");
  WriteFile(tmp.path / "f", "12345");
  WriteFile(tmp.path / "empty", "");
  fs::create_directory_symlink(tmp.path / "d", tmp.path / "link");
  std::string base = tmp.path.string();
  fs::path old = fs::current_path();
  // Abs and Size are asked about relative names here, so the working directory decides what they
  // find; it is put back before TempDir removes this one.
  fs::current_path(tmp.path);

  EXPECT_EQ(kio::Abs("d"), base + "/d/");
  EXPECT_EQ(kio::Abs("d/"), base + "/d/");
  // Cleaning drops the empty and dot parts and lets ".." take back the "d" before it; the final
  // slash comes from finding a directory there.
  EXPECT_EQ(kio::Abs("./d//../d/."), base + "/d/");
  EXPECT_EQ(kio::Abs("f"), base + "/f");
  EXPECT_EQ(kio::Abs("link"), base + "/link/");
  EXPECT_EQ(kio::Abs(""), base + "/");
  EXPECT_EQ(kio::Abs("/"), "/");
  EXPECT_EQ(kio::Abs("/.."), "/");
  EXPECT_THROW(kio::Abs("missing"), kio::Fault);
  EXPECT_THROW(kio::Abs(std::string("f\0x", 3)), kio::Fault);

  EXPECT_EQ(kio::Size("f"), 5);
  EXPECT_EQ(kio::Size("empty"), 0);
  EXPECT_EQ(kio::Size("missing"), -1);
  EXPECT_EQ(kio::Size(std::string("f\0x", 3)), -1);
  fs::current_path(old);
}

TEST(Files, OpenModes) {
  TempDir tmp;
  std::string f = (tmp.path / "f").string();
  // Permissions of new files depend on the process's mask, so it is fixed: 0777 less 022 gives the
  // 0755 expected for "x".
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
    // Append mode puts each write at the end whatever the position: 2 bytes and 2 more make 4,
    // where a write at 0 would leave 2.
    file.Seek(0);
    kio::Write(file, kio::AsBytes("cd"));
  }
  EXPECT_EQ(fs::file_size(f), 4u);
}

TEST(Files, ReadShortAndWhole) {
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
  // Of the 11 bytes, 2 lie past position 9; the other 3 of the 5 asked for are zeros.
  auto [tail, tail_err] = kio::Read(file, 5);
  EXPECT_FALSE(tail_err);
  EXPECT_EQ(kio::AsText(tail), std::string("ld\0\0\0", 5));
  // A position beyond the end with a negative size cannot be read.
  file.Seek(100);
  EXPECT_THROW(kio::Read(file, -1), kio::Fault);
}

TEST(Files, ReadFullReportsShortAndFailedReads) {
  TempDir tmp;
  std::string f = (tmp.path / "f").string();
  WriteFile(f, "hello");
  auto [file, err] = kio::Open(f, "r");
  ASSERT_FALSE(err);
  // The fill shows which bytes were touched: after a read of 5 into 8, buf[5] must still be 0xAA,
  // unlike Read, which pads with zeros.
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

TEST(Files, WriteAndRest) {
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
  auto [full, ferr] = kio::Open("/dev/full", "a");
  if (!ferr) {
    std::tie(rest, werr) = kio::Write(full, kio::AsBytes("abc"));
    EXPECT_TRUE(werr);
    EXPECT_EQ(rest.size(), 3u);
  }
}

TEST(Files, ReplaceFileWritesThroughNoLink) {
  TempDir tmp;
  const std::string f = (tmp.path / "state").string();
  WriteFile(f, "old");
  // What a neighbour (or a killed run) left at the new file's name is
  // removed as it is, never written through.
  WriteFile(tmp.path / "victim", "victim");
  // Writing straight to this name would follow the link and overwrite victim. Only the first round
  // meets the link; the second replaces the file that the first one made.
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

TEST(Console, PadLeftCountsCharacters) {
  EXPECT_EQ(kio::PadLeft("abc", 5), "  abc");
  // Each accented letter takes two bytes, so this text has 5 bytes but 3 characters and gets two
  // spaces; counting bytes would add none.
  EXPECT_EQ(kio::PadLeft("\xc3\xa9t\xc3\xa9", 5), "  \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(kio::PadLeft("toolongname", 3), "toolongname");
  EXPECT_EQ(kio::PadLeft("", 2), "  ");
}

// Valid UTF-8 text passes; control characters, and bytes that form no valid character, come out as
// \x and two hex digits for each byte. Some literals are split in two because a hex escape would
// otherwise take the digits 31 that follow as its own.
TEST(Console, VisibleEscapesControlsAndKeepsText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x93\xa6"},  // Unicode
      {"\x1b[2J", "\\x1b[2J"},                                  // clear screen
      {"\x1b]52;c;QQ==\x07", "\\x1b]52;c;QQ==\\x07"},            // clipboard write
      {"ok\rbad\bx\x7f", "ok\\x0dbad\\x08x\\x7f"},              // CR, BS, DEL
      {"a\tb\nc", "a\\x09b\\x0ac"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\xc2\x9b" "31m", "\\xc2\\x9b" "31m"},                     // C1 CSI in UTF-8
      {"\x9b" "31m", "\\x9b" "31m"},                                // a lone 8-bit CSI
      {"\xc0\xaf \xed\xa0\x80 \xe2\x9c", "\\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x9c"},  // overlong, surrogate, cut
      {"\xc2\xa0", "\xc2\xa0"},                                   // no-break space is text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kio::Visible(c.in), c.out) << kio::Bprint(kio::AsBytes(c.in));
    EXPECT_EQ(kio::HasControl(c.in), c.in != c.out) << kio::Bprint(kio::AsBytes(c.in));
    // Appended after a line's earlier fields, which stay as they are.
    std::string line = "7 \x01";
    kio::AppendVisible(line, c.in);
    EXPECT_EQ(line, "7 \x01" + c.out) << kio::Bprint(kio::AsBytes(c.in));
  }
}

// Standard input is read through one reader for the whole process, so this is
// the only test that touches it.
TEST(Console, InputKeepsAnswersTypedAhead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  // One write holds four answers: a line ended by CR LF, an empty line, one with spaces at its
  // end, and one with no newline. Its 21 bytes fit in the pipe, so the write needs no reader.
  const std::string typed = "first\r\n\nsecond  \nlast";
  ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(fds[1]);

  testing::internal::CaptureStdout();
  // Starts as true, so the first check proves that Input itself sets it to false.
  bool ended = true;
  EXPECT_EQ(kio::Input("? ", &ended), "first");
  EXPECT_FALSE(ended);
  // An empty line and the end of input both return an empty string; only ended tells them apart.
  EXPECT_EQ(kio::Input("? ", &ended), "");
  EXPECT_FALSE(ended);
  EXPECT_EQ(kio::Input("? ", &ended), "second  ");
  EXPECT_EQ(kio::Input("? ", &ended), "last");  // a partial last line is an answer
  EXPECT_FALSE(ended);
  EXPECT_EQ(kio::Input("? ", &ended), "");
  EXPECT_TRUE(ended);
  EXPECT_EQ(kio::Input("? "), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "? ? ? ? ? ? ");
  ::dup2(saved, 0);
}

}  // namespace

namespace {

// Text that is not wholly an optional sign and decimal digits gives 0, the same as a real zero, so
// the result alone cannot tell them apart. A number out of range goes to the nearest limit:
// 9223372036854775808 is one above INT64_MAX and becomes it.
TEST(Numbers, ParseIntIsStrictAndClamps) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"0", 0}, {"42", 42}, {"+7", 7}, {"-00012", -12}, {"-0", 0},
      {"", 0}, {"+", 0}, {"-", 0}, {" 1", 0}, {"1 ", 0}, {"1.0", 0}, {"0x10", 0}, {"++1", 0},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"-99999999999999999999999", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(kio::ParseInt(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace

namespace {

TEST(Files, CopyRangeAndReadAt) {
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
  // A size of 10 in steps of 4 is 4, 4 and 2. A range that runs past the end, 10 from offset 12,
  // copies the 4 bytes there are without an error, so a caller must compare the count.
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
    // The callback gets the running total, not the step's own size: 4, then 8, where 8 < 8 is
    // false and the copy ends with half of the 16 bytes done.
    auto [copied, cerr] = kio::CopyRange(from, 0, *out, 16, 4, buffer, [&](std::int64_t n) {
      told.push_back(n);
      return n < 8;
    });
    EXPECT_EQ(cerr.message(), "stopped");
    EXPECT_EQ(copied, 8);
    EXPECT_EQ(told, (std::vector<std::int64_t>{4, 8}));
  }
  // Asks for just the 8 bytes that the pipe holds; its write end is still open, so a read for more
  // would wait.
  EXPECT_EQ(kio::Read(pipe_in, 8).first, kio::ToBytes("01234567"));

  // A write that cannot be made is reported, not taken for success.
  auto [full, full_err] = kio::Open("/dev/full", "a");
  if (!full_err) {
    std::unique_ptr<std::uint8_t[]> buffer;
    auto [copied, cerr] = kio::CopyRange(from, 0, full, 8, 4, buffer);
    EXPECT_TRUE(cerr);
    EXPECT_LT(copied, 8);
  }
}

}  // namespace

namespace {

TEST(Directories, OpenAtNeverFollowsALink) {
  TempDir tmp;
  WriteFile(tmp.path / "victim", "theirs");
  fs::create_symlink(tmp.path / "victim", tmp.path / "link");
  auto [dir, err] = kio::Open(tmp.path.string(), "r");
  ASSERT_FALSE(err);
  // The link cases must fail on the link itself: O_TRUNC through it would empty victim, which is
  // read again below. With O_CREAT and O_EXCL a name that exists, link or not, gives EEXIST.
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
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link", "new", "victim"}));
}

TEST(Directories, RemoveAtTakesAnyDepthInFewDescriptorsAndFollowsNoLink) {
  TempDir tmp;
  fs::create_directories(tmp.path / "theirs/keep");
  WriteFile(tmp.path / "theirs/keep/file", "theirs");
  // A tree far deeper than a path can name, with files, an empty directory
  // and links to the neighbour's folder on the way.
  fs::create_directory(tmp.path / "tree");
  // The tree is built level by level from an open descriptor: 5000 levels of "d/" make a path of
  // 10000 bytes, more than the 4096 that Linux takes in one call.
  int fd = ::open((tmp.path / "tree").c_str(), O_RDONLY | O_DIRECTORY);
  for (int depth = 0; depth < 5000; ++depth) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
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
  // Only the soft limit goes down; with the hard one unchanged, the process may raise it again
  // afterwards.
  few.rlim_cur = 32;
  ::setrlimit(RLIMIT_NOFILE, &few);
  // The results are kept until the limit is back, so that the checks do not run short of
  // descriptors themselves. The final slash must not turn the removal of a link into that of its
  // target.
  const kio::Error tree_err = kio::RemoveAt(dir, "tree/");
  const kio::Error link_err = kio::RemoveAt(dir, "top link/");
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_FALSE(tree_err) << tree_err.message();
  EXPECT_FALSE(link_err) << link_err.message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "tree")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path / "top link")));
  std::ifstream in(tmp.path / "theirs/keep/file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");

  // A name that is not there counts as removed.
  EXPECT_FALSE(kio::RemoveAt(dir, "missing"));
  // These names stand for the folder itself, its parent or the root, not for an entry in it;
  // "theirs/.." leads back to the folder.
  for (const char* name : {".", "..", "theirs/..", "/"}) EXPECT_EQ(kio::RemoveAt(dir, name), kio::Errno(EINVAL)) << name;
  EXPECT_TRUE(fs::exists(tmp.path / "theirs/keep/file"));
}

}  // namespace
