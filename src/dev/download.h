// The download of one catalogue entry, which the download and install
// commands share.
#pragma once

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
  // A failure is said as "NAME : what happened", in plain words (the forms
  // that name their packages), rather than in the dialogue's one word.
  bool plain = false;
};

// What a failed download's cause says, in plain words: "not found (404)",
// "server busy (503), gave up after 4 tries". `said` is the notice of the
// failure's cause; without one, `err`'s own word.
std::string PlainWords(const kcom::Notice& said, const kio::Error& err);

// Downloads `entry` to `fetch.path` as the dialogue does when its number is
// typed, with the same lines, then takes the key that the catalogue declares
// for it through the trust step. `*done`, when given, tells whether the file
// is there and the key (if any) was let in. False when an interrupt ended
// the download: nothing more is to be done then.
bool DownloadEntry(Run& run, const pkg_db& entry, double& progress, const Fetch& fetch = {}, bool* done = nullptr);
