// The signer keys that the user trusts, by package name, and the catalogue
// keys, by catalogue identity and the base URLs it was met at. They are kept in the kdb text "trust.kdb" in the
// program's directory, entries numbered from 0 and read up to the first
// missing number:
//
//   0.name = "hello"
//   0.key = "6111e6c2...143f"     (the key sha256 that unpack prints)
//   0.from = "first use"          (absent: pinned by hand; or "catalogue:ID"
//                                  for the signed catalogue that vouched for it;
//                                  a base URL in files of earlier versions)
//   catalogue.0.url = "https://example.org/data/"
//   catalogue.0.id = "..."        (the catalogue's identity, which its pages sign)
//   catalogue.0.key = "..."       (key sha256 of the catalogue's signing key)
//   catalogue.0.serial = 1700000000
//   catalogue.0.digest = "..."    (the signed digest of the page of that serial)
//
// A catalogue met at several base URLs (http and https, a mirror) has an
// entry for each URL, all with its identity, key and serial. An entry
// without an id was written by an earlier version: it is matched by its URL
// and given the id of the first page that verifies there.
//   enforce = False               (optional: nothing is checked or recorded)
//
// The name "*" stands for every package; a name may have several entries.
// Without the file trust is on: the first key met for a name is recorded,
// in a file made then. A file that anyone but its owner could change decides
// nothing: it is refused whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kdb/kdb.h"
#include "kio/kio.h"

inline constexpr const char* kTrustFile = "./trust.kdb";

// Where a package key entry came from. A catalogue may replace only the keys
// that it vouched for itself.
inline constexpr std::string_view kByHand = "";            // no "from" value
inline constexpr std::string_view kFirstUse = "first use";  // the first key met

// The "from" of the keys that the catalogue `id` vouched for. It never
// reads as kFirstUse, nor as the http or https base URL that files of
// earlier versions name, whatever identity a publisher chooses.
std::string CatalogueFrom(std::string_view id);

struct TrustEntry {
  std::string name;
  std::string key;   // 64 lowercase hex digits
  std::string from;  // kByHand, kFirstUse, CatalogueFrom(id), or an earlier version's base URL
};

// A catalogue met at a base URL: its identity, its key, the highest serial
// seen and the digest that page signed.
struct CataloguePin {
  std::string url;     // as kio::NormalUrl gives it: every spelling of a URL meets its pin
  std::string id;      // empty in an entry of an earlier version
  std::string key;     // 64 lowercase hex digits
  std::int64_t serial = 0;
  std::string digest;  // 128 lowercase hex digits; empty when not recorded
};

struct Trust {
  bool exists = false;   // the file was there
  bool enforce = true;   // false when the file says "enforce = False"
  std::vector<TrustEntry> entries;
  std::vector<CataloguePin> catalogues;
  kdb::toolbox doc = kdb::Initkdb();  // the whole document, written back with changes
  unsigned mode = 0600;               // permission bits of the file as it was read
};

// The text as 64 lowercase hex digits, when it is 64 hex digits with letters
// in either case; otherwise empty text.
std::string Hex64(std::string_view text);

// Reads the trust file at `path`. No file gives a Trust that is on and empty.
// A file that cannot be read, is not a regular file, is owned by another user
// than this one or root, is writable by group or others, is not kdb text or
// holds a malformed entry is an error that names the problem.
std::pair<Trust, kio::Error> ReadTrust(const std::string& path);

// The text of a trust file read as ReadTrust reads the file's: a text that
// is not kdb, or holds a malformed entry, is an error that names the problem.
std::pair<Trust, kio::Error> TrustFromText(std::string_view text);

enum class Verdict {
  kTrusted,  // the key is listed for the name or under "*"
  kOther,    // the name is listed, but only with other keys
  kUnknown,  // the name is not listed: the key may be trusted on first use
};
// The name "*" itself is never unknown: trusting a key for it on first use
// would trust that key for every package.
Verdict Judge(const Trust& trust, std::string_view name, std::string_view key);

// Stores `value` under `name` in the document, adding the name when it is new.
kio::Error PutTrust(kdb::toolbox& doc, const std::string& name, const kdb::Value& value);

// Adds an entry (`key` in lowercase) to the document; written by ChangeTrust.
kio::Error AddTrust(Trust& trust, std::string_view name, std::string_view key, std::string_view from);

// Reads the trust file at `path` under a lock on its folder, lets `change`
// alter it, and, when `change` says it did, writes the whole file anew: a new
// file beside it (mode 0600, or the old file's), renamed over it, so that a
// crash leaves one whole and two runs that change it at once keep both
// changes. A file that cannot be read is returned as "trust file : PROBLEM"
// without calling `change`.
kio::Error ChangeTrust(const std::string& path, const std::function<kio::Error(Trust&, bool& changed)>& change);

// The trust step of the unpack command, after the signature has verified and
// before anything is moved: a signed package's key must be trusted for
// `name`, or be unknown for it, to be trusted on first use; an unsigned
// package opens only for a name without a trusted key. Records nothing:
// returns whether the key is to be recorded by TrustFirstUse once the tree
// is in place, or the refusal: "untrusted key : HEX", "unsigned package" or
// "trust file : PROBLEM".
std::pair<bool, kio::Error> TrustUnpack(const std::string& path, std::string_view name,
                                        std::string_view public_key);

// Records the key of a package whose tree TrustUnpack let in and that is now
// in place, so that a package that never landed (a refused name, a failed
// move) trusts nothing. Judged again under the lock: another run may have
// recorded a key for the name since the check. Returns whether an entry was
// added (not when the key is trusted by now, or the file says "enforce =
// False"), or "untrusted key : HEX" when the name got another key meanwhile,
// or "trust file : PROBLEM".
std::pair<bool, kio::Error> TrustFirstUse(const std::string& path, std::string_view name,
                                          std::string_view public_key);

// After a download whose catalogue entry names the publisher's key. From an
// unsigned catalogue (`vouched_by` empty) the key is recorded only for a name
// without entries. From a signed, verified catalogue (`vouched_by` is
// CatalogueFrom of its identity), it also replaces keys that this catalogue recorded itself,
// never others. Returns the line to show after "NAME : " ("key now trusted",
// "key replaced", or nothing), or the refusal: "trust file : PROBLEM" or
// "NAME : key not replaced : pinned by hand" (on first use, by another
// catalogue).
std::pair<std::string, kio::Error> TrustCatalogueKey(const std::string& path, std::string_view name,
                                                     std::string_view key, std::string_view vouched_by = "");
