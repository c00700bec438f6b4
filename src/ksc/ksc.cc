#include "ksc/ksc.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace ksc {

namespace {

constexpr std::int64_t kBlock = 512;
constexpr std::int64_t kHeader = 16;  // magic, subtype, reserved
constexpr std::int64_t kSizeField = 8;
// Size fields are read through a window of this many bytes, so a list of
// small chunks costs one read per window instead of a read and a seek per
// chunk; larger chunks are skipped with one seek.
constexpr std::int64_t kWindow = 64 * 1024;
// Eight bytes of 0xFF where a size field would be end the list.
constexpr std::uint64_t kEndMarker = ~std::uint64_t{0};

// A 64 x 64 lossy WebP picture in the one-chunk form: "RIFF", size, "WEBP",
// "VP8 ", frame size, key frame. Made once with an encoder and kept as data.
constexpr std::uint8_t kCoverPicture[] = {
    0x52, 0x49, 0x46, 0x46, 0xa0, 0x01, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50, 0x56, 0x50, 0x38, 0x20,
    0x94, 0x01, 0x00, 0x00, 0x70, 0x0b, 0x00, 0x9d, 0x01, 0x2a, 0x40, 0x00, 0x40, 0x00, 0x3e, 0x95,
    0x42, 0x95, 0x48, 0x25, 0xa4, 0x22, 0x21, 0x31, 0xf8, 0xec, 0x90, 0xb0, 0x12, 0x89, 0x6a, 0x00,
    0xa4, 0xb9, 0x00, 0x39, 0x4b, 0x32, 0xff, 0xaa, 0xe5, 0x77, 0xe2, 0x52, 0x22, 0x7e, 0x00, 0xe6,
    0x01, 0xbc, 0x03, 0xcc, 0x07, 0xeb, 0xbf, 0xeb, 0x77, 0x60, 0x0d, 0xe0, 0x0f, 0x40, 0x0f, 0xd8,
    0x0f, 0x4b, 0xbf, 0x63, 0x28, 0x1c, 0x44, 0x74, 0xfe, 0xce, 0x44, 0xc1, 0x35, 0x1b, 0x27, 0x80,
    0x6b, 0x7f, 0x80, 0x9a, 0x13, 0x5d, 0xfe, 0x88, 0x85, 0xfc, 0xe1, 0x6e, 0x3c, 0x68, 0xa4, 0xaa,
    0xe6, 0x6a, 0x24, 0x8d, 0x7c, 0xd9, 0x74, 0x50, 0x00, 0xfe, 0xeb, 0xf6, 0x11, 0xbf, 0x5f, 0x2c,
    0xff, 0x3f, 0xb8, 0xba, 0x90, 0xab, 0x42, 0x84, 0x72, 0xd1, 0x15, 0xdb, 0x12, 0x5a, 0x57, 0x48,
    0x1c, 0xbf, 0xe1, 0xf6, 0x2a, 0x51, 0xf5, 0xf7, 0xf8, 0xbc, 0x91, 0x04, 0x3d, 0xcb, 0x99, 0x42,
    0x53, 0x55, 0xfa, 0x35, 0x73, 0xdb, 0xd1, 0xa3, 0x1e, 0x6f, 0x0b, 0x0d, 0xef, 0xc6, 0xaa, 0x1c,
    0x25, 0x1d, 0x91, 0x53, 0xff, 0xbb, 0x7c, 0x20, 0xb9, 0xe7, 0xf8, 0xf2, 0x7a, 0x3e, 0x74, 0xe9,
    0x0e, 0x6f, 0x92, 0x91, 0x72, 0x00, 0xc8, 0x09, 0x17, 0xfd, 0xf9, 0xc7, 0xb9, 0x8f, 0x90, 0x01,
    0x09, 0x0f, 0xdd, 0x80, 0x62, 0xe2, 0x93, 0x0b, 0xa6, 0xbb, 0xd3, 0xef, 0x8a, 0x22, 0x0a, 0x83,
    0xaa, 0xf6, 0xd1, 0x98, 0x71, 0x0b, 0xd5, 0x90, 0x8d, 0xeb, 0xdc, 0xb7, 0x9f, 0xb5, 0xe5, 0xed,
    0xa6, 0x1e, 0xf5, 0x22, 0xad, 0x10, 0xdf, 0x30, 0xc4, 0x76, 0x9e, 0xbc, 0x19, 0xef, 0x89, 0x61,
    0xc9, 0x71, 0x55, 0x2d, 0x78, 0x21, 0x55, 0x5a, 0x91, 0x0e, 0xd4, 0x1f, 0x94, 0x70, 0x56, 0xb5,
    0x1e, 0xcb, 0xaa, 0xb1, 0x6a, 0x69, 0xf7, 0xe6, 0x4c, 0x8e, 0x3e, 0x09, 0xeb, 0xa4, 0xd4, 0xea,
    0x8c, 0x79, 0x18, 0x2d, 0x75, 0xc9, 0x91, 0x3b, 0xa6, 0x4a, 0x7c, 0xa7, 0xb8, 0xc6, 0x70, 0x68,
    0xb7, 0x69, 0x60, 0x9c, 0x86, 0xf9, 0x20, 0xcb, 0x71, 0xe9, 0x95, 0x7c, 0x1e, 0xeb, 0xf8, 0x2a,
    0x60, 0xf0, 0x6e, 0x26, 0x44, 0x0c, 0x6e, 0x6d, 0xf0, 0x7f, 0x2e, 0x06, 0xd4, 0xe9, 0x2c, 0xbd,
    0xc7, 0xa0, 0x40, 0x06, 0xfb, 0x51, 0x9f, 0x90, 0xaf, 0x0e, 0xbd, 0x2a, 0x46, 0x0d, 0x3d, 0x5d,
    0x3c, 0xf0, 0x98, 0xb7, 0xad, 0x22, 0x90, 0x8b, 0xcb, 0x11, 0x8a, 0x4b, 0x17, 0x0b, 0x17, 0xd8,
    0x4c, 0xf6, 0x4b, 0x7b, 0xda, 0x51, 0x0a, 0xf8, 0xc2, 0xc6, 0xce, 0xe4, 0xe9, 0xc0, 0xe9, 0x44,
    0xa4, 0x50, 0x73, 0xb5, 0xfe, 0x25, 0x87, 0x17, 0x33, 0xca, 0x46, 0xbe, 0x61, 0xb2, 0x5c, 0x14,
    0x7f, 0xa2, 0xa6, 0x7c, 0x25, 0x7b, 0xc5, 0xbf, 0x41, 0x46, 0xc9, 0x9f, 0x5d, 0xe3, 0x02, 0xb3,
    0x8e, 0x1a, 0xec, 0x25, 0xe6, 0x80, 0x00, 0x00,
};
static_assert(sizeof kCoverPicture <= kBlock);

// The size field at `p`, as Decode reads it, in one load: the index loop
// runs once per chunk.
std::uint64_t Field(const std::uint8_t* p) {
  std::uint64_t value;
  std::memcpy(&value, p, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  return value;
}

// A long index fills megabytes of fresh memory, and taking it in 4 KiB pages
// (one fault each) costs more than reading the size fields: the list's whole
// 2 MiB blocks are asked for in huge pages. Only blocks that entries reach
// are ever backed, so a short list stays in small pages.
void AdviseHugePages(const std::vector<std::int64_t>& list) {
  kio::AdviseHugePages(list.data(), list.capacity() * sizeof(std::int64_t));
}

}  // namespace

bool toolbox::Whole(std::size_t i) const {
  if (i >= Chunkpos.size() || i >= Chunksize.size()) return false;
  const std::int64_t end = Start + Coversize + Bodysize;
  const std::int64_t pos = Chunkpos[i], size = Chunksize[i];
  return pos >= Start && size >= 0 && pos <= end - 8 && size <= end - 8 - pos;
}

toolbox Initksc() {
  toolbox t;
  t.Cover = Webpbase();
  t.Magic = kio::ToBytes("KSC5");
  t.Subtype = kio::Bytes(4, 0);
  t.Reserved = kio::Bytes(8, 0);
  t.Coversize = kBlock;
  return t;
}

kio::Error toolbox::Readf() {
  Cover.clear();
  Coversize = 0;
  if (Path.empty() || kio::Size(Path) < 0) return kio::Error("NoSuchFile");
  auto [file, err] = kio::Open(Path, "r");
  if (err) return err;
  return Readf(file);
}

kio::Error toolbox::Readf(kio::File& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return kio::Errno(errno);
  return Readf(file, 0, st.st_size);
}

kio::Error toolbox::Readf(kio::File& file, std::int64_t start, std::int64_t size) {
  Cover.clear();
  Coversize = 0;
  Start = start;
  if (start < 0 || size < 0) return kio::Errno(EINVAL);
  if (auto err = file.Seek(start)) return err;

  // The magic is looked for at the start of each 512-byte block only.
  while (size >= Coversize + 4) {
    kio::Bytes probe = kio::Read(file, 4).first;
    if (kio::Bequal(probe, Magic)) break;
    if (Coversize + kBlock > kMaxCover) return kio::Error("InvalidKSC5");
    Cover.insert(Cover.end(), probe.begin(), probe.end());
    kio::Bytes rest = kio::Read(file, std::min(kBlock, size - Coversize) - 4).first;
    Cover.insert(Cover.end(), rest.begin(), rest.end());
    Coversize += kBlock;
  }
  if (size < Coversize + kHeader) return kio::Error("InvalidKSC5");
  Subtype = kio::Read(file, 4).first;
  Reserved = kio::Read(file, 8).first;
  Bodysize = size - Coversize;
  Chunkpos.clear();
  Chunksize.clear();
  if (!Indexing) return kio::Error();

  // From here on, positions are offsets in the file: the container's end
  // is `start` + `size`.
  std::int64_t pos = start + Coversize + kHeader;
  const std::int64_t end_of = start + size;
  // Room for as many entries as there can be size fields, up to the bound
  // on the count, so a list is stored without being copied as it grows;
  // capacity that is never written takes no memory.
  const std::int64_t most = std::max<std::int64_t>(Maxchunks, 0);
  const auto room = static_cast<std::size_t>(std::min((end_of - pos) / kSizeField + 1, most));
  Chunkpos.reserve(room);
  Chunksize.reserve(room);
  AdviseHugePages(Chunkpos);
  AdviseHugePages(Chunksize);
  // `window` holds the file's bytes from offset `from` to `to`. A size
  // field that is not wholly inside it is read afresh from its own offset,
  // so the position only ever moves forward.
  kio::Bytes window(static_cast<std::size_t>(std::min(kWindow, end_of - pos)));
  std::int64_t from = 0;
  std::int64_t to = 0;
  while (pos <= end_of - kSizeField) {
    if (pos + kSizeField > to) {
      if (auto seek_err = file.Seek(pos)) return seek_err;
      const std::span<std::uint8_t> part(window.data(), static_cast<std::size_t>(std::min(kWindow, end_of - pos)));
      // Bytes that a short or failed read leaves out (the file shrank) count
      // as zeros, as they do for a field read on its own.
      const std::size_t got = kio::ReadFull(file, part).first;
      std::fill(part.begin() + static_cast<std::ptrdiff_t>(got), part.end(), 0);
      from = pos;
      to = pos + std::ssize(part);
    }
    const std::uint64_t declared = Field(window.data() + (pos - from));
    if (declared == kEndMarker) return kio::Error();
    // One chunk more than an index may hold: the container is refused
    // whole, and no part of its list is left for anyone to go on with.
    if (std::ssize(Chunkpos) >= most) {
      Chunkpos = {};
      Chunksize = {};
      return kio::Error("InvalidChunk");
    }
    if (declared > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return kio::Error("InvalidChunk");
    }
    const auto data_size = static_cast<std::int64_t>(declared);
    Chunkpos.push_back(pos);
    Chunksize.push_back(data_size);
    // An end that no file offset can express is refused as a seek to it
    // would be; the chunk stays listed.
    if (data_size > std::numeric_limits<std::int64_t>::max() - kSizeField - pos) return kio::Errno(EINVAL);
    pos += kSizeField + data_size;
  }
  return kio::Error();
}

kio::Bytes Crc32hash(kio::ByteView data) {
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, data.data(), data.size());
  return Encode(crc, 4);
}

kio::Bytes Encode(std::uint64_t value, int width) {
  kio::Bytes out(static_cast<std::size_t>(std::max(width, 0)), 0);
  for (std::size_t i = 0; i < out.size() && i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

std::uint64_t Decode(kio::ByteView data) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < data.size() && i < 8; ++i) value |= std::uint64_t{data[i]} << (8 * i);
  return value;
}

kio::Bytes Webpbase() {
  kio::Bytes block(kBlock, 0);
  std::ranges::copy(kCoverPicture, block.begin());
  return block;
}

}  // namespace ksc
