// kio: the small helpers every other package shares: the error value and the
// fault, console input, byte strings and hex text, absolute paths, file sizes,
// opening a file by a one-letter mode, and whole reads and writes in 1 GiB blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kio {

// An error value: one message text and the kind of failure, or none for
// success. `if (err)` reads "if it failed". Code decides by the kind; the
// message is for people, and no decision reads its words.
class Error {
 public:
  enum class Kind : std::uint8_t {
    kFailed,  // any failure that no caller tells apart
    kNoPage,  // a page was not had: no response, a status other than 200, a body cut or over its limit
    kNoText,  // the page was read and holds no text for the paragraph asked for
    kStopped,  // the caller's watch asked to stop
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kFailed) : message_(std::move(message)), kind_(kind) {}

  explicit operator bool() const { return message_.has_value(); }
  bool ok() const { return !message_.has_value(); }
  // Whether it failed, and in this way.
  bool is(Kind kind) const { return message_.has_value() && kind_ == kind; }
  // The message; empty text for success.
  const std::string& message() const;
  // The message, or "%!s(<nil>)" for success: how an absent error prints.
  std::string str() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::optional<std::string> message_;
  Kind kind_ = Kind::kFailed;
};

// An error carrying the platform's text for errno value `errnum`.
Error Errno(int errnum);

// The one exception of the system: a condition under which the running command
// cannot go on. Only the closing handler of the program catches it.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A byte string, kept apart from text (std::string) so that the two never mix
// by accident.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string AsText(ByteView data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}
inline Bytes ToBytes(std::string_view text) {
  auto v = AsBytes(text);
  return Bytes(v.begin(), v.end());
}

// Writes the prompt, flushes standard output, and reads one line through the
// one buffered reader of the process, so answers typed ahead or piped in are
// kept for the next call. The line end (LF, then a CR before it) is dropped.
// When `ended` is given it is set to true when standard input had ended before
// any byte of this answer was read.
std::string Input(std::string_view prompt, bool* ended = nullptr);

bool Bequal(ByteView a, ByteView b);

// Hex text to bytes, letters in either case: "not even length" or
// "invalid character" on bad text, tested in this order.
std::pair<Bytes, Error> Bread(std::string_view hex);

// Bytes to lowercase hex text.
std::string Bprint(ByteView data);

// The path made absolute against the working directory and cleaned as text:
// repeated "/" folded, "." dropped, ".." removed with the component before it,
// no final "/" but for the root. An empty path gives the working directory.
// When the working directory cannot be had, the path is only cleaned and the
// platform's error is returned with it.
std::pair<std::string, Error> Absolute(std::string_view path);

// Absolute, lexically cleaned path with "/" separators, ending in "/" for a
// directory. A path that cannot be opened for reading is a Fault.
std::string Abs(std::string_view path);

// Size of what the path names (symbolic links followed), or -1.
std::int64_t Size(std::string_view path);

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

// The folder that holds `path`: its parent as text, "." for a bare name.
std::string FolderOf(std::string_view path);

// Writes the entries of the folder that holds `path` to disk, so that a
// rename into it survives a crash; a folder that cannot be opened is left.
void SyncFolderOf(std::string_view path);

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

// Opens `name` below the directory `dir` with the open flags `flags` (and,
// for a file it creates, permission bits `perm`), never through a link in
// its last part: what lies below a directory we hold is reached through its
// descriptor, so no neighbour can redirect it by renaming or replacing the
// directory. Creating with O_EXCL also refuses a link or any other entry
// that already has the name.
std::pair<File, Error> OpenAt(const File& dir, std::string_view name, int flags, unsigned perm = 0);

// The names in the directory, "." and ".." left out, in the order the
// system gives them.
std::pair<std::vector<std::string>, Error> Names(const File& dir);

// Removes everything below the directory, keeping the directory itself.
// Links are removed, never followed. However deep the tree, it holds two
// descriptors of its own at most: the directory whose entries it removes and
// the one it steps to. The way back up through ".." is checked to lead to the
// directory it came from, so a tree moved meanwhile is never climbed out of.
Error RemoveBelow(const File& dir);

// Removes `name` below the directory `dir` with everything under it, as
// RemoveBelow does; a link or a file is removed itself, and a final "/"
// changes nothing. A missing name is no error; "." and ".." are refused.
Error RemoveAt(const File& dir, std::string_view name);

// A decimal integer: an optional "+" or "-" and one or more digits, nothing
// else; any other text is 0, and a number beyond the 64-bit range gives the
// nearest limit.
std::int64_t ParseInt(std::string_view text);

// The text padded with spaces on the left to `width` characters (UTF-8 code
// points); a longer text is never cut.
std::string PadLeft(std::string_view text, std::size_t width);

// Number of UTF-8 code points (bytes that do not continue a sequence).
std::size_t CountChars(std::string_view text);

// Text from outside (catalogue, package, server) made safe for a terminal:
// C0 and C1 control characters, DEL and bytes that are not UTF-8 become the
// visible escape "\xNN" for each of their bytes, so no text can clear the
// screen, set a title, write the clipboard or overwrite what was printed.
// Printable text, Unicode included, is returned unchanged.
std::string Visible(std::string_view text);
// Visible(text), appended to `out`: for a caller that builds one long text.
void AppendVisible(std::string& out, std::string_view text);

// True when Visible would change the text.
bool HasControl(std::string_view text);

// ASCII lowercase: other bytes, UTF-8 included, stay as they are. Header
// names, URL schemes, HTML tag names and hex digits are matched through it.
inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `text` begins with the lowercase ASCII `prefix`, in any case.
bool StartsNoCase(std::string_view text, std::string_view prefix);

// True when the text holds a NUL byte: such a name never reaches the platform,
// which would silently read it as a shorter one.
inline bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace kio
