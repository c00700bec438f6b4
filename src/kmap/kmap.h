// kmap: the chunk map of a package file. The file is cut where a rolling
// hash of its last bytes meets a mask (content-defined chunking), so a run
// of bytes that two versions of a package share, however far it moved, is
// cut the same way in both and gives the same chunks. The map lists each
// chunk's length and SHA-256; a client that holds one version and the map of
// the next fetches only the chunks it lacks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "kio/kio.h"
#include "ksign/ksign.h"

namespace kmap {

// Where chunks may end: never before `min` bytes, always at `max`, and about
// every `avg` bytes between (a power of two).
struct Params {
  std::uint32_t min = 0, avg = 0, max = 0;
  friend bool operator==(const Params&, const Params&) = default;
};

// What the publisher cuts with: chunks of about 64 KiB keep the map near
// 0.05 % of the package and still let a changed file cost little more than
// its own size.
inline constexpr Params kParams{16 << 10, 64 << 10, 256 << 10};

// Whether a map may declare these: kMinFloor <= min <= avg <= max <= 64 MiB,
// avg a power of two and at least kAvgFloor. The map comes from outside,
// and the client cuts its earlier file with these: chunks of at least some
// KiB keep the chunks of that file (48 bytes each in memory) and the time
// spent hashing them a small share of its bytes, whatever the map says.
inline constexpr std::uint32_t kMinFloor = 2 << 10;
inline constexpr std::uint32_t kAvgFloor = 8 << 10;
bool Sound(const Params& params);

struct Chunk {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 32> sha256{};
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// Cuts a stream of bytes into chunks and hashes each. The bytes may come in
// any split: the chunks are those of one call over the whole.
class Chunker {
 public:
  explicit Chunker(Params params = kParams);

  // The chunks that end within `data` are appended to `out`.
  void Update(kio::ByteView data, std::vector<Chunk>& out);
  // The last chunk, when bytes are left since the last cut; the chunker then
  // starts over at offset 0.
  void Finish(std::vector<Chunk>& out);

 private:
  void Cut(std::vector<Chunk>& out);

  Params params_;
  std::uint64_t hard_, easy_;  // the masks before and after `avg`
  std::uint64_t hash_ = 0;
  std::uint64_t start_ = 0;   // offset of the chunk under way
  std::uint64_t length_ = 0;  // its bytes so far
  ksign::Sha256 sha_;
};

// The map of one package file.
struct Map {
  Params params = kParams;
  std::uint64_t size = 0;  // of the package: the chunks' lengths sum to it
  std::vector<Chunk> chunks;
  friend bool operator==(const Map&, const Map&) = default;
};

// The map of the bytes, cut in one call.
Map Of(kio::ByteView data, Params params = kParams);

// The map of the file at `path`, read in bounded blocks.
std::pair<Map, kio::Error> OfFile(std::string_view path, Params params = kParams);

// The chunks of the first `size` bytes of the file open at `file`, as Of
// cuts them, read at their offsets (the file's position is left alone).
// From `split` bytes on, the two halves are cut side by side on two
// threads. `go_on` is asked on the calling thread between blocks: false
// stops the cut, with an error of kind kStopped.
inline constexpr std::int64_t kSplit = std::int64_t{64} << 20;
std::pair<std::vector<Chunk>, kio::Error> OfOpenFile(kio::File& file, std::int64_t size, Params params,
                                                     const std::function<bool()>& go_on, std::int64_t split = kSplit);

// The map file (see docs/formats.md): a header of 36 bytes, then 36 bytes a
// chunk.
inline constexpr std::size_t kHeaderSize = 36;
inline constexpr std::size_t kEntrySize = 36;
kio::Bytes Encode(const Map& map);

// Reads a map file, which comes from outside: anything but a map whose
// chunks could be the cuts of its parameters (sound parameters, every chunk
// but the last of min to max bytes, the last of 1 to max, lengths summing to
// the declared size, the file exactly as long as its count says) is refused.
std::pair<Map, kio::Error> Decode(kio::ByteView bytes);

}  // namespace kmap
