/*
 * Wraps POSIX file descriptors in calls that mostly return an Error beside their result. Open
 * yields a File holding a descriptor, which the reading, writing and copying functions borrow.
 * Read, ReadFull and Write use and move the descriptor's own position, while ReadAt works at a
 * given offset and leaves it alone. CopyRange and ReplaceFile build on these, and calls
 * interrupted by a signal are repeated in the transfer loops.
 */
#include "kio/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>

namespace kio {

namespace {

// The most bytes asked of one read or write: 1 GiB, below the limit of nearly 2 GiB that Linux
// sets on a single transfer.
constexpr std::int64_t kBlock = std::int64_t{1} << 30;

}  // namespace

std::int64_t Size(std::string_view path) {
  // A NUL would end the C string early, so the call would look at a different, shorter path.
  if (HasNul(path)) return -1;
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return -1;
  return st.st_size;
}

Error ReplaceFile(const std::string& path, std::string_view text, unsigned mode, bool sync) {
  // One name beside the file, made anew each time: what a killed run or a
  // neighbour left there is removed (a link as a link) and never written
  // through, and no leftovers pile up.
  const std::string fresh = path + ".new";
  ::unlink(fresh.c_str());
  // O_EXCL makes the open fail if the name has reappeared since the unlink, and mode 0600 keeps
  // others out until the final mode is set.
  File file(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return Errno(errno);
  auto fail = [&fresh](const Error& cause) {
    ::unlink(fresh.c_str());
    return cause;
  };
  // Set through fchmod because the umask does not trim it, as it would a mode given to open.
  if (::fchmod(file.fd(), static_cast<mode_t>(mode)) != 0) return fail(Errno(errno));
  if (auto err = Write(file, AsBytes(text)).second) return fail(err);
  if (sync && ::fsync(file.fd()) != 0) return fail(Errno(errno));
  if (auto err = file.Close()) return fail(err);
  // The rename comes last: until then the old file stays whole under its name, and every earlier
  // failure removes only the new one.
  if (::rename(fresh.c_str(), path.c_str()) != 0) return fail(Errno(errno));
  return Error();
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Error File::Close() {
  if (fd_ < 0) return Error();
  // The descriptor is given up before close runs, so even a failed close is not tried twice on a
  // number that may since belong to another file.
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
    flags = O_RDWR | O_CREAT | O_APPEND, perm = 0666;
  } else if (mode == "x") {
    // Unlike fopen's "x", this does not demand a new file: it truncates an existing one, and a
    // created one gets execute permission, less the umask.
    flags = O_RDWR | O_CREAT | O_TRUNC, perm = 0755;
  } else {
    return {File(), Error("invalid mode")};
  }
  if (HasNul(path)) return {File(), Errno(EINVAL)};
  int fd = ::open(std::string(path).c_str(), flags | O_CLOEXEC, perm);
  if (fd < 0) return {File(), Errno(errno)};
  return {File(fd), Error()};
}

// A negative size means from the current position to the end: in a 100-byte file at position 40,
// that is 60 bytes. A position past the end, or a size that cannot be allocated, throws Fault
// instead of returning an Error.
std::pair<Bytes, Error> Read(File& file, std::int64_t size) {
  if (size < 0) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return {{}, Errno(errno)};
    off_t pos = ::lseek(file.fd(), 0, SEEK_CUR);
    if (pos < 0) return {{}, Errno(errno)};
    size = st.st_size - pos;
    if (size < 0) throw Fault("read: the position lies beyond the end of the file");
  }
  Bytes buf;
  try {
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
    if (n <= 0) {
      buf.resize(static_cast<std::size_t>(total));
      return {std::move(buf), Error()};
    }
    total += n;
  }
  return {std::move(buf), Error()};
}

// Fills the buffer unless the file ends first; a count below the buffer's size without an error
// means end of file.
std::pair<std::size_t, Error> ReadFull(File& file, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::read(file.fd(), buf.data() + done, std::min<std::size_t>(kBlock, buf.size() - done));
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

// Copies up to `size` bytes from `offset` in `from` to the current position of `to`, leaving the
// position of `from` unmoved. `moved` is told the running total after each piece and stops the
// copy by returning false. A source that ends early gives a short count and no error. A buffer
// passed in must hold at least `step` bytes; an empty one is allocated only when needed and stays
// with the caller for reuse.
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
    // Any refusal, such as a file system without support, is not reported here: the loop below
    // goes on from the bytes already moved.
    if (n <= 0) break;
    left -= n;
    if (!go_on()) return {size - left, Error("stopped")};
  }
  if (left > 0 && !buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(step));
  while (left > 0) {
    const std::span<std::uint8_t> buf(buffer.get(), static_cast<std::size_t>(std::min(step, left)));
    auto [got, rerr] = ReadAt(from, offset + size - left, buf);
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
      if (n <= 0) {
        Error err = n < 0 ? Errno(errno) : Errno(EIO);
        // On failure the caller gets the unwritten tail: if 6 of 10 bytes went out, the last 4
        // come back with the error.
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
  // Rounds the start up and the end down to 2 MiB, so only whole huge pages inside the range are
  // advised. For 4 MiB at 0x201000 that is 0x400000 to 0x600000, one page; a range holding none is
  // skipped. The result of madvise is ignored, since it is only a hint.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace kio
