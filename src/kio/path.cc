#include "kio/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "kio/file.h"
#include "kio/text.h"

namespace kio {

namespace {

// Cleans a path as text, the way a shell user reads it.
std::string Clean(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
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

}  // namespace

std::pair<std::string, Error> Absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return {Clean(path), Error()};
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return {Clean(path), Errno(errno)};
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return {Clean(cwd + "/" + std::string(path)), Error()};
}

std::string Abs(std::string_view path) {
  std::string abs = Absolute(path).first;
  std::replace(abs.begin(), abs.end(), '\\', '/');
  if (HasNul(abs)) throw Fault("cannot open a path that holds a NUL byte");
  // O_NONBLOCK: a named pipe must not hang the program here.
  int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw Fault("open " + abs + ": " + std::strerror(errno));
  struct stat st {};
  bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  if (dir && abs.back() != '/') abs += '/';
  return abs;
}

std::string FolderOf(std::string_view path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

void SyncFolderOf(std::string_view path) {
  if (HasNul(path)) return;
  File folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.fd());
}

}  // namespace kio
