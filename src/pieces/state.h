// state: what a download records beside its ".part" (NAME.part.kdb, in kdb
// text) so that the next run resumes it: the entry it is of, and what the
// ".part" holds of each piece. The file is read back as it was written, or
// not at all; its reading is a function of the text alone, so that it can
// be tried on any text.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "pieces/pieces.h"
#include "transfer/verdict.h"

namespace pieces {

// A piece held in the ".part", as the state records it.
// Its bytes held (from the piece's start), length and validators are the
// record that its transfer keeps up to date.
struct Held : transfer::Body {
  bool done = false;
  // Of its bytes, those copied from the earlier package file: the piece is
  // fetched whole when the file they made is not the one declared.
  std::int64_t reused = 0;
  // Where the piece begins in the ".part": known, and not recorded, once
  // every piece before it has a total; -1 until then.
  std::int64_t offset = -1;
};

// Every piece recorded or asked for, from 0. A deque, so that the record of
// a piece in flight stays where its transfer writes it as pieces are added.
using Pieces = std::deque<Held>;

// What a state must name to be resumed: the same entry, declared alike.
struct Identity {
  std::string base, name;
  std::int64_t count = 0;
  Expect expect;
};

// A state that has grown past this is not read: no honest one comes near it.
inline constexpr std::int64_t kStateCap = 64 << 20;

// The state of the download `id` whose ".part" holds `pieces`.
std::string StateText(const Identity& id, const Pieces& pieces);

// The pieces that the state `text` records for the download `id`, from
// piece 0 on, at most id.count of them. Empty when it is of another
// download or cannot be read; then `why` says which, in words for the user.
Pieces ReadState(std::string_view text, const Identity& id, std::string& why);

}  // namespace pieces
