/*
 * Lists, opens and removes directory entries by descriptor and relative name. RemoveAt removes one
 * entry, emptying it through RemoveBelow first when it is a directory. RemoveBelow walks depth
 * first with a stack of its own instead of recursion; in each directory RemoveFiles unlinks what
 * it can and returns the subdirectories still to visit. An entry that is already gone counts as
 * removed, while another error stops the walk and leaves the rest of the tree in place.
 */
#include "kio/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kio/text.h"

namespace kio {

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
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return {{}, Errno(err)};
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared before the call
    // tells them apart.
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
    // EISDIR marks a subdirectory, kept for the caller; another error ends the removal.
    if (errno != EISDIR) return {{}, Errno(errno)};
    subdirs.push_back(std::move(name));
  }
  return {std::move(subdirs), Error()};
}

}  // namespace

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
  // Empties `here` of its files and pushes its level, so the last level describes `here` whenever
  // the loop starts a round.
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
      // The name stays in the list while its directory is being emptied, since the way back up
      // needs it for the final unlink.
      const std::string& name = level.subdirs.back();
      const int fd = ::openat(here.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        here = File(fd);
        if (auto err = enter()) return err;
        // The push in enter() may have moved the levels, so `level` and `name` are stale now and
        // the next round takes them afresh.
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
    // The first level is `dir` itself, which is kept.
    if (levels.size() == 1) return Error();
    File parent(::openat(here.fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return Errno(errno);
    struct stat st {};
    if (::fstat(parent.fd(), &st) != 0) return Errno(errno);
    levels.pop_back();
    Level& up = levels.back();
    // Checked before the unlink, because the names in `up` mean something only in the directory
    // they were read from. For a/b below `dir`, once b is empty, ".." must be a before "b" is
    // removed there.
    if (st.st_dev != up.dev || st.st_ino != up.ino) return Error("a directory was moved while it was removed");
    if (::unlinkat(parent.fd(), up.subdirs.back().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Errno(errno);
    }
    up.subdirs.pop_back();
    here = std::move(parent);
  }
}

Error RemoveAt(const File& dir, std::string_view name) {
  // A final "/" would have a link in the name's place followed.
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  // "a/b/" has become "a/b" and gives "b"; without a "/", rfind's npos plus 1 wraps to 0 and the
  // whole name is taken. "/" and an empty name give an empty part and are refused.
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
  // The contents go first, as a directory can be unlinked only when empty.
  if (auto err = RemoveBelow(sub)) return err;
  if (::unlinkat(dir.fd(), text.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Errno(errno);
  return Error();
}

}  // namespace kio
