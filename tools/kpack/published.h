// The page a catalogue folder already holds, read back as clients read it:
// what its signature paragraph says. Publishing again must not take back
// what clients have pinned from it (its serial), and a publisher's watch
// wants to know when it expires.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "kio/kio.h"

namespace kpack {

// A page closer than this to its expiry is due to be signed again: `kpack
// status` fails then, and `kpack catalogue` warns of a page valid for less.
inline constexpr std::int64_t kSignAgainDays = 7;

struct Published {
  enum class State { kNone, kUnsigned, kSigned };
  State state = State::kNone;  // no list.html; one without a signature paragraph; a signed one
  std::string page;            // the path of list.html
  // Of a signed page:
  std::string id;  // empty for a page signed before catalogues had an identity
  std::int64_t serial = 0;
  std::int64_t expires = 0;  // seconds since the epoch
  bool verified = false;     // its signature matches the page, as a client checks it
};

// The page OUTDIR/list.html, read through the client's page reader. An error
// ("PATH : cause") when a page is there that cannot be read, or whose
// signature paragraph lacks its serial or expiry: nothing is guessed about
// such a page.
std::pair<Published, kio::Error> ReadPublished(const std::filesystem::path& outdir);


}  // namespace kpack
