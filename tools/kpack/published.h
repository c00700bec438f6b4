// The page a catalogue folder already holds, read back as clients read it:
// what its signature paragraph says and the packages it lists. Publishing
// again must not take back what clients have pinned from it (its serial and
// key), nor drop or lower what it lists unasked, and a publisher's watch
// wants to know when it expires.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kio/kio.h"

namespace kpack {

// A page closer than this to its expiry is due to be signed again: `kpack
// status` fails then, and `kpack catalogue` warns of a page valid for less.
inline constexpr std::int64_t kSignAgainDays = 7;

// One package as a catalogue entry gives it.
struct CatalogueEntry {
  std::string category;  // extension, common or independent
  std::string name, release, text;
  double version = 0;
  std::int64_t num = 0;
  std::string sha256;
  std::int64_t size = 0;
  std::string key;  // empty for an unsigned package
  std::int64_t map_size = 0;
  std::string map_sha256;
};

inline constexpr const char* kCategories[] = {"extension", "common", "independent"};

// A rotation statement: the old key's word that the page's key takes its
// place. It names that key alone, not the page, so it holds on every page
// the key signs.
struct Rotation {
  std::string from;      // the old key, as public PEM
  kio::Bytes signature;  // by the old key, over ksign::RotationDigest of the page key's sha256
};

struct Published {
  enum class State { kNone, kUnsigned, kSigned };
  State state = State::kNone;  // no list.html; one without a signature paragraph; a signed one
  std::string page;            // the path of list.html
  // Of a signed page:
  std::string id;  // empty for a page signed before catalogues had an identity
  std::int64_t serial = 0;
  std::int64_t expires = 0;  // seconds since the epoch
  bool verified = false;     // its signature matches the page, as a client checks it
  std::string key;           // the key sha256 of the key it names, as hex; empty when it names none
  // Its rotation statement, when there is one that vouches for `key` (one
  // that does not vouches for nothing, and clients pass it over).
  std::optional<Rotation> rotation;
  // Of any page: its entries, category by category, each in page order.
  std::vector<CatalogueEntry> entries;
};

// A page's paragraph texts, or why each could not be had.
struct PageParagraphs {
  std::pair<std::string, kio::Error> signature;
  std::pair<std::string, kio::Error> categories[3];  // in the order of kCategories
};

// What the paragraphs say, read as ReadPublished reads them; `where` names
// the page in errors ("WHERE : cause").
std::pair<Published, kio::Error> ReadParagraphs(const std::string& where, const PageParagraphs& texts);

// The page OUTDIR/list.html, read through the client's page reader. An error
// ("PATH : cause") when a page is there that cannot be read, or whose
// signature paragraph lacks its serial or expiry: nothing is guessed about
// such a page.
// A category paragraph that is not there lists nothing; one that is not kdb
// text is such an error too.
std::pair<Published, kio::Error> ReadPublished(const std::filesystem::path& outdir);


}  // namespace kpack
