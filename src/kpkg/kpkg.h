// kpkg: unpacking a package file. A package is a chunk container of subtype
// "KPKG": chunk 0 the info document, chunk 1 the signature document (empty
// when unsigned), chunk 2 + d the archive of payload d for the d-th entry of
// the info document's OS list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kio/kio.h"

namespace kpkg {

// Name of the version marker written beside the extracted top entry.
inline constexpr std::string_view kMarker = "_QX7_VERSION.txt";

// The record Unpack works on: `Osnum` goes in, the rest comes out.
struct toolbox {
  std::string Public;   // the signer's public-key text; empty when unsigned
  std::string Spare;    // unused
  std::string Name;     // from the info document
  double Version = 0;
  std::string Text;
  std::string Release;
  std::string Date;     // local date of unpacking, YYYYMMDD
  std::int64_t Osnum = 0;

  // Checks the package at `path`, copies the payload for `Osnum` to
  // "./temp675/temp.webp", verifies its signature when the package is signed,
  // extracts it under "./temp675/temp" and writes the version marker beside
  // the first extracted entry by name. Returns that entry's absolute path
  // (ending in "/" for a directory). Out-fields keep what the steps before a
  // failure set.
  std::pair<std::string, kio::Error> Unpack(std::string_view path);
};

}  // namespace kpkg
