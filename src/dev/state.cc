/*
 * Keeps holds and change history as plain files, reached by descriptor from the caller's folder
 * `here`. A hold is only the presence of a regular file, so setting one needs no content and a
 * lookup is a stat. History lines are built in full in memory, then appended under a lock and
 * synced. Reading treats absence as an ordinary empty answer, while other failures go back to the
 * caller as errors.
 */
#include "dev/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "dev/installed.h"

namespace {

constexpr std::string_view kHeld = "held";
constexpr std::string_view kHistory = "history";

}  // namespace

std::pair<bool, kio::Error> IsHeld(const kio::File& here, const std::string& name) {
  if (!ValidPackageName(name)) return {false, kio::Error()};
  // Missing anywhere on the way: not held.
  const std::string path = std::string(kStateDir) + "/" + std::string(kHeld) + "/" + name;
  struct stat st {};
  // Any other failure falls through: the folder is opened and the same look repeated there, which
  // reports it.
  if (::fstatat(here.fd(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return {false, kio::Error()};
  auto [held, err] = OpenStateFolder(here, kHeld, false);
  if (err) return {false, err};
  if (::fstatat(held.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // The entry went between the two looks, as when another run lets the package go.
    if (errno == ENOENT) return {false, kio::Error()};
    return {false, kio::Errno(errno)};
  }
  // The stat follows no link, so a link or folder under this name is not a hold.
  return {S_ISREG(st.st_mode), kio::Error()};
}

kio::Error SetHeld(const kio::File& here, const std::string& name, bool hold) {
  auto [held, err] = OpenStateFolder(here, kHeld, hold);
  if (err) return err;
  if (hold) {
    // Without O_EXCL an entry already there just opens, so holding twice succeeds.
    auto [file, open_err] = kio::OpenAt(held, name, O_WRONLY | O_CREAT, 0600);
    if (open_err) return open_err;
    if (auto ours = kio::Ours(file.fd(), kio::Use::kTrust)) return ours;
  } else if (::unlinkat(held.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return kio::Errno(errno);
  }
  // The entry's creation or removal lives in the folder, so the folder is what must be synced.
  if (::fsync(held.fd()) != 0) return kio::Errno(errno);
  return kio::Error();
}

kio::Error NoteChange(const kio::File& here, const Change& change) {
  auto [state, err] = OpenState(here, true);
  if (err) return err;
  auto [file, open_err] = kio::OpenAt(state, kHistory, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (open_err) return open_err;
  if (auto ours = kio::Ours(file.fd(), kio::Use::kTrust)) return ours;
  std::string line = kio::Utc(static_cast<std::int64_t>(std::time(nullptr)));
  for (const std::string* field : {&change.command, &change.name, &change.from, &change.to, &change.result}) {
    line += '\t';
    kio::AppendVisible(line, *field);
  }
  if (line.size() >= kHistoryLine) {
    // Cut where a character begins: what is visible stays UTF-8.
    std::size_t end = kHistoryLine - 1;
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
    // Leaves room for the line feed: a three-byte character starting at offset 4094 moves `end`
    // from 4095 back to 4094, giving 4095 bytes with the feed.
    line.resize(end);
  }
  line += '\n';
  // O_APPEND puts each write at the end; the lock keeps the line whole even
  // where one write would be split, and another run's sync from taking half.
  if (::flock(file.fd(), LOCK_EX) != 0) return kio::Errno(errno);
  // A line of history keeps the disk reserve too: said, not written.
  if (auto room = kio::Reserve(file.fd(), static_cast<std::int64_t>(line.size()))) return room;
  if (auto write_err = kio::Write(file, kio::AsBytes(line)).second) return write_err;
  // Synced while the lock is still held; closing the file releases it.
  if (::fsync(file.fd()) != 0) return kio::Errno(errno);
  return file.Close();
}

void Note(Run& run, const kio::File& here, const Change& change) {
  if (auto err = NoteChange(here, change)) {
    run.Fail();
    std::printf("%s : history not written\n", kio::Visible(change.name).c_str());
    kio::Cause("history ./" + std::string(kStateDir) + "/" + std::string(kHistory), err.message());
  }
}

std::pair<kio::File, kio::Error> OpenHistory(const kio::File& here) {
  const std::string path = std::string(kStateDir) + "/" + std::string(kHistory);
  struct stat st {};
  if (::fstatat(here.fd(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return {kio::File(), kio::Error()};
  }
  auto [state, err] = OpenState(here, false);
  if (err) return {kio::File(), err};
  // Without O_NONBLOCK a pipe in its place would hold the program.
  auto [file, open_err] = kio::OpenAt(state, kHistory, O_RDONLY | O_NONBLOCK);
  if (open_err) return {kio::File(), open_err};
  // Judged on the open descriptor, so the file that passes is the one the caller reads.
  if (auto ours = kio::Ours(file.fd(), kio::Use::kTrust)) return {kio::File(), ours};
  return {std::move(file), kio::Error()};
}
