// The install command and the upgrade from a catalogue: packages by name,
// downloaded from the catalogue and put in place as the upgrade command
// puts a package file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dev/catalogue.h"
#include "dev/commit.h"
#include "dev/dev.h"
#include "dev/download.h"
#include "dev/hash_behind.h"
#include "dev/installed.h"
#include "dev/interrupt.h"
#include "dev/place.h"
#include "dev/state.h"
#include "kio/kio.h"
#include "kpkg/kpkg.h"

namespace {

void line(Run& run, const std::string& text, bool fails = true) {
  if (fails) run.Fail();
  std::printf("%s\n", text.c_str());
}

// What is installed under `name`: nothing, or its marker. False, after the
// line that says so, when the folder there holds no package.
bool ReadInstalled(Run& run, const kio::File& here, const std::string& name, std::optional<Marker>& installed) {
  auto [marker, err] = InstalledAt(here, name);
  installed = std::move(marker);
  if (err) {
    line(run, "cannot upgrade : ./" + kio::Visible(name) + "/ holds no package");
    kio::Cause("./" + name + "/" + std::string(kpkg::kMarker), err.message());
    return false;
  }
  return true;
}

// The failure of a name that the catalogue did not give: a catalogue that
// could not be read wholly may hold it where it could not be read.
void NotOffered(Run& run, const Catalogue& catalogue, const std::string& name) {
  line(run, catalogue.unread() ? kio::Visible(name) + " : catalogue could not be read"
                               : "not in catalogue : " + kio::Visible(name));
}

// The package file `file` that an earlier download kept in the working
// folder `here`, open, when it is the one that `entry` declares (size and
// SHA-256) and one of this user's that nobody else can write: its bytes,
// read once for the check, gave `hashes` the payload's digests. Otherwise
// no file; only a file of ours is read at all.
kio::File KeptFile(const kio::File& here, const std::string& file, const pkg_db& entry, HashBehind& hashes) {
  if (!entry.invalid.empty()) return kio::File();
  // Not blocked by a pipe at the name, nor led through a link.
  kio::File kept(::openat(here.fd(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!kept || kio::Ours(kept.fd(), kio::Use::kTrust)) return kio::File();
  pieces::Expect expect;
  expect.size = entry.size;
  expect.sha256 = entry.sha256;
  expect.consumer = &hashes;
  if (!pieces::Declared(kept, expect)) return kio::File();
  return kept;
}

// Installs `entry` over what is installed under its name: the versions
// decide first, from the marker and the catalogue, so that what is already
// in place costs no piece; then the download and the placing. False when an
// interrupt ended the command.
bool InstallEntry(Run& run, const kio::File& here, const pkg_db& entry, const std::optional<Marker>& installed,
                  double& progress) {
  const std::string shown = kio::Visible(entry.name);
  if (!ValidPackageName(entry.name)) {
    line(run, "cannot upgrade : invalid name");
    return true;
  }
  if (installed) {
    const std::string have = VersionText(installed->version), offered = VersionText(entry.version);
    if (installed->name != entry.name) {
      line(run, "cannot upgrade : ./" + shown + "/ holds " + kio::Visible(installed->name) + ", not " + shown);
      return true;
    }
    if (entry.version == installed->version) {
      line(run, "already installed : " + shown + " " + offered, false);
      return true;
    }
    if (!(entry.version > installed->version) && !run.allow_downgrade) {
      line(run, "cannot upgrade : " + shown + " " + offered + " is older than the installed " + have +
                    " (--allow-downgrade)");
      return true;
    }
  }
  if (run.dry_run) {
    line(run, WouldLine(entry.name, installed ? &installed->version : nullptr, entry.version), false);
    return true;
  }
  const std::string file = entry.name + "_dwn.webp";
  HashBehind hashes;
  if (kio::File kept = KeptFile(here, file, entry, hashes)) {
    // The package file kept by an earlier download is the one declared:
    // extracted where it lies, through the descriptor it was checked by,
    // with no second copy of it.
    if (!TakeCatalogueKey(run, entry)) return !Interrupted();
    Placing how;
    how.allow_downgrade = run.allow_downgrade;
    how.kept = &kept;
    how.digests = &hashes.Digests();
    how.seen = hashes.Seen();
    const bool placed = Place(run, "./" + file, how);
    if (Interrupted()) return false;
    if (placed) line(run, "download : ./" + kio::Visible(file), false);
    return true;
  }
  // The pieces land in a folder that nobody else can enter, and are hashed
  // as they arrive: what is verified there is what is extracted, and the
  // payload is read once, as it is extracted.
  auto [state, state_err] = OpenState(here, true);
  auto [fetched, fetch_err] = state_err ? std::pair<kio::File, kio::Error>() : OpenFetch(state);
  if (!fetch_err) fetch_err = state_err;
  const std::string folder = "./" + std::string(kStateDir) + "/" + std::string(kFetchDir) + "/";
  if (fetch_err) {
    line(run, "cannot install : " + folder + " cannot hold the download");
    kio::Cause(folder, fetch_err.message());
    return true;
  }
  Fetch fetch;
  fetch.plain = true;
  // Through the folder held, whatever a neighbour does to the names above it.
  fetch.path = "/proc/self/fd/" + std::to_string(fetched.fd()) + "/" + file;
  fetch.shown = folder + file;
  fetch.consumer = &hashes;
  fetch.quiet = true;
  // The package kept by the last install is the earlier file to rebuild from.
  fetch.earlier = "./" + file;
  std::int64_t reused = 0;
  fetch.reused = &reused;
  bool downloaded = false;
  if (!DownloadEntry(run, entry, progress, fetch, &downloaded)) return false;
  if (!downloaded) return true;
  Placing how;
  how.allow_downgrade = run.allow_downgrade;
  how.fetched = &fetched;
  how.digests = &hashes.Digests();
  how.seen = hashes.Seen();
  // The package file is kept, as a download keeps it, for the next install
  // to find: the last step of a change that put the tree in place, or after
  // a package that was not. Said only when the package is in place, since
  // no line that reads as success follows a failure.
  bool kept = false;
  kio::Error keep_err;
  how.then = [&, &from = fetched] {
    kept = true;
    keep_err = KeepFetched(from, here, file);
  };
  const bool placed = Place(run, "./" + file, how);
  if (Interrupted()) return false;
  if (!kept) keep_err = KeepFetched(fetched, here, file);
  if (keep_err) {
    line(run, "cannot keep : ./" + kio::Visible(file));
    kio::Cause("keep ./" + file, keep_err.message());
  } else if (placed) {
    line(run, "download : ./" + kio::Visible(file), false);
    if (reused > 0) line(run, ReusedLine(entry.name, reused, entry.size), false);
  }
  return true;
}

kio::File Here() {
  auto [here, err] = kio::Open(".", "r");
  if (err) throw kio::Fault("cannot open the program's folder : " + err.message());
  return std::move(here);
}

}  // namespace

void Install(Run& run, const std::vector<std::string>& names) {
  const Catalogue catalogue = ReadCatalogue(run.URL, !run.dry_run);
  if (!ShowCatalogueLines(run, catalogue, run.URL)) return;
  const kio::File here = Here();
  double progress = 0.0;
  for (const std::string& name : names) {
    const pkg_db* entry = FindByName(catalogue, name);
    if (entry == nullptr) {
      NotOffered(run, catalogue, name);
      continue;
    }
    std::optional<Marker> installed;
    if (!ValidPackageName(name)) {
      line(run, "cannot upgrade : invalid name");
      continue;
    }
    if (!ReadInstalled(run, here, name, installed)) continue;
    if (!InstallEntry(run, here, *entry, installed, progress)) return;
  }
}

void UpgradeFrom(Run& run, const std::vector<std::string>& names) {
  const Catalogue catalogue = ReadCatalogue(run.URL, !run.dry_run);
  if (!ShowCatalogueLines(run, catalogue, run.URL)) return;
  const kio::File here = Here();
  double progress = 0.0;
  const auto held = [&](const std::string& name) {
    auto [is_held, err] = IsHeld(here, name);
    if (err) {
      kio::Cause("holds", err.message());
      return std::optional<bool>();
    }
    return std::optional<bool>(is_held);
  };

  if (!names.empty()) {
    // Each name asked for: installed, not held, and offered.
    for (const std::string& name : names) {
      const std::string shown = kio::Visible(name);
      std::optional<Marker> installed;
      if (!ValidPackageName(name)) {
        line(run, "cannot upgrade : invalid name");
        continue;
      }
      if (!ReadInstalled(run, here, name, installed)) continue;
      if (!installed) {
        line(run, "cannot upgrade : " + shown + " is not installed (dev install URL " + shown + ")");
        continue;
      }
      const std::optional<bool> is_held = held(name);
      if (!is_held || *is_held) {
        line(run, is_held ? "cannot upgrade : " + shown + " is held (dev unhold " + shown + ")"
                          : "cannot upgrade : " + shown + " : the holds could not be read");
        continue;
      }
      const pkg_db* entry = FindByName(catalogue, name);
      if (entry == nullptr) {
        NotOffered(run, catalogue, name);
        continue;
      }
      if (!InstallEntry(run, here, *entry, installed, progress)) return;
    }
    return;
  }

  // Everything installed that the catalogue offers higher.
  auto [folders, folders_err] = InstalledFolders(here);
  if (folders_err) {
    line(run, "cannot upgrade : ./");
    kio::Cause("upgrade ./", folders_err.message());
    return;
  }
  bool said = false;
  for (const auto& [name, marker] : folders) {
    if (marker.foreign) continue;  // not a package folder of ours, as the listing leaves it out
    const std::string shown = kio::Visible(name);
    const pkg_db* entry = FindByName(catalogue, name);
    if (entry == nullptr) {
      // Not offered: said only where the catalogue could not be read wholly.
      if (catalogue.unread()) {
        NotOffered(run, catalogue, name);
        said = true;
      }
      continue;
    }
    if (!(entry->version > marker.version) || marker.name != name) continue;
    said = true;
    const std::optional<bool> is_held = held(name);
    if (!is_held) {
      line(run, "cannot upgrade : " + shown + " : the holds could not be read");
      continue;
    }
    if (*is_held) {
      line(run, shown + " : held at " + VersionText(marker.version) + ", not upgraded", false);
      continue;
    }
    if (!InstallEntry(run, here, *entry, marker, progress)) return;
  }
  if (!said) line(run, "nothing to upgrade", false);
}
