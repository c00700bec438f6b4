#include "dev/installed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "kdb/kdb.h"
#include "kpkg/kpkg.h"

std::string VersionText(double version) {
  if (std::isnan(version)) return "NaN";
  if (std::isinf(version)) return version > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the largest double has 309 integer digits
  // Many versions are exactly a whole number of ten-thousandths (7.0, 2.25):
  // their digits are those of an integer, with nothing to round. The product
  // is exact when fma finds no rest.
  const double scaled = version * 10000;
  if (std::fabs(scaled) < 1e15 && scaled == std::trunc(scaled) && std::fma(version, 10000, -scaled) == 0) {
    const auto n = static_cast<std::uint64_t>(std::fabs(scaled));
    char* p = buf;
    if (std::signbit(version)) *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, n / 10000).ptr;
    *p++ = '.';
    const auto frac = static_cast<unsigned>(n % 10000);
    for (unsigned d = 1000; d > 0; d /= 10) *p++ = static_cast<char>('0' + frac / d % 10);
    return std::string(buf, p);
  }
  // The fixed form at precision 4 is printf's "%.4f", without its cost.
  const auto end = std::to_chars(buf, buf + sizeof buf, version, std::chars_format::fixed, 4).ptr;
  return std::string(buf, static_cast<std::size_t>(end - buf));
}

std::pair<Marker, kio::Error> ReadMarker(const kio::File& dir, const std::string& name) {
  auto [folder, folder_err] = kio::OpenAt(dir, name, O_RDONLY | O_DIRECTORY);
  if (folder_err) return {Marker(), folder_err};
  // Without O_NONBLOCK a pipe in the marker's place would hold the program.
  auto [file, err] = kio::OpenAt(folder, kpkg::kMarker, O_RDONLY | O_NONBLOCK);
  if (err) return {Marker(), err};
  struct stat folder_st {}, st {};
  if (::fstat(folder.fd(), &folder_st) != 0 || ::fstat(file.fd(), &st) != 0) return {Marker(), kio::Errno(errno)};
  if (!S_ISREG(st.st_mode)) return {Marker(), kio::Error("not a regular file")};
  if (st.st_size > kMaxMarker) return {Marker(), kio::Error("larger than any marker written")};
  // One byte more than it holds: a file that grew meanwhile is seen to.
  kio::Bytes text(static_cast<std::size_t>(st.st_size) + 1);
  auto [got, read_err] = kio::ReadFull(file, text);
  if (read_err) return {Marker(), read_err};
  if (got > static_cast<std::size_t>(st.st_size)) return {Marker(), kio::Error("changed while read")};
  text.resize(got);

  auto doc = kdb::Initkdb();
  if (auto kdb_err = doc.Read(kio::AsText(text))) return {Marker(), kio::Error("not kdb text")};
  const kdb::Data marker_name = doc.Get("name").first, version = doc.Get("version").first;
  if (marker_name.Kind != "str") return {Marker(), kio::Error("name is not text")};
  if (version.Kind != "float") return {Marker(), kio::Error("version is not a float")};
  const auto ours = [](uid_t uid) { return uid == ::geteuid() || uid == 0; };
  return {Marker{marker_name.Str, version.Float, doc.Get("release").first.Str, doc.Get("download").first.Str,
                 !ours(folder_st.st_uid) || !ours(st.st_uid)},
          kio::Error()};
}

std::pair<std::optional<Marker>, kio::Error> InstalledAt(const kio::File& here, const std::string& name) {
  struct stat st {};
  if (::fstatat(here.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return {std::nullopt, {}};
  auto [marker, err] = ReadMarker(here, name);
  if (err) return {std::nullopt, err};
  if (marker.foreign) return {std::nullopt, kio::Error("owned by another user")};
  return {std::move(marker), kio::Error()};
}

std::pair<std::vector<Installed>, kio::Error> InstalledFolders(const kio::File& here) {
  auto [names, err] = kio::Names(here);
  if (err) return {{}, err};
  std::sort(names.begin(), names.end());
  std::vector<Installed> folders;
  for (std::string& name : names) {
    if (ReservedName(name)) continue;
    auto [marker, marker_err] = ReadMarker(here, name);
    if (marker_err) continue;  // not a package folder
    folders.push_back({std::move(name), std::move(marker)});
  }
  return {std::move(folders), kio::Error()};
}

bool ReservedName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name == kPreviousDir || name == kStateDir;
}

bool ValidPackageName(std::string_view name) {
  return !ReservedName(name) && name.find('/') == std::string_view::npos && !kio::HasControl(name);
}

namespace {

// A folder of the program's own below `here`, made private (0700) when
// `make` is set and it is missing, and used only while it is a real
// directory of this user that nobody else may write.
std::pair<kio::File, kio::Error> OpenPrivate(const kio::File& here, const std::string& name, bool make) {
  if (make && ::mkdirat(here.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) return {kio::File(), kio::Errno(errno)};
  auto [dir, err] = kio::OpenAt(here, name, O_RDONLY | O_DIRECTORY);
  if (err) return {kio::File(), err};
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return {kio::File(), kio::Errno(errno)};
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return {kio::File(), kio::Error("not ours alone")};
  return {std::move(dir), kio::Error()};
}

}  // namespace

std::pair<kio::File, kio::Error> OpenPrevious(const kio::File& here, bool make) {
  return OpenPrivate(here, std::string(kPreviousDir), make);
}

std::pair<kio::File, kio::Error> OpenState(const kio::File& here, bool make) {
  return OpenPrivate(here, std::string(kStateDir), make);
}

std::pair<kio::File, kio::Error> OpenStateFolder(const kio::File& here, std::string_view sub, bool make) {
  auto [state, err] = OpenState(here, make);
  if (err) return {kio::File(), err};
  return OpenPrivate(state, std::string(sub), make);
}

std::pair<kio::File, kio::Error> OpenFetch(const kio::File& state) {
  auto [dir, err] = OpenPrivate(state, std::string(kFetchDir), true);
  if (err) return {kio::File(), err};
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return {kio::File(), kio::Errno(errno)};
  if ((st.st_mode & 077) != 0) return {kio::File(), kio::Error("open to others")};
  return {std::move(dir), kio::Error()};
}
