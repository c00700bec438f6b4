// Files by descriptor: a descriptor owned by a value, opening by a one-letter
// mode, whole reads and writes in 1 GiB blocks, reads at an offset, copies
// between files, a file put in place whole or not at all, and file sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kio/error.h"
#include "kio/text.h"

namespace kio {

// An open file descriptor, closed when the value goes away.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Closes now; the platform's error of close, if any.
  Error Close();
  // Moves the position to `offset` from the start of the file.
  Error Seek(std::int64_t offset);

 private:
  int fd_ = -1;
};

// Puts `text` in place as the file at `path`, whole or not at all: it is
// written to a new file `path` + ".new" (made with O_EXCL and O_NOFOLLOW, so
// nothing that a neighbour placed there is written through), with
// permission bits `mode`, put on disk first when `sync` is set, and renamed
// over `path`. A crash leaves the old file or the new one, never a mix.
// Callers that may run at once hold a lock around it. Errors are the
// platform's; the new file goes then.
Error ReplaceFile(const std::string& path, std::string_view text, unsigned mode, bool sync);

// Opens by one-letter mode: "r" read only; "w" read/write, created 0666 and
// emptied; "a" read/write, created 0666, appending; "x" read/write, created
// 0755 and emptied. Other modes fail with "invalid mode".
std::pair<File, Error> Open(std::string_view path, std::string_view mode);

// Reads `size` bytes from the current position in blocks of 1 GiB; a negative
// size reads to the end of the file. A read that fails or meets the end stops
// the reading and the bytes counted so far are returned, without an error.
std::pair<Bytes, Error> Read(File& file, std::int64_t size);

// Reads into `buf` from the current position until it is full or the file
// ends. Returns the number of bytes read and, when a read call failed, the
// platform's error: for callers that must not take a short or failed read for
// data, as `Read` does.
std::pair<std::size_t, Error> ReadFull(File& file, std::span<std::uint8_t> buf);

// Reads into `buf` from `offset` of the file, without moving its position,
// until the buffer is full or the file ends: the bytes read, and the
// platform's error if a read failed.
std::pair<std::size_t, Error> ReadAt(File& file, std::int64_t offset, std::span<std::uint8_t> buf);

// Copies `size` bytes of `from`, starting at `offset`, to the position of
// `to`, in steps of at most `step` bytes. The kernel copies where it can (for
// steps this large a pass through user memory costs more than the copy);
// what it leaves goes through `buffer`, made with `step` bytes when first
// needed. Returns the bytes copied, fewer than `size` when `from` ends early,
// and the first error of the platform. After each step `moved`, when given,
// is told the bytes copied so far; false from it stops the copy there, with
// the error "stopped".
std::pair<std::int64_t, Error> CopyRange(File& from, std::int64_t offset, File& to, std::int64_t size,
                                         std::int64_t step, std::unique_ptr<std::uint8_t[]>& buffer,
                                         const std::function<bool(std::int64_t)>& moved = nullptr);


// Writes all of `data` in blocks of 1 GiB. On failure returns the bytes not
// written and the platform's error.
std::pair<Bytes, Error> Write(File& file, ByteView data);

// Asks the system to back the whole 2 MiB blocks of [data, data + size) with
// huge pages, where it gives them on request: memory filled for the first
// time in 4 KiB pages costs a fault for each, which on large buffers costs
// more than the work done in them. Only blocks that are touched are ever
// backed. A system that refuses changes nothing.
void AdviseHugePages(const void* data, std::size_t size);

// Size of what the path names (symbolic links followed), or -1.
std::int64_t Size(std::string_view path);

}  // namespace kio
