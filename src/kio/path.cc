/*
 * Turns paths and URLs into one plain form and finds or syncs the folder that holds a path. Clean
 * does the work on text alone, without looking at the disk, so a ".." after a link takes back the
 * link's name. Absolute puts the working directory in front, Abs goes on to open the result, and
 * NormalUrl uses the same cleaning for a URL's path.
 */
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
      // A ".." takes back the name before it. With none left it is dropped under a root, so "/.."
      // is "/", but kept in a relative path, so "../../a" stays whole.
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
  // ERANGE means that the buffer is too small, so it doubles and asks again; another error returns
  // the cleaned path still relative, with the error beside it.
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
  // The root already ends in a slash and must not get a second one.
  if (dir && abs.back() != '/') abs += '/';
  return abs;
}

// "a/b" gives "a", and a bare "b" gives "." so that the result can be opened.
std::string FolderOf(std::string_view path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

namespace {

bool Unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The text with each %-escape of an unreserved character decoded and every
// other escape's hex digits in upper case; a "%" that starts no escape stays.
std::string NormalEscapes(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int hi = i + 2 < text.size() && text[i] == '%' ? HexDigit(text[i + 1]) : -1;
    const int lo = hi >= 0 ? HexDigit(text[i + 2]) : -1;
    if (lo < 0) {
      out += text[i];
      continue;
    }
    // "%41" is 4 * 16 + 1 = 65, the letter A, and is decoded; "%2f" is a slash, which would split
    // the path if decoded, so it becomes "%2F".
    const char c = static_cast<char>(hi * 16 + lo);
    if (Unreserved(c)) {
      out += c;
    } else {
      out += {'%', kHex[hi], kHex[lo]};
    }
    i += 2;
  }
  return out;
}

}  // namespace

std::string NormalUrl(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::string(url);
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), Lower);
  std::string_view rest = url.substr(colon + 3);
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);
  // user@host:port, of which the host takes lower case and the port goes
  // when it is the scheme's own (or empty).
  const std::size_t at = authority.rfind('@');
  const std::string_view user = at == std::string_view::npos ? "" : authority.substr(0, at + 1);
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  const std::size_t port_colon = host.rfind(':');
  std::string_view port;
  // A colon with a "]" after it lies inside an IPv6 address such as "[::1]" and starts no port.
  if (port_colon != std::string_view::npos && host.find(']', port_colon) == std::string_view::npos) {
    port = host.substr(port_colon + 1);
    host = host.substr(0, port_colon);
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    if (port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port = "";
  }
  std::string out = scheme + "://" + NormalEscapes(user);
  // Lower case, but for the hex digits of the escapes that stay.
  const std::string named = NormalEscapes(host);
  for (std::size_t i = 0; i < named.size(); ++i) {
    const bool hex = (i >= 1 && named[i - 1] == '%') || (i >= 2 && named[i - 2] == '%');
    out += hex ? named[i] : Lower(named[i]);
  }
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  const std::size_t tail = std::min(rest.find_first_of("?#"), rest.size());
  const std::string path = NormalEscapes(rest.substr(0, tail));
  // "." and ".." at the end name a folder, as a final "/" does.
  const std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
  // The slash in front roots the path, so an empty one becomes "/" and ".." cannot climb above the
  // host.
  const std::string clean = Clean("/" + path);
  out += clean;
  // Clean drops the final slash, so it is put back where the path named a folder: "/a/b/.."
  // becomes "/a/".
  if (clean != "/" && (path.ends_with('/') || last == "." || last == "..")) out += '/';
  out += NormalEscapes(rest.substr(tail));
  return out;
}

// Syncing the folder makes a new or renamed entry in it last through a crash, which syncing the
// file alone need not do. A failure is not reported to the caller.
void SyncFolderOf(std::string_view path) {
  if (HasNul(path)) return;
  File folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.fd());
}

}  // namespace kio
