// catalogue: the package catalogue under a base URL. The page "list.html"
// there holds three paragraphs, "extension", "common" and "independent",
// each a kdb document of entries numbered from 0 (N.name, N.version,
// N.release, N.text, N.num, and what the catalogue may declare about the
// package file: N.sha256, N.size, N.key, and its chunk map's N.map_size and
// N.map_sha256).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dev/dev.h"
#include "kcom/kcom.h"
#include "kio/kio.h"

// One catalogue entry; `num` is the number of pieces on the server. The
// last fields are what the catalogue may declare about the package file.
struct pkg_db {
  std::string name;
  double version = 0;
  std::string release;
  std::string text;
  std::int64_t num = 0;
  std::int64_t size = -1;  // length in bytes; -1 when not declared
  std::string sha256;      // of the whole file, lowercase hex; empty when not declared
  std::string key;         // key sha256 of the publisher's signing key; empty when not declared
  std::int64_t map_size = -1;  // of the package's chunk map, NAME.map; -1 when not declared
  std::string map_sha256;      // of that map, lowercase hex; empty when not declared
  std::string invalid;     // the first of them that is declared but malformed
  std::string vouched_by;  // from a signed, verified catalogue: its CatalogueFrom; the key is the publisher's word
};

// The paragraph ids of the categories, in the order they are listed, and
// the tag each category's lines carry.
inline constexpr std::array<std::string_view, 3> kCategoryIds = {"extension", "common", "independent"};
inline constexpr std::array<std::string_view, 3> kCategoryTags = {"ext", "com", "ind"};

// The catalogue as one run read it: each category's entries, or the error
// that kept it from being read (its entries are then empty).
struct Catalogue {
  std::array<std::vector<pkg_db>, 3> entries;
  std::array<kio::Error, 3> errors;
  // How each category's fetch of the page failed, for the forms that say it
  // in plain words.
  std::array<kcom::PageFailure, 3> failures;
  bool failed() const { return errors[0] || errors[1] || errors[2]; }
  // A category's page that was not had or not read, or a page without any
  // category: it cannot tell what it holds (an empty category beside
  // others was read, and says so).
  bool unread() const {
    for (const kio::Error& e : errors) {
      if (e && !e.is(kio::Error::Kind::kNoText)) return true;
    }
    return std::all_of(errors.begin(), errors.end(),
                       [](const kio::Error& e) { return e.is(kio::Error::Kind::kNoText); });
  }
  // When the page's signature (or its absence) is refused, the line that
  // says why; the entries are then empty: nothing of the page is used.
  kio::Error refused;
  std::string note;  // a line about the catalogue's key to show first, or empty
};

// Prints a line that the network code hands up, "dev: WHAT: CAUSE" on
// standard error, at once: a cause that is the same for every fetch from a
// host (Notice::once) is said the first time only in a run.
void SayCause(const kcom::Notice& notice);

// Reads the catalogue whose page is `base` followed by "list.html": the
// page is fetched once for each category, and each category is read from
// its own response, which is verified when the page is signed (see
// signed_catalogue.h). Only when `record` is set is what a signed page
// vouches for recorded in the trust file (a dry run changes no file).
Catalogue ReadCatalogue(const std::string& base, bool record);

// Prints what the reading of the catalogue at `base` has to say before any
// listing: the refusal of its signature, or a note about its key, and the
// line of the categories that failed (the run is then marked failed): in
// the dialogue "web error : ..." with each category's message, in the forms
// beyond it one line in plain words ("catalogue : not found (404)"), where
// a pinned catalogue that could not be fetched is said the same way. False
// when the catalogue is refused: nothing of it is to be used.
bool ShowCatalogueLines(Run& run, const Catalogue& catalogue, const std::string& base);

// The entry named `name`: of several, the one with the highest version, and
// of those the first listed. Null when no entry has that name.
const pkg_db* FindByName(const Catalogue& catalogue, std::string_view name);
