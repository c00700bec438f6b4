/*
 * Keeps a text record of the entries a package's tree was made with: type, mode, size, SHA-256 and
 * path. RecordText writes the form, and RecordReader checks it strictly while reading it back,
 * through Feed for each block and then End. On disk a record starts beside the tree (WriteRecord),
 * moves to the records folder (PlaceRecord, or SaveRecord when there is nothing to move or the
 * move would cross file systems) and later to the previous folder (KeepRecord); SwapRecords trades
 * the two. These moves are renames, followed by a sync of the folders they change.
 */
#include "dev/record.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>
#include <unordered_set>

#include "dev/installed.h"

namespace {

// Compared whole with a record's first line, so a file under any other heading is refused as "not
// a record".
constexpr std::string_view kHeader = "dev record 1";
constexpr std::string_view kRecords = "records", kPreviousRecords = "previous", kNew = "new";
// The record's name in the scratch directory, beside the tree "temp".
constexpr std::string_view kScratchRecord = "record";
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

// The percent sign is escaped too, since a bare one would read as the start of an escape. Spaces
// stay as they are, because the path is the last field of its line.
bool Escaped(unsigned char c) { return c < 0x20 || c == 0x7f || c == '%'; }

// Lower case only, as RecordText writes it; "A" to "F" give -1 like any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The next field up to a space, taken off the front of `line`.
std::string_view Field(std::string_view& line) {
  const std::size_t space = line.find(' ');
  const std::string_view field = line.substr(0, space);
  line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
  return field;
}

// A rename is sure to be on disk only once the folder holding the name is synced; syncing the file
// does not cover it.
kio::Error SyncDir(const kio::File& dir) {
  if (::fsync(dir.fd()) != 0) return kio::Errno(errno);
  return kio::Error();
}

}  // namespace

// One line for each entry: a directory "bin" of mode 0755 and size 0 becomes "d 755 0 - bin", and
// the line of a file named "50%" ends in "50%25".
std::string RecordText(const Record& record) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(kHeader);
  text += '\n';
  char number[32];
  for (const kzip::Made& m : record) {
    text += m.dir ? "d " : "f ";
    // to_chars writes no closing NUL; the pointer it returns marks the end of the digits.
    text.append(number, std::to_chars(number, number + sizeof number, m.mode, 8).ptr);
    text += ' ';
    text.append(number, std::to_chars(number, number + sizeof number, m.size).ptr);
    text += ' ';
    if (m.dir) {
      text += '-';
    } else {
      for (std::uint8_t b : m.sha256) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
      }
    }
    text += ' ';
    for (char c : m.path) {
      if (Escaped(static_cast<unsigned char>(c))) {
        text += '%';
        text += kHex[static_cast<unsigned char>(c) >> 4];
        text += kHex[c & 15];
      } else {
        text += c;
      }
    }
    text += '\n';
  }
  return text;
}

kio::Error RecordReader::Line(std::string_view line) {
  const std::string where = "record line " + std::to_string(++lines_);
  if (lines_ == 1) return line == kHeader ? kio::Error() : kio::Error("not a record");
  if (record_.size() >= kMaxRecordEntries) return kio::Error("record of more entries than any tree kept");
  kzip::Made m;
  // The declarators run from left to right, each taking its field off the front; what stays in
  // `line` is the path, with any spaces in it.
  const std::string_view type = Field(line), mode = Field(line), size = Field(line), hash = Field(line);
  if (type != "d" && type != "f") return kio::Error(where + ": unknown type");
  m.dir = type == "d";
  auto [mode_end, mode_ec] = std::from_chars(mode.data(), mode.data() + mode.size(), m.mode, 8);
  // from_chars stops at the first character it cannot use, so the end is compared as well: "648"
  // gives 064, stops at the 8 and is refused.
  if (mode.empty() || mode_ec != std::errc() || mode_end != mode.data() + mode.size() || m.mode > 07777) {
    return kio::Error(where + ": bad mode");
  }
  auto [size_end, size_ec] = std::from_chars(size.data(), size.data() + size.size(), m.size);
  if (size.empty() || size_ec != std::errc() || size_end != size.data() + size.size() || m.size < 0 ||
      (m.dir && m.size != 0)) {
    return kio::Error(where + ": bad size");
  }
  // The length of 64 also keeps the indexes below, which go up to 63, inside `hash`.
  if (m.dir ? hash != "-" : hash.size() != 64) return kio::Error(where + ": bad sha256");
  for (std::size_t i = 0; !m.dir && i < 32; ++i) {
    const int hi = HexDigit(hash[2 * i]), lo = HexDigit(hash[2 * i + 1]);
    if (hi < 0 || lo < 0) return kio::Error(where + ": bad sha256");
    m.sha256[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (Escaped(static_cast<unsigned char>(c)) && c != '%') return kio::Error(where + ": bad path");
    if (c != '%') {
      m.path += c;
      continue;
    }
    // Both digits have to lie inside the line: in "a%2" the sign is at 1, and 1 + 2 is not below
    // the size of 3, so the path is refused.
    const int hi = i + 2 < line.size() ? HexDigit(line[i + 1]) : -1, lo = hi < 0 ? -1 : HexDigit(line[i + 2]);
    if (hi < 0 || lo < 0) return kio::Error(where + ": bad path");
    m.path += static_cast<char>(hi << 4 | lo);
    // Together with the loop's own step this passes the three characters of the escape.
    i += 2;
  }
  // Only a path that names one entry below the folder, and names it one way.
  if (m.path.empty() || kio::HasNul(m.path) || kzip::Plain(m.path) != m.path) return kio::Error(where + ": bad path");
  record_.push_back(std::move(m));
  return kio::Error();
}

// Blocks may be cut anywhere: an unfinished line waits in `tail_` for the next one. An error
// leaves the rest of the block unread, so both callers stop there.
kio::Error RecordReader::Feed(std::string_view block) {
  if (block.size() > kMaxRecordBytes - bytes_) return kio::Error("record larger than any tree kept");
  bytes_ += block.size();
  while (!block.empty()) {
    const std::size_t end = block.find('\n');
    const std::string_view part = block.substr(0, end);
    // Checked before the part is stored, so input without a newline cannot grow `tail_` past the
    // limit.
    if (tail_.size() + part.size() > kMaxRecordLine) return kio::Error("record line too long");
    if (end == std::string_view::npos) {
      tail_ += part;
      return kio::Error();
    }
    kio::Error err;
    if (tail_.empty()) {
      err = Line(part);
    } else {
      tail_ += part;
      err = Line(tail_);
      tail_.clear();
    }
    if (err) return err;
    block.remove_prefix(end + 1);
  }
  return kio::Error();
}

// To be called once, after the last block, as it moves the entries out. A last line without its
// newline is still in `tail_` and counts as cut short, even when its fields are complete.
std::pair<Record, kio::Error> RecordReader::End() {
  if (!tail_.empty() || lines_ == 0) return {Record(), kio::Error("record cut short")};
  std::unordered_set<std::string_view> seen;
  seen.reserve(record_.size());
  for (const kzip::Made& m : record_) {
    if (!seen.insert(m.path).second) return {Record(), kio::Error("record names a path twice")};
  }
  return {std::move(record_), kio::Error()};
}

std::pair<Record, kio::Error> ParseRecord(std::string_view text) {
  RecordReader reader;
  if (auto err = reader.Feed(text)) return {Record(), err};
  return reader.End();
}

// Writes under a temporary name and renames at the end, so a reader of the final name finds the
// earlier record or the whole new one, not a part.
kio::Error SaveRecord(const kio::File& here, const std::string& name, const Record& record) {
  auto [records, err] = OpenStateFolder(here, kRecords, true);
  if (err) return err;
  auto [fresh, fresh_err] = OpenStateFolder(here, kNew, true);
  if (fresh_err) return fresh_err;
  // A name of its own in a folder of new files: no record is ever written
  // through, and no two runs write the same file.
  std::random_device random;
  std::string temp;
  kio::File file;
  // A failed open leaves `file` empty and the next turn draws another suffix, whatever the error
  // was; the eighth failure is returned.
  for (int tries = 0; !file && tries < 8; ++tries) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(random()));
    temp = name + suffix;
    auto [made, made_err] = kio::OpenAt(fresh, temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (made_err && tries == 7) return made_err;
    file = std::move(made);
  }
  // Callers turn errno into `cause` before this runs, so the unlink cannot change what is
  // reported.
  const auto fail = [&, dir = fresh.fd()](const kio::Error& cause) {
    ::unlinkat(dir, temp.c_str(), 0);
    return cause;
  };
  const std::string text = RecordText(record);
  // A record keeps the disk reserve, as the tree it describes did.
  if (auto room = kio::Reserve(fresh.fd(), static_cast<std::int64_t>(text.size()))) return fail(room);
  if (auto write_err = kio::Write(file, kio::AsBytes(text)).second) return fail(write_err);
  // Without this sync before the rename, a crash could leave the final name on a file whose
  // content never reached the disk.
  if (::fsync(file.fd()) != 0) return fail(kio::Errno(errno));
  if (auto close_err = file.Close()) return fail(close_err);
  if (::renameat(fresh.fd(), temp.c_str(), records.fd(), name.c_str()) != 0) return fail(kio::Errno(errno));
  return SyncDir(records);
}

kio::Error WriteRecord(const kio::File& dir, const Record& record) {
  const std::string text = RecordText(record);
  if (auto room = kio::Reserve(dir.fd(), static_cast<std::int64_t>(text.size()))) return room;
  auto [file, err] = kio::OpenAt(dir, std::string(kScratchRecord), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (err) return err;
  kio::Error write_err = kio::Write(file, kio::AsBytes(text)).second;
  if (!write_err) write_err = file.Close();
  // A partly written file must not stay, since PlaceRecord would move it into place; when it finds
  // none, it writes the record anew.
  if (write_err) ::unlinkat(dir.fd(), std::string(kScratchRecord).c_str(), 0);
  return write_err;
}

kio::Error PlaceRecord(const kio::File& here, const kio::File& dir, const std::string& name, const Record& record) {
  auto [records, err] = OpenStateFolder(here, kRecords, true);
  if (err) return err;
  if (::renameat(dir.fd(), std::string(kScratchRecord).c_str(), records.fd(), name.c_str()) != 0) {
    // ENOENT means that no record lies beside the tree, EXDEV that the folders are on different
    // file systems. In both cases `record` is still in memory and can be written out.
    if (errno != ENOENT && errno != EXDEV) return kio::Errno(errno);
    return SaveRecord(here, name, record);
  }
  return SyncDir(records);
}

namespace {

// The record `name` of the folder `dir`, read when it is a regular file of ours.
std::pair<Record, kio::Error> ReadRecord(const kio::File& dir, const std::string& name) {
  // Without O_NONBLOCK a pipe in the record's place would hold the program.
  auto [file, open_err] = kio::OpenAt(dir, name, O_RDONLY | O_NONBLOCK);
  if (open_err) return {Record(), open_err};
  // A record decides what verify says of a tree: believed only when nobody
  // else can have written it.
  if (auto ours = kio::Ours(file.fd(), kio::Use::kTrust)) return {Record(), kio::Error("record is not ours: " + ours.message())};
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return {Record(), kio::Errno(errno)};
  // Refuses an oversized file before reading it; Feed counts the bytes again, which covers a file
  // that grows meanwhile.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) {
    return {Record(), kio::Error("record larger than any tree kept")};
  }
  RecordReader reader;
  std::string block(kReadBlock, '\0');
  for (;;) {
    auto [got, read_err] = kio::ReadFull(file, std::span(reinterpret_cast<std::uint8_t*>(block.data()), block.size()));
    if (read_err) return {Record(), read_err};
    if (auto feed_err = reader.Feed(std::string_view(block).substr(0, got))) return {Record(), feed_err};
    // A short block is the end. A record of exactly 1 MiB takes a second read of 0 bytes, which
    // Feed passes over.
    if (got < block.size()) break;
  }
  return reader.End();
}

}  // namespace

// Three outcomes: a record, no record without an error, or no record with one. Callers have to
// look at the error before taking an empty result for a missing record.
std::pair<std::optional<Record>, kio::Error> LoadRecord(const kio::File& here, const std::string& name, bool previous) {
  const std::string_view sub = previous ? kPreviousRecords : kRecords;
  // Missing anywhere on the way: no record, which is no error.
  const std::string path = std::string(kStateDir) + "/" + std::string(sub) + "/" + name;
  struct stat named {};
  if (::fstatat(here.fd(), path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return {std::nullopt, kio::Error()};
  }
  auto [records, err] = OpenStateFolder(here, sub, false);
  if (err) return {std::nullopt, err};
  auto [record, read_err] = ReadRecord(records, name);
  if (read_err) return {std::nullopt, read_err};
  return {std::move(record), kio::Error()};
}

std::pair<Record, kio::Error> LoadScratchRecord(const kio::File& dir) { return ReadRecord(dir, std::string(kScratchRecord)); }

// Has to run before the new version's record is placed, or that one would be moved to the previous
// folder instead. The rename replaces any older record there.
kio::Error KeepRecord(const kio::File& here, const std::string& name) {
  auto [records, err] = OpenStateFolder(here, kRecords, true);
  if (err) return err;
  auto [previous, previous_err] = OpenStateFolder(here, kPreviousRecords, true);
  if (previous_err) return previous_err;
  if (::renameat(records.fd(), name.c_str(), previous.fd(), name.c_str()) != 0) {
    if (errno != ENOENT) return kio::Errno(errno);
    // No record of the installed version: none of an older one stays as its.
    if (::unlinkat(previous.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return kio::Errno(errno);
  }
  if (auto sync_err = SyncDir(records)) return sync_err;
  return SyncDir(previous);
}

// Not to be repeated after a success: a second call swaps the records back.
kio::Error SwapRecords(const kio::File& here, const std::string& name) {
  auto [records, err] = OpenStateFolder(here, kRecords, true);
  if (err) return err;
  auto [previous, previous_err] = OpenStateFolder(here, kPreviousRecords, true);
  if (previous_err) return previous_err;
  if (::renameat2(records.fd(), name.c_str(), previous.fd(), name.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != ENOENT) return kio::Errno(errno);
    // One side has none: the other moves across, and the side it leaves has none.
    if (::renameat(previous.fd(), name.c_str(), records.fd(), name.c_str()) != 0) {
      // With a record only in the records folder, the exchange and the first move both end in
      // ENOENT, and the move below takes it across. If that gives ENOENT too, neither side has
      // one, which is no error.
      if (errno != ENOENT) return kio::Errno(errno);
      if (::renameat(records.fd(), name.c_str(), previous.fd(), name.c_str()) != 0 && errno != ENOENT) {
        return kio::Errno(errno);
      }
    }
  }
  if (auto sync_err = SyncDir(records)) return sync_err;
  return SyncDir(previous);
}
