// ksc: the chunk container that archives and packages are built on, and its
// reader. A container is a cover of whole 512-byte blocks (by default a small
// WebP picture, so the file opens as a picture), the magic "KSC5", a 4-byte
// subtype, 8 reserved bytes and then chunks, each an 8-byte little-endian size
// followed by that many bytes of data. The list ends at 8 bytes of 0xFF or
// where fewer than 8 bytes are left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kio/kio.h"

namespace ksc {

// The most bytes of one chunk that a reader holds in memory (an info or
// signature document, a directory list): a larger one is refused before it
// is read, as a malformed container.
inline constexpr std::int64_t kMaxHeld = std::int64_t{64} << 20;

// The longest cover: a cover is a picture, and its bytes are held. A file
// without the magic in its first 16 MiB is no container.
inline constexpr std::int64_t kMaxCover = std::int64_t{16} << 20;

// The most chunks that an index lists. Each takes 16 bytes in the lists, so
// an index at this bound holds 32 MiB, and a program that indexes a
// container stays within 64 MiB whatever the container declares (empty
// chunks cost the file 8 bytes each: 10^8 of them fit in 800 MB). It leaves
// room for an archive of 1,048,575 files.
inline constexpr std::int64_t kMaxChunks = std::int64_t{1} << 21;

// Descriptor of one container file. The caller sets `Path` (and `Indexing` to
// have the chunk list indexed) and calls `Readf`; the data of chunk i is
// `Chunksize`[i] bytes at `Chunkpos`[i] + 8.
struct toolbox {
  kio::Bytes Cover;     // the bytes in front of the magic
  kio::Bytes Magic;     // searched for at every multiple of 512
  kio::Bytes Subtype;   // the container's kind, e.g. "kzip"
  kio::Bytes Reserved;  // meaning set by the container's kind
  std::int64_t Coversize = 0;
  std::int64_t Bodysize = 0;  // container size minus Coversize
  std::int64_t Start = 0;     // offset of the container in the file read
  std::string Path;
  bool Indexing = false;
  std::int64_t Maxchunks = kMaxChunks;  // the most chunks indexed (see kMaxChunks)
  std::vector<std::int64_t> Chunkpos;   // file offset of each chunk's size field
  std::vector<std::int64_t> Chunksize;  // each chunk's data size

  // Reads the header, and the chunk list when `Indexing` is set. Errors:
  // "NoSuchFile" (empty `Path`, or no size to be had), the platform's error of
  // opening, "InvalidKSC5" (no magic on the 512-byte grid within `kMaxCover`
  // bytes, or fewer than 16 bytes from it to the end), "InvalidChunk" (a size
  // field of 2^63 or more, which no file can hold; the chunks before it stay
  // listed; or more than `Maxchunks` chunks, and then both lists are left
  // empty, so that a caller that goes on regardless finds no chunk to read
  // and the memory they took is given back), and "Invalid argument" when a chunk's end lies beyond what a
  // file offset can express (that chunk stays listed). Chunk data is never
  // read: sizes are taken through a buffer and data is skipped, so indexing
  // costs about one read of the size fields. The last chunk may be listed
  // with a size that runs past the end of the file; readers of chunk data
  // check that themselves.
  kio::Error Readf();

  // Readf of a file already open, from its start; `Path` is not used. What
  // is indexed is then the very file that the caller goes on to read.
  kio::Error Readf(kio::File& file);

  // Readf of the container that fills `size` bytes of a file already open,
  // from offset `start` (a container held inside another one's chunk): no
  // byte outside that range is taken for its own, and `Chunkpos` holds
  // offsets in the file, so its chunks are read there directly. `Whole`
  // then measures against the range's end.
  kio::Error Readf(kio::File& file, std::int64_t start, std::int64_t size);

  // True when chunk `i` is listed and its declared data lies wholly inside
  // the file (or range) as `Readf` measured it: only then may its data be
  // read.
  bool Whole(std::size_t i) const;
};

// A descriptor with the defaults: the `Webpbase` cover, magic "KSC5", zero
// subtype and reserved bytes, `Coversize` 512, empty lists.
toolbox Initksc();

// CRC-32 (IEEE, as zlib computes it) of the data, in 4 bytes, least
// significant first: the form in which containers keep their checks.
kio::Bytes Crc32hash(kio::ByteView data);

// `width` bytes of `value`, least significant first; bits that do not fit are
// dropped.
kio::Bytes Encode(std::uint64_t value, int width);

// The little-endian unsigned integer in the bytes; empty gives 0. The sum is
// taken modulo 2^64, so bytes past the eighth add nothing.
std::uint64_t Decode(kio::ByteView data);

// The default cover: a complete 64 x 64 lossy WebP picture, zero-filled to
// one 512-byte block.
kio::Bytes Webpbase();

}  // namespace ksc
