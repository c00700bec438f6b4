/*
 * Implements descriptor-based file work, removal of directory trees, path cleaning, line input,
 * and small hex, integer and UTF-8 helpers over POSIX and Linux calls. Descriptors travel in
 * `File` values that close them. Platform failures mostly come back as an `Error` built from errno
 * at once, before a later call can change it, while `Abs` and parts of `Read` throw `Fault`. Path
 * functions built on views refuse a NUL byte, since the C calls would stop at it and act on a
 * shorter name. The one state kept between calls is the standard input buffer that `Input` drains.
 */
#include "kio/kio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

namespace kio {

namespace {

// Linux moves a little under 2 GiB at most in one read or write, so a whole block fits in a single
// call. `Read` depends on that, as it makes one successful read per block.
constexpr std::int64_t kBlock = std::int64_t{1} << 30;
constexpr char kHex[] = "0123456789abcdef";

// Cleans a path as text, the way a shell user reads it.
std::string Clean(std::string_view path) {
  // Works on the text alone, so a symbolic link before ".." is not resolved. "/a/./b//../c"
  // becomes "/a/c", "a/.." becomes ".", and "../x" keeps its leading "..".
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // `<=` lets the piece after the last slash be handled, even an empty one; `i` then becomes size
  // + 1 and ends the loop.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be cancelled by the next one: "../.." has to stay two steps up. At the
      // root there is nothing above, so "/.." drops it and gives "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (!rooted && parts.empty()) return std::string(1, '.');
  std::string out(rooted ? 1 : 0, '/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out;
}

// The one reader of standard input for the whole process.
struct StdinReader {
  // Bytes from `pos` up to `len` have been read but not yet handed out; the two being equal means
  // the buffer is used up.
  char buf[4096];
  std::size_t pos = 0;
  std::size_t len = 0;
  bool ended = false;
};

// Bytes past the end of a line wait here for the next `Input`. Other readers of descriptor 0 do
// not see them, so standard input should be read through `Input` alone.
StdinReader& Stdin() {
  static StdinReader reader;
  return reader;
}

}  // namespace

// Without an error it returns a static empty string, so the reference stays valid in that case
// too.
const std::string& Error::message() const {
  static const std::string kEmpty;
  return message_ ? *message_ : kEmpty;
}

std::string Error::str() const { return message_ ? *message_ : "%!s(<nil>)"; }

Error Errno(int errnum) { return Error(std::strerror(errnum)); }

// Returns one line without its "\n" or "\r\n". An empty line and the end of input both return "",
// and only `ended` tells them apart. A last line that lacks a newline is still returned with
// `ended` false; the call after it reports the end.
std::string Input(std::string_view prompt, bool* ended) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  // The prompt has no newline to push it out, so it must be flushed before the read below can
  // block.
  std::fflush(stdout);
  StdinReader& in = Stdin();
  std::string line;
  bool got = false;
  for (;;) {
    if (in.pos == in.len) {
      if (in.ended) break;
      ssize_t n = ::read(0, in.buf, sizeof in.buf);
      if (n < 0 && errno == EINTR) continue;
      // A failed read counts as the end too, and `ended` is remembered, so later calls do not read
      // again.
      if (n <= 0) {
        in.ended = true;
        break;
      }
      in.pos = 0;
      in.len = static_cast<std::size_t>(n);
    }
    const char* start = in.buf + in.pos;
    const void* nl = std::memchr(start, '\n', in.len - in.pos);
    // The newline is taken with the line. With "a\nb\n" in the buffer, this call takes 2 bytes and
    // the next one finds "b\n" without reading.
    std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : in.len - in.pos;
    line.append(start, take);
    in.pos += take;
    got = true;
    if (nl) break;
  }
  if (ended) *ended = !got;
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    // A "\r" goes only when a newline followed it; one at the very end of the input stays in the
    // line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return line;
}

bool Bequal(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// Decodes pairs of hex digits of either case: "1F" gives 1 * 16 + 15 = 31. The even length checked
// first keeps index 2 * i + 1 in range. Empty text gives empty bytes and no error, and a bad digit
// discards what was decoded before it.
std::pair<Bytes, Error> Bread(std::string_view hex) {
  if (hex.size() % 2 != 0) return {{}, Error("not even length")};
  // Range tests, not a search per digit: kdb documents carry long hex texts.
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = value(hex[2 * i]);
    if (hi < 0) return {{}, Error("invalid character")};
    int lo = value(hex[2 * i + 1]);
    if (lo < 0) return {{}, Error("invalid character")};
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return {std::move(out), Error()};
}

// Writes two lower-case digits per byte, leading zeros included (10 gives "0a"), so `Bread` can
// turn the text back.
std::string Bprint(ByteView data) {
  std::string out(data.size() * 2, '0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

// Joins a relative path to the working directory before cleaning, so ".." can climb out of it:
// "../x" in "/srv" gives "/x". If the directory cannot be learnt, the cleaned but still relative
// path comes back with the error.
std::pair<std::string, Error> Absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return {Clean(path), Error()};
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    // ERANGE says only that the buffer is too small; it doubles until the name fits.
    if (errno != ERANGE) return {Clean(path), Errno(errno)};
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return {Clean(cwd + "/" + std::string(path)), Error()};
}

// The path must name something that can be opened for reading, or this throws. A directory is
// marked by a final slash.
std::string Abs(std::string_view path) {
  std::string abs = Absolute(path).first;
  std::replace(abs.begin(), abs.end(), '\\', '/');
  if (HasNul(abs)) throw Fault("cannot open a path that holds a NUL byte");
  // O_NONBLOCK: a named pipe must not hang the program here.
  int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw Fault("open " + abs + ": " + std::strerror(errno));
  // Asks the open descriptor rather than the name, so the answer is about the very thing that was
  // opened.
  struct stat st {};
  bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  // The root already ends in a slash and must not become "//".
  if (dir && abs.back() != '/') abs += '/';
  return abs;
}

std::int64_t Size(std::string_view path) {
  if (HasNul(path)) return -1;
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return -1;
  return st.st_size;
}

// "a/b" gives "a" and a bare "b" gives ".", so the result can always be opened as a folder name.
// With a final slash, "a/" gives "a" itself.
std::string FolderOf(std::string_view path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Flushes the folder's entries, which syncing a file does not promise to do for its name. It is
// best effort: failures are not reported.
void SyncFolderOf(std::string_view path) {
  if (HasNul(path)) return;
  File folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.fd());
}

Error ReplaceFile(const std::string& path, std::string_view text, unsigned mode, bool sync) {
  // One name beside the file, made anew each time: what a killed run or a
  // neighbour left there is removed (a link as a link) and never written
  // through, and no leftovers pile up.
  const std::string fresh = path + ".new";
  ::unlink(fresh.c_str());
  // Starts at 0600 so that nobody else can open the file before its final permissions are set.
  File file(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return Errno(errno);
  // Receives a finished `Error`, so the cause is read from errno before this unlink can overwrite
  // it.
  auto fail = [&fresh](const Error& cause) {
    ::unlink(fresh.c_str());
    return cause;
  };
  // Sets the bits exactly; a mode given to open would be reduced by the umask.
  if (::fchmod(file.fd(), static_cast<mode_t>(mode)) != 0) return fail(Errno(errno));
  if (auto err = Write(file, AsBytes(text)).second) return fail(err);
  // Must come before the rename, or a crash could leave `path` naming a file whose bytes never
  // reached the disk.
  if (sync && ::fsync(file.fd()) != 0) return fail(Errno(errno));
  // Some file systems report a failed write only at close, so this is checked while the old file
  // is still in place.
  if (auto err = file.Close()) return fail(err);
  if (::rename(fresh.c_str(), path.c_str()) != 0) return fail(Errno(errno));
  return Error();
}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a value to itself would close its own descriptor.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Error File::Close() {
  if (fd_ < 0) return Error();
  // `fd_` is cleared before the result is known. Linux frees the number even when close fails, and
  // a second close could hit a file opened since under the same number. A repeated `Close`
  // therefore does nothing.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? Error() : Errno(errno);
}

Error File::Seek(std::int64_t offset) {
  if (::lseek(fd_, offset, SEEK_SET) < 0) return Errno(errno);
  return Error();
}

std::pair<File, Error> Open(std::string_view path, std::string_view mode) {
  int flags = 0;
  mode_t perm = 0;
  if (mode == "r") {
    flags = O_RDONLY;
  } else if (mode == "w") {
    flags = O_RDWR | O_CREAT | O_TRUNC, perm = 0666;
  } else if (mode == "a") {
    // O_APPEND puts each write at the end whatever `Seek` did: with "ab" in the file, seeking to 0
    // and writing "cd" leaves 4 bytes.
    flags = O_RDWR | O_CREAT | O_APPEND, perm = 0666;
  } else if (mode == "x") {
    flags = O_RDWR | O_CREAT | O_TRUNC, perm = 0755;
  } else {
    return {File(), Error("invalid mode")};
  }
  if (HasNul(path)) return {File(), Errno(EINVAL)};
  // `perm` counts only when the file is created, and the umask narrows it: 0666 under 022 becomes
  // 0644.
  int fd = ::open(std::string(path).c_str(), flags | O_CLOEXEC, perm);
  if (fd < 0) return {File(), Errno(errno)};
  return {File(fd), Error()};
}

std::pair<Bytes, Error> Read(File& file, std::int64_t size) {
  if (size < 0) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return {{}, Errno(errno)};
    off_t pos = ::lseek(file.fd(), 0, SEEK_CUR);
    if (pos < 0) return {{}, Errno(errno)};
    // What is left from the position: 11 bytes with the position at 6 gives 5. A pipe has no
    // position, so it has already returned with the error of lseek.
    size = st.st_size - pos;
    if (size < 0) throw Fault("read: the position lies beyond the end of the file");
  }
  Bytes buf;
  try {
    // The new bytes are zero, which shows when a block is read short: asking for 5 bytes with 2
    // left returns those 2 and three zeros.
    buf.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    throw Fault("read: cannot allocate " + std::to_string(size) + " bytes");
  } catch (const std::length_error&) {
    throw Fault("read: cannot allocate " + std::to_string(size) + " bytes");
  }
  std::int64_t total = 0;
  for (std::int64_t off = 0; off < size; off += kBlock) {
    std::int64_t want = std::min(kBlock, size - off);
    ssize_t n;
    do {
      n = ::read(file.fd(), buf.data() + off, static_cast<std::size_t>(want));
    } while (n < 0 && errno == EINTR);
    // Cuts the buffer to the bytes counted in earlier blocks; at the end of the file on the first
    // block that is none.
    if (n <= 0) {
      buf.resize(static_cast<std::size_t>(total));
      return {std::move(buf), Error()};
    }
    total += n;
  }
  return {std::move(buf), Error()};
}

std::pair<std::size_t, Error> ReadFull(File& file, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::read(file.fd(), buf.data() + done, std::min<std::size_t>(kBlock, buf.size() - done));
    // A signal before any byte arrived is no failure. Bytes past `done` are not filled on a short
    // or failed read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, Errno(errno)};
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return {done, Error()};
}

std::pair<std::size_t, Error> ReadAt(File& file, std::int64_t offset, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::pread(file.fd(), buf.data() + done, std::min<std::size_t>(kBlock, buf.size() - done),
                              static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, Errno(errno)};
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return {done, Error()};
}

// `size - left` is the progress throughout. Both loops share `left`, so the second goes on exactly
// where the kernel stopped. `step` must be above zero, and a `buffer` passed in again must hold at
// least `step` bytes.
std::pair<std::int64_t, Error> CopyRange(File& from, std::int64_t offset, File& to, std::int64_t size,
                                         std::int64_t step, std::unique_ptr<std::uint8_t[]>& buffer,
                                         const std::function<bool(std::int64_t)>& moved) {
  loff_t at = offset;
  std::int64_t left = size;
  const auto go_on = [&] { return !moved || moved(size - left); };
  while (left > 0) {
    ssize_t n = ::copy_file_range(from.fd(), &at, to.fd(), nullptr,
                                  static_cast<std::size_t>(std::min(step, left)), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero or an error may mean the end of the source or a target the kernel will not serve, such
    // as a pipe. The buffer loop finds out which.
    if (n <= 0) break;
    left -= n;
    if (!go_on()) return {size - left, Error("stopped")};
  }
  if (left > 0 && !buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(step));
  while (left > 0) {
    const std::span<std::uint8_t> buf(buffer.get(), static_cast<std::size_t>(std::min(step, left)));
    auto [got, rerr] = ReadAt(from, offset + size - left, buf);
    // Writes before looking at `rerr`, so bytes read ahead of a failure still arrive.
    if (auto werr = Write(to, buf.first(got)).second) return {size - left, werr};
    left -= static_cast<std::int64_t>(got);
    if (rerr) return {size - left, rerr};
    if (got < buf.size()) break;
    if (!go_on()) return {size - left, Error("stopped")};
  }
  return {size - left, Error()};
}

std::pair<Bytes, Error> Write(File& file, ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t block_end = done + std::min<std::size_t>(kBlock, data.size() - done);
    while (done < block_end) {
      ssize_t n = ::write(file.fd(), data.data() + done, block_end - done);
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes becomes EIO, since trying again might never end.
      if (n <= 0) {
        Error err = n < 0 ? Errno(errno) : Errno(EIO);
        return {Bytes(data.begin() + static_cast<std::ptrdiff_t>(done), data.end()), err};
      }
      done += static_cast<std::size_t>(n);
    }
  }
  return {Bytes(), Error()};
}

void AdviseHugePages(const void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Rounds the start up and the end down to 2 MiB. For 6 MiB at address 3 MiB that is 4 to 8 MiB,
  // two blocks; a range holding no whole block is left alone.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::pair<File, Error> OpenAt(const File& dir, std::string_view name, int flags, unsigned perm) {
  if (HasNul(name)) return {File(), Errno(EINVAL)};
  const int fd =
      ::openat(dir.fd(), std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) return {File(), Errno(errno)};
  return {File(fd), Error()};
}

std::pair<std::vector<std::string>, Error> Names(const File& dir) {
  // A descriptor of its own: reading through `dir` would move its offset.
  const int fd = ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {{}, Errno(errno)};
  // On success the stream owns `fd` and closedir closes it; only on failure is it closed here.
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    return {{}, Errno(err)};
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return {{}, Errno(err)};
  return {std::move(names), Error()};
}

namespace {

// Unlinks every entry of the directory but its directories, whose names it
// returns.
std::pair<std::vector<std::string>, Error> RemoveFiles(const File& dir) {
  auto [names, err] = Names(dir);
  if (err) return {{}, err};
  std::vector<std::string> subdirs;
  for (std::string& name : names) {
    if (::unlinkat(dir.fd(), name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // Linux answers EISDIR when a directory is unlinked this way, which sorts directories out
    // without a stat for each name.
    if (errno != EISDIR) return {{}, Errno(errno)};
    subdirs.push_back(std::move(name));
  }
  return {std::move(subdirs), Error()};
}

}  // namespace

// Empties `dir` but keeps it. Depth costs memory, not descriptors: only the current directory
// stays open, and the way back is through "..". For a/b it enters a, then b, removes b from a,
// then a from `dir`.
Error RemoveBelow(const File& dir) {
  // The directories on the way down from `dir`, each with the names of its
  // directories still to remove and its identity, to know it again when we
  // come back up through "..".
  struct Level {
    std::vector<std::string> subdirs;
    dev_t dev;
    ino_t ino;
  };
  std::vector<Level> levels;
  File here(::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!here) return Errno(errno);
  // Empties `here` of files and pushes its level, so that `levels.back()` describes `here`. The
  // push may move the levels, so references into them must be fetched again.
  const auto enter = [&levels, &here]() -> Error {
    struct stat st {};
    if (::fstat(here.fd(), &st) != 0) return Errno(errno);
    auto [subdirs, err] = RemoveFiles(here);
    if (err) return err;
    levels.push_back({std::move(subdirs), st.st_dev, st.st_ino});
    return Error();
  };
  if (auto err = enter()) return err;
  for (;;) {
    Level& level = levels.back();
    if (!level.subdirs.empty()) {
      const std::string& name = level.subdirs.back();
      const int fd = ::openat(here.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        here = File(fd);
        if (auto err = enter()) return err;
        continue;
      }
      // Gone, or no longer a directory: whatever has the name now goes itself.
      if (errno != ENOENT) {
        if (errno != ENOTDIR && errno != ELOOP) return Errno(errno);
        if (::unlinkat(here.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return Errno(errno);
      }
      level.subdirs.pop_back();
      continue;
    }
    if (levels.size() == 1) return Error();
    File parent(::openat(here.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return Errno(errno);
    struct stat st {};
    if (::fstat(parent.fd(), &st) != 0) return Errno(errno);
    levels.pop_back();
    Level& up = levels.back();
    // If the directory was moved, ".." leads elsewhere, and removing the name there could hit a
    // stranger's directory.
    if (st.st_dev != up.dev || st.st_ino != up.ino) return Error("a directory was moved while it was removed");
    // The name stayed last in the parent's list while its directory was being emptied.
    // AT_REMOVEDIR takes only an empty directory, so entries added meanwhile make this fail.
    if (::unlinkat(parent.fd(), up.subdirs.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Errno(errno);
    }
    up.subdirs.pop_back();
    here = std::move(parent);
  }
}

// Removes a file, link or whole tree; a name that is already gone counts as success. Names ending
// in "." or ".." are refused, as are "" and "/".
Error RemoveAt(const File& dir, std::string_view name) {
  // A final "/" would have a link in the name's place followed.
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const std::string_view last = name.substr(name.rfind('/') + 1);
  if (HasNul(name) || last.empty() || last == "." || last == "..") return Errno(EINVAL);
  const std::string text(name);
  File sub(::openat(dir.fd(), text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) {
    if (errno == ENOENT) return Error();
    if (errno != ENOTDIR && errno != ELOOP) return Errno(errno);
    if (::unlinkat(dir.fd(), text.c_str(), 0) != 0 && errno != ENOENT) return Errno(errno);
    return Error();
  }
  if (auto err = RemoveBelow(sub)) return err;
  if (::unlinkat(dir.fd(), text.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Errno(errno);
  return Error();
}

// Returns 0 for text that is no decimal integer and clamps values out of range to the nearest
// limit.
std::int64_t ParseInt(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulate the magnitude, stopping at the limit of the sign.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t acc = 0;
  bool clamped = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so `acc` cannot pass `limit`. After clamping the loop still runs
    // on, because a later non-digit must give 0.
    if (clamped || acc > (limit - digit) / 10) {
      clamped = true;
    } else {
      acc = acc * 10 + digit;
    }
  }
  if (clamped) acc = limit;
  // Negating as unsigned lets the magnitude 2^63 become the smallest int64 without signed
  // overflow.
  return neg ? static_cast<std::int64_t>(0 - acc) : static_cast<std::int64_t>(acc);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é", two bytes, counts once.
std::size_t CountChars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` whose code
// point is not a control character, or 0: a control character (C0, DEL, C1)
// or a byte that starts no well-formed sequence.
std::size_t PrintableSequence(std::string_view s) {
  // `s` must not be empty, as its first byte is read unchecked.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x20 || c == 0x7F) return 0;
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  // C0 and C1 could only start overlong forms, so two-byte sequences need no such check below.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Overlong forms, surrogates, code points past Unicode and the C1 controls.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp >= 0x80 && cp <= 0x9F) return 0;
  return n;
}

}  // namespace

std::string Visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendVisible(out, text);
  return out;
}

// Escapes what `PrintableSequence` rejects: byte 1B becomes "\x1b", and C2 85 becomes "\xc2\x85".
// `text` must not point into `out`, which may move as it grows.
void AppendVisible(std::string& out, std::string_view text) {
  while (!text.empty()) {
    // A run of printable characters is appended whole: printable ASCII is
    // told at a glance, and most text is nothing else.
    std::size_t run = 0;
    for (;;) {
      if (run < text.size()) {
        const auto c = static_cast<unsigned char>(text[run]);
        if (c >= 0x20 && c < 0x7F) {
          ++run;
          continue;
        }
      }
      const std::size_t n = run < text.size() ? PrintableSequence(text.substr(run)) : 0;
      if (n == 0) break;
      run += n;
    }
    out.append(text.substr(0, run));
    text.remove_prefix(run);
    if (text.empty()) break;
    // A C1 control is escaped whole (both of its bytes); any other bad byte alone.
    const std::size_t n = text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xC2 &&
                                  static_cast<unsigned char>(text[1]) >= 0x80 &&
                                  static_cast<unsigned char>(text[1]) <= 0x9F
                              ? 2
                              : 1;
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    text.remove_prefix(n);
  }
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only `text` goes through `Lower`, so `prefix` must already be in the form `Lower` gives.
    if (Lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// Malformed UTF-8 counts as a control too, and so do tabs and newlines.
bool HasControl(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = PrintableSequence(text);
    if (n == 0) return true;
    text.remove_prefix(n);
  }
  return false;
}

// `width` counts characters, not bytes; longer text is returned uncut.
std::string PadLeft(std::string_view text, std::size_t width) {
  std::size_t n = CountChars(text);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out += text;
  return out;
}

}  // namespace kio
