// pieces: the numbered pieces of a package joined into one local file,
// over the transfers of one session: where each piece lies in the joined
// file, what the ".part" holds and its record for the next run, the lock
// that keeps a second download out, and the check of what the catalogue
// declares.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kio/kio.h"

namespace transfer {
class Session;
}

namespace pieces {

struct Limit {
  // Pieces in flight at once: hosts often limit each connection's rate, and
  // each piece asked for only after the one before costs a round trip.
  int in_flight = 4;
};

// What a download has moved so far, for a live display.
struct Transfer {
  std::int64_t piece = 0;   // the first piece not yet whole (from 0)
  std::int64_t count = 0;   // the number of pieces
  std::int64_t bytes = 0;   // of the joined file, held so far
  std::int64_t kept = 0;    // of those, kept from an earlier run rather than moved now
  // Of those, copied now from the earlier package file; in the last call,
  // all that the file holds from it, copied in this run or one cut off.
  std::int64_t reused = 0;
  std::int64_t total = -1;  // the joined file's length; -1 while unknown
  bool estimate = false;    // total is piece 0's length times the count
  int in_flight = 0;        // pieces being transferred now
  std::chrono::milliseconds quiet{0};  // since the last byte arrived
  // Of the first piece in order that waits to be tried again (or else the
  // first in flight): its try under way or awaited, counted from 1 among
  // the tries in a row that brought nothing, of `attempts` in all; the time
  // left before that try (0 when none is awaited); and whether the wait is
  // one the server asked for (a 503 or 429 with Retry-After).
  int attempt = 1;
  int attempts = 1;
  std::chrono::milliseconds wait{0};
  bool busy = false;
  bool done = false;        // the download has ended: the last call
};
// Called after every round of the transfer (so at once when a signal has
// broken its wait), at least once a second while no byte arrives, and once at
// the end. False stops the download at once, leaving it to be resumed.
using Watch = std::function<bool(const Transfer&)>;

// A line for the person at the terminal, handed up to the command that
// prints it ("dev: WHAT: CAUSE" on standard error): the cause of a failure,
// or of a ".part" put aside. `once` names the host ("host:port") when the
// cause is the same for every fetch from it (a certificate it cannot
// prove), to be said once a run. Each is handed up at the moment it is to
// be printed; without a receiver nothing is said.
struct Notice {
  std::string what, cause, once;
  // For the cause of a failed download, what failed, for a command that
  // says it in its own words: the last answer's HTTP status (0 for none) and
  // the tries in a row that moved nothing.
  enum class Trouble { kNone, kNoAnswer, kStatus, kBody, kWriting, kIntegrity };
  Trouble trouble = Trouble::kNone;
  long status = 0;
  int tries = 0;
  // A writing that the disk reserve stopped: the reserve's refusal (of kind
  // kio::Error::Kind::kNoRoom), with what was needed and what is free.
  kio::Error room{};
};
using Notices = std::function<void(const Notice&)>;

// Takes the joined file's bytes in order, each once, as the download holds
// them (those kept from an earlier run read back first): a digest of the
// file taken in the same pass as its SHA-256, with no second read. A piece
// that starts again takes its bytes back to the last mark, which is set
// after each piece that is whole.
class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual void Update(kio::ByteView bytes) = 0;
  virtual void Mark() = 0;
  virtual void Back() = 0;
  // Forgets every byte told: the file is told again from its start (a file
  // rebuilt from an earlier one that was not what the catalogue declares).
  virtual void Restart() = 0;
};

// What the catalogue declares about a package file; an empty field checks
// nothing. `consumer`, when set, is told the joined file's bytes.
struct Expect {
  std::int64_t size = -1;  // length of the joined file in bytes; -1 when not declared
  std::string sha256;      // 64 lowercase hex digits; empty when not declared
  Consumer* consumer = nullptr;
  // The package's chunk map, base + name + ".map", as the catalogue declares
  // it (-1 and empty when it does not), and an earlier version of the file:
  // with both, and a declared size and hash, what the earlier file shares
  // with the new one is copied from it and only the rest is fetched, as
  // byte ranges of the pieces. Only an earlier file of this user's is read
  // (kio::Ours).
  std::int64_t map_size = -1;
  std::string map_sha256{};
  std::string earlier{};
  // The path as the user knows it, for the causes handed up, where the
  // download's path is not (one reached through a folder held open, say);
  // empty: the path itself.
  std::string shown{};
};

// The most pieces a package file may be cut into: a download keeps a
// record of every piece in memory and in its state (some hundreds of bytes
// each, and a rebuild lays them all out at once), so the count, which comes
// from outside, bounds both: 65,536 records are some 30 MiB at most, and
// 65,536 pieces of kpack's 8 MiB hold 512 GiB.
inline constexpr std::int64_t kMaxPieces = std::int64_t{1} << 16;

// Whether a file can be in `count` pieces: 0 to kMaxPieces of them and,
// when its `size` is declared (-1 when not), each with at least one of its
// bytes: none for an empty file, one or more for any other. A piece is
// otherwise as long as its server says (a floor on its length would refuse
// catalogues cut in small pieces that download well); the count's cap is
// what bounds the memory, whatever the pieces' length.
bool Countable(std::int64_t count, std::int64_t size);

// Fetches, over `session`, base + name + ".0" .. "." + (count - 1) and joins their bodies, in
// order, into `path`. Pieces are asked for in order, up to
// limits.in_flight of them at once. They are collected in `path` + ".part", which
// takes the place of `path` only once every piece has arrived and checks with
// `expect`, so a failed download never harms an earlier complete file. Beside
// the ".part", a state file (`path` + ".part.kdb") records the pieces held, so
// that the next download of the same base, name and count resumes them; a
// ".part" that cannot be resumed is started anew, with a notice when it
// held bytes. When `path` is already the file that `expect`
// declares (both size and hash declared, both matching) and a file of this
// user's (kio::Ours), nothing is fetched and the download succeeds; its
// bytes, read for the check, go to the consumer as fetched ones would. When
// the ".part" is the declared file, whatever state lies beside it, it takes
// its place with nothing fetched. The state goes only once the file has its
// final name, so that a run ended at any step of the closing leaves a
// ".part" and its state, or the complete file. A download locks its ".part" for as long as it
// runs, so that two processes never write the same one: the second fails at
// once with "another download of NAME is running" (NAME as given, its
// control characters made visible), touching nothing.
// Passing failures are tried again (see transfer::Limit). `progress` is i / count just
// before piece i is requested and 2.0 after success; after a failure it is
// the value set before the failing piece. When a piece fails, those before it
// run to their end, those after it stop, and the error is that of the first
// piece in order that failed. Errors: "file creation fail",
// "download fail" (no response), "connection fail" (status other than 200),
// "writing fail" (the body could not be read or kept, or keeping it would
// leave less than the disk reserve free (kio::RoomFor): refused before any
// request, the rebuild from an earlier file included, when a size is
// declared; what this run wrote is then removed, the ".part" and its state
// unless an earlier run left bytes in it, and the notice carries the
// reserve's refusal), "integrity fail" (not
// what `expect` declares: the ".part" is removed), and "download stopped" when
// `watch` asked to stop. A failure also hands its cause to `notices`.
kio::Error Download(transfer::Session& session, const Limit& limits, std::string_view base,
                    std::string_view name, std::int64_t count, std::string_view path, double& progress,
                    const Watch& watch = nullptr, const Expect& expect = {}, const Notices& notices = nullptr);

// Whether the open `file` is the package file that `expect` declares: both
// its size and its SHA-256 declared, and both matching. Its bytes, read once
// from its start through this descriptor, go to expect.consumer as a
// download's would; one that is not the file is taken back (Restart). The
// file's owner is the caller's to check (kio::Ours).
bool Declared(kio::File& file, const Expect& expect);

}  // namespace pieces
