// rebuild: the first part of a download that holds an earlier version of
// its package file: the map of the new one is fetched and checked, the
// chunks that the earlier file holds are copied from it into the ".part",
// and only the rest is asked for, as byte ranges of the numbered pieces.
// Each piece it makes whole is handed to the download, which records it
// and goes on to fetch whole what is left, and checks the joined file as it
// checks every download.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kio/kio.h"
#include "transfer/transfer.h"

namespace pieces {

// What the rebuild tells the download it serves.
class RebuildHost {
 public:
  virtual ~RebuildHost() = default;
  // Every piece is `piece` bytes long but the last: each has its place.
  virtual void Laid(std::int64_t piece) = 0;
  // Piece k is whole in the ".part"; `reused` of its bytes came from the
  // earlier file, the rest from answers with these validators.
  virtual void Whole(std::int64_t k, std::int64_t reused, const transfer::Body& answer) = 0;
  // Bytes written, fetched or copied, for the live line.
  virtual void Moved(std::int64_t fetched, std::int64_t reused) = 0;
  // Between rounds; false stops the download.
  virtual bool Tick() = 0;
  virtual void Report(const std::string& what, const std::string& cause) = 0;
};

struct RebuildJob {
  std::string base, name;  // the pieces are base + name + ".K", the map base + name + ".map"
  std::int64_t count = 0, size = -1;
  std::int64_t map_size = -1;
  std::string map_sha256;
  // Earlier package files, open and checked to be the user's, the first
  // preferred for a chunk that several hold: each with its name as the user
  // knows it, for the causes, and its size.
  struct Earlier {
    kio::File file;
    std::string name;
    std::int64_t size = 0;
  };
  std::vector<Earlier> earlier;
  std::int64_t piece = -1; // the pieces' length, when an earlier run learnt it
  std::vector<bool> whole; // the pieces held whole already
  int in_flight = 4;
  std::int64_t map_cap = 0;  // the most a map may be
};

// Rebuilds what it can of the ".part" open at `fd`. Nothing is done
// without both a map declared and an earlier file that holds bytes; a map that cannot be
// had or believed, or an answer that does not fit the pieces, ends the
// rebuild with a notice, leaving the pieces not yet whole to the download.
// False when the download was stopped.
bool Rebuild(transfer::Session& session, int fd, RebuildJob& job, RebuildHost& host);

}  // namespace pieces
