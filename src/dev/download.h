// The download of one catalogue entry, which the download and install
// commands share.
#pragma once

#include <cstdint>
#include <string>

#include "dev/catalogue.h"
#include "dev/dev.h"
#include "kcom/kcom.h"
#include "pieces/pieces.h"

// Where a download goes, and who else takes its bytes.
struct Fetch {
  std::string path;  // empty: ./NAME_dwn.webp
  pieces::Consumer* consumer = nullptr;
  bool quiet = false;  // no "download : PATH" line: the caller says what became of the file
  // An earlier version of the package file, to rebuild the new one from
  // where the catalogue declares a chunk map; empty: the file at `path`.
  std::string earlier;
  // When set, takes the bytes that the download copied from the earlier file.
  std::int64_t* reused = nullptr;
  // A failure is said as "NAME : what happened", in plain words (the forms
  // that name their packages), rather than in the dialogue's one word.
  bool plain = false;
  // The path as the user knows it, for the causes on standard error, where
  // `path` is one reached through a folder held open; empty: `path`.
  std::string shown;
};

// The line that follows a download that copied `reused` bytes of the
// `size` of the package file from the earlier file: "NAME : reused 1004.0
// MiB of 1.0 GiB from the earlier file".
std::string ReusedLine(const std::string& name, std::int64_t reused, std::int64_t size);

// What a failed download's cause says, in plain words: "not found (404)",
// "server busy (503), gave up after 4 tries", "could not be written (no
// space: 15.0 MiB needed, 1.9 MiB free beyond the reserve)". `said` is the
// notice of the failure's cause; without one, `err`'s own word.
std::string PlainWords(const kcom::Notice& said, const kio::Error& err);

// The trust step for the key that the catalogue declares for `entry` (none
// to take when it declares none), with its lines: false, after the line that
// says why, when the key was refused.
bool TakeCatalogueKey(Run& run, const pkg_db& entry);

// Downloads `entry` to `fetch.path` as the dialogue does when its number is
// typed, with the same lines, then takes the key that the catalogue declares
// for it through the trust step. `*done`, when given, tells whether the file
// is there and the key (if any) was let in. False when an interrupt ended
// the download: nothing more is to be done then.
bool DownloadEntry(Run& run, const pkg_db& entry, double& progress, const Fetch& fetch = {}, bool* done = nullptr);
