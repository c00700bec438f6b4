#include "dev/commit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "dev/installed.h"
#include "dev/record.h"
#include "kdb/kdb.h"
#include "kpkg/kpkg.h"

namespace {

constexpr std::string_view kJournals = "journal", kNewFiles = "new";
constexpr std::string_view kSuffix = ".commit";
// The fields of a journal, in the order written.
constexpr std::string_view kFields[] = {"command", "name", "from", "to", "scratch", "top", "fetched"};
// A journal holds a few names: one past this is not ours to read.
constexpr std::int64_t kMaxJournal = 64 << 10;
// What of the history is looked at for a change's line: its end.
constexpr std::int64_t kHistoryTail = 64 << 10;

std::string* Field(Commit& c, std::string_view key) {
  if (key == "command") return &c.change.command;
  if (key == "name") return &c.change.name;
  if (key == "from") return &c.change.from;
  if (key == "to") return &c.change.to;
  if (key == "scratch") return &c.scratch;
  if (key == "top") return &c.top;
  return &c.fetched;
}

std::string JournalText(Commit c) {
  std::string skeleton;
  for (std::string_view key : kFields) skeleton += std::string(key) + " = 0\n";
  kdb::toolbox db = kdb::Initkdb();
  db.Read(skeleton);
  for (std::string_view key : kFields) db.Fix(key, *Field(c, key));
  return db.Write().first;
}

// The journal `name` of the folder `dir`, when it is a small file of ours
// that names a change in the terms an unpack makes: a package name, a
// scratch folder of the working directory and a file of the fetch folder.
std::pair<Commit, kio::Error> ReadJournal(const kio::File& dir, const std::string& name) {
  auto [file, err] = kio::OpenAt(dir, name, O_RDONLY | O_NONBLOCK);
  if (err) return {Commit(), err};
  // A journal decides what the next run does to a package folder: believed
  // only when nobody else can have written it.
  if (auto ours = kio::Ours(file.fd(), kio::Use::kTrust)) return {Commit(), ours};
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return {Commit(), kio::Errno(errno)};
  if (st.st_size > kMaxJournal) return {Commit(), kio::Error("not a journal")};
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  auto [got, read_err] = kio::ReadFull(file, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  if (read_err) return {Commit(), read_err};
  kdb::toolbox db = kdb::Initkdb();
  if (got != text.size() || db.Read(text)) return {Commit(), kio::Error("not a journal")};
  Commit c;
  for (std::string_view key : kFields) {
    auto [d, loc] = db.Get(key);
    if (d.Kind != "str") return {Commit(), kio::Error("not a journal")};
    *Field(c, key) = d.Str;
  }
  const auto plain = [](const std::string& s) { return s.find('/') == std::string::npos && !kio::HasNul(s); };
  const std::string& top = c.top;
  if (!ValidPackageName(c.change.name) || c.change.name + std::string(kSuffix) != name || !plain(c.scratch) ||
      !c.scratch.starts_with("temp675.") || !top.starts_with("temp/") || !plain(top.substr(5)) || top.size() <= 5 ||
      !plain(c.fetched) || c.fetched == "." || c.fetched == "..") {
    return {Commit(), kio::Error("not a journal")};
  }
  return {std::move(c), kio::Error()};
}

// The fields of a history line, split at its tabs.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    const std::size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) return fields;
    at = tab + 1;
  }
}

// True when the end of the history holds the line of `change`: the last
// line there of its package is of that command, from and to.
bool Noted(const kio::File& here, const Change& change) {
  auto [file, err] = OpenHistory(here);
  struct stat st {};
  if (err || !file || ::fstat(file.fd(), &st) != 0) return false;
  const std::int64_t from = std::max<std::int64_t>(st.st_size - kHistoryTail, 0);
  std::string tail(static_cast<std::size_t>(st.st_size - from), '\0');
  auto [got, read_err] = kio::ReadAt(file, from, {reinterpret_cast<std::uint8_t*>(tail.data()), tail.size()});
  if (read_err) return false;
  tail.resize(got);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < tail.size();) {
    const std::size_t end = std::min(tail.find('\n', at), tail.size());
    lines.emplace_back(tail.data() + at, end - at);
    at = end + 1;
  }
  // A line cut by where the tail begins is not read.
  if (from > 0 && !lines.empty()) lines.erase(lines.begin());
  const auto visible = [](const std::string& s) { return kio::Visible(s); };
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const auto f = Fields(*line);
    if (f.size() < 6 || f[2] != visible(change.name)) continue;
    return f[1] == visible(change.command) && f[3] == visible(change.from) && f[4] == visible(change.to);
  }
  return false;
}

// Removes what SaveRecord left half written: the folder of new files is
// the state folder's own, and only regular files of ours are removed, by
// name, never through a link.
void ClearNewFiles(const kio::File& state) {
  struct stat st {};
  if (::fstatat(state.fd(), std::string(kNewFiles).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    return;
  }
  auto [dir, err] = kio::OpenAt(state, kNewFiles, O_RDONLY | O_DIRECTORY);
  if (err || ::fstat(dir.fd(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return;
  for (const std::string& name : kio::Names(dir).first) {
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid()) {
      ::unlinkat(dir.fd(), name.c_str(), 0);
    }
  }
}

// The steps after the tree's rename that `c` still lacks. Nothing is done
// unless the rename was: the tree in place is of the version the change put
// there, and the scratch folder, when it is still there, holds the version
// it replaced (or, for a new package, nothing), not the new tree.
void Finish(Run& run, const kio::File& here, const Commit& c) {
  const std::string& name = c.change.name;
  const std::string shown = kio::Visible(name);
  auto [marker, marker_err] = ReadMarker(here, name);
  if (marker_err || marker.foreign || VersionText(marker.version) != c.change.to) return;
  kpkg::Scratch scratch;
  auto [parent, parent_err] = kio::Open(".", "r");
  auto [dir, dir_err] = parent_err ? std::pair(kio::File(), parent_err) : kio::OpenAt(parent, c.scratch, O_RDONLY | O_DIRECTORY);
  struct stat st {};
  // A scratch folder of ours that no run holds.
  if (!dir_err && ::fstat(dir.fd(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      ::flock(dir.fd(), LOCK_EX | LOCK_NB) == 0) {
    scratch.name = c.scratch;
    scratch.parent = std::move(parent);
    scratch.dir = std::move(dir);
    scratch.top = c.top;
  }
  Change change = c.change;
  change.result = "ok";
  const bool replaced = change.from != "-";
  if (scratch.dir && ::fstatat(scratch.dir.fd(), c.top.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    auto [left, left_err] = ReadMarker(scratch.dir, c.top);
    if (!replaced || left_err || VersionText(left.version) != change.from) return;
  }
  // The version replaced, still in the scratch folder after the exchange.
  if (replaced && scratch.dir && ::fstatat(scratch.dir.fd(), c.top.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    auto [previous, previous_err] = OpenPrevious(here, true);
    kio::Error keep_err = previous_err ? previous_err : scratch.Keep(previous, name);
    if (keep_err) {
      run.Fail();
      change.result = "previous version not kept";
      std::printf("%s : previous version not kept\n", shown.c_str());
      kio::Cause("keep ./" + name + "/", keep_err.message());
    }
  }
  // The new tree's record, still beside it: the installed one becomes the
  // previous one first, as the upgrade does it.
  auto [record, record_err] = scratch.dir ? LoadScratchRecord(scratch.dir) : std::pair(Record(), kio::Error("gone"));
  if (!record_err) {
    const std::string path = std::string(kStateDir) + "/records/" + name;
    kio::Error err;
    if (replaced && ::fstatat(here.fd(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) err = KeepRecord(here, name);
    if (!err) err = PlaceRecord(here, scratch.dir, name, record);
    if (err) {
      run.Fail();
      std::printf("%s : record not kept, verify cannot check it\n", shown.c_str());
      kio::Cause("record of ./" + name + "/", err.message());
    }
  }
  if (!Noted(here, change)) Note(run, here, change);
  scratch.Remove();
  if (!c.fetched.empty()) {
    auto [state, state_err] = OpenState(here, false);
    auto [fetched, fetch_err] = state_err ? std::pair(kio::File(), state_err) : OpenFetch(state);
    if (!fetch_err && ::fstatat(fetched.fd(), c.fetched.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (auto err = KeepFetched(fetched, here, c.fetched)) {
        run.Fail();
        std::printf("cannot keep : ./%s\n", kio::Visible(c.fetched).c_str());
        kio::Cause("keep ./" + c.fetched, err.message());
      }
    }
  }
  const std::string what = replaced ? change.command + " from " + change.from + " to " + change.to
                                    : change.command + " of " + change.to;
  std::printf("%s : %s finished after a kill\n", shown.c_str(), kio::Visible(what).c_str());
}

}  // namespace

kio::Error Journal::Begin(const kio::File& here, const Commit& commit) {
  auto [dir, err] = OpenStateFolder(here, kJournals, true);
  if (err) return err;
  // Shared: runs commit side by side; the next run's finishing waits for none.
  if (::flock(dir.fd(), LOCK_SH) != 0) return kio::Errno(errno);
  const std::string file = commit.change.name + std::string(kSuffix), text = JournalText(commit);
  // A writer like any other: it keeps the disk reserve.
  if (auto room = kio::Reserve(dir.fd(), static_cast<std::int64_t>(text.size()))) return room;
  if (auto write_err = kio::ReplaceFile("/proc/self/fd/" + std::to_string(dir.fd()) + "/" + file, text, 0600, true)) {
    return write_err;
  }
  if (::fsync(dir.fd()) != 0) {
    const int error = errno;
    ::unlinkat(dir.fd(), file.c_str(), 0);
    return kio::Errno(error);
  }
  dir_ = std::move(dir);
  file_ = file;
  return kio::Error();
}

void Journal::End() {
  if (!dir_) return;
  ::unlinkat(dir_.fd(), file_.c_str(), 0);
  ::fsync(dir_.fd());
  dir_.Close();
}

kio::Error KeepFetched(const kio::File& fetched, const kio::File& here, const std::string& file) {
  if (::renameat(fetched.fd(), file.c_str(), here.fd(), file.c_str()) != 0 || ::fsync(here.fd()) != 0) {
    return kio::Errno(errno);
  }
  return kio::Error();
}

void FinishCommits(Run& run, const kio::File& here) {
  struct stat st {};
  if (::fstatat(here.fd(), std::string(kStateDir).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  auto [state, state_err] = OpenState(here, false);
  if (state_err) return;
  auto [dir, err] = OpenStateFolder(here, kJournals, true);
  // While a run commits, its journal and new files are no leftovers.
  if (err || ::flock(dir.fd(), LOCK_EX | LOCK_NB) != 0) return;
  ClearNewFiles(state);
  bool removed = false;
  for (const std::string& name : kio::Names(dir).first) {
    if (name.ends_with(std::string(kSuffix) + ".new")) {
      ::unlinkat(dir.fd(), name.c_str(), 0);
      continue;
    }
    if (!name.ends_with(kSuffix)) continue;
    auto [commit, read_err] = ReadJournal(dir, name);
    if (read_err) continue;
    // A run killed before the rename changed nothing: its journal just goes.
    Finish(run, here, commit);
    removed = ::unlinkat(dir.fd(), name.c_str(), 0) == 0 || removed;
  }
  if (removed) ::fsync(dir.fd());
}
