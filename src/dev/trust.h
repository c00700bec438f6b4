// The signer keys that the user trusts, by package name. They are kept in the
// kdb text "trust.kdb" in the program's directory, entries numbered from 0 and
// read up to the first missing number:
//
//   0.name = "hello"
//   0.key = "6111e6c2...143f"     (the key sha256 that unpack prints)
//
// The name "*" stands for every package; a name may have several entries.
// Without the file nothing is checked and nothing is recorded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kdb/kdb.h"
#include "kio/kio.h"

inline constexpr const char* kTrustFile = "./trust.kdb";

struct TrustEntry {
  std::string name;
  std::string key;  // 64 lowercase hex digits
};

struct Trust {
  bool on = false;  // the file exists
  std::vector<TrustEntry> entries;
  kdb::toolbox doc;      // the whole document, written back with new entries
  unsigned mode = 0600;  // permission bits of the file as it was read
};

// The text as 64 lowercase hex digits, when it is 64 hex digits with letters
// in either case; otherwise empty text.
std::string Hex64(std::string_view text);

// Reads the trust file at `path`. No file gives a Trust that is off. A file
// that cannot be read, is not kdb text or holds an entry without a text name
// or a 64-hex key is an error that names the problem.
std::pair<Trust, kio::Error> ReadTrust(const std::string& path);

enum class Verdict {
  kTrusted,  // the key is listed for the name or under "*"
  kOther,    // the name is listed, but only with other keys
  kUnknown,  // the name is not listed: the key may be trusted on first use
};
// The name "*" itself is never unknown: trusting a key for it on first use
// would trust that key for every package.
Verdict Judge(const Trust& trust, std::string_view name, std::string_view key);

// Adds an entry (`key` in lowercase) and writes the whole file anew: a new file beside it, with the
// old file's permissions, renamed over it, so that a crash leaves one whole.
kio::Error AddTrust(Trust& trust, const std::string& path, std::string_view name, std::string_view key);

// The trust step of the unpack command, after the signature has verified and
// before anything is moved: with the file at `path` present, the package must
// be signed and its key trusted for `name`, or become trusted on first use.
// Returns whether an entry was added, or the refusal: "untrusted key : HEX",
// "unsigned package" or "trust file : PROBLEM".
std::pair<bool, kio::Error> TrustUnpack(const std::string& path, std::string_view name,
                                        std::string_view public_key);

// After a download whose catalogue entry names the publisher's key: with the
// file at `path` present and no entry of the name's own yet, the key is
// recorded for `name`, so that unpacking enforces it. Returns whether an entry
// was added, or "trust file : PROBLEM".
std::pair<bool, kio::Error> TrustCatalogueKey(const std::string& path, std::string_view name,
                                              std::string_view key);
