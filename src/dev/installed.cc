#include "dev/installed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

#include "dev/catalogue.h"
#include "dev/dev.h"
#include "kcom/kcom.h"
#include "kdb/kdb.h"
#include "kpkg/kpkg.h"

std::string VersionText(double version) {
  if (std::isnan(version)) return "NaN";
  if (std::isinf(version)) return version > 0 ? "+Inf" : "-Inf";
  char buf[400];
  const int n = std::snprintf(buf, sizeof buf, "%.4f", version);
  return std::string(buf, static_cast<std::size_t>(n));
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

bool ReservedName(std::string_view name) { return name.empty() || name == "." || name == ".." || name == kPreviousDir; }

bool ValidPackageName(std::string_view name) {
  return !ReservedName(name) && name.find('/') == std::string_view::npos && !kio::HasControl(name);
}

std::pair<kio::File, kio::Error> OpenPrevious(const kio::File& here, bool make) {
  const std::string name(kPreviousDir);
  if (make && ::mkdirat(here.fd(), name.c_str(), 0700) != 0 && errno != EEXIST) return {kio::File(), kio::Errno(errno)};
  auto [dir, err] = kio::OpenAt(here, name, O_RDONLY | O_DIRECTORY);
  if (err) return {kio::File(), err};
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return {kio::File(), kio::Errno(errno)};
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return {kio::File(), kio::Error("not ours alone")};
  return {std::move(dir), kio::Error()};
}

void ListInstalled(const std::map<std::string, double>& newer) {
  auto [here, err] = kio::Open(".", "r");
  auto [names, names_err] = err ? std::pair<std::vector<std::string>, kio::Error>() : kio::Names(here);
  if (!err) err = names_err;
  if (err) {
    MarkFailed();
    std::printf("cannot list : ./\n");
    kcom::Report("list ./", err.message());
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (ReservedName(name)) continue;
    auto [marker, marker_err] = ReadMarker(here, name);
    if (marker_err) continue;  // not a package folder
    // Scripts cut the fields, so a mark of its own would be missed: what a
    // neighbour may have planted is not shown as installed at all.
    if (marker.foreign) {
      kcom::Report("list: ./" + name + "/", "owned by another user, left out");
      continue;
    }
    std::string line = kio::Visible(name) + "\t" + VersionText(marker.version) + "\t" + kio::Visible(marker.release) +
                       "\t" + kio::Visible(marker.download);
    if (auto offer = newer.find(name); offer != newer.end() && offer->second > marker.version) {
      line += "\tupgradable to " + VersionText(offer->second);
    }
    std::printf("%s\n", line.c_str());
  }
}

void List(const std::string& url) {
  std::map<std::string, double> newer;
  if (!url.empty()) {
    URL = url;
    const Catalogue catalogue = ReadCatalogue(URL);
    if (ShowCatalogueLines(catalogue, URL)) {
      // What the catalogue offers of each name: its highest version.
      for (const auto& entries : catalogue.entries) {
        for (const pkg_db& e : entries) {
          auto [offer, fresh] = newer.emplace(e.name, e.version);
          if (!fresh && e.version > offer->second) offer->second = e.version;
        }
      }
    }
  }
  ListInstalled(newer);
}
