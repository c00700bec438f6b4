#include "kmap/kmap.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

namespace kmap {

namespace {

// The gear table: a random 64-bit value for each byte. It is part of the
// format (a client must cut its old file as the publisher cut), so it is
// made by splitmix64 from a fixed seed rather than by any library's random.
constexpr std::array<std::uint64_t, 256> MakeGear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x6b6d61702d676561;  // "kmap-gea"
  for (std::uint64_t& v : table) {
    state += 0x9e3779b97f4a7c15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    v = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> kGear = MakeGear();

// A mask of the top `bits` bits. The hash shifts left a bit a byte, so its
// top bits mix the most bytes (the last 64).
constexpr std::uint64_t TopBits(int bits) { return ~std::uint64_t{0} << (64 - bits); }

constexpr char kMagic[4] = {'K', 'M', 'A', 'P'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kMaxChunk = 64u << 20;
// Files are read in blocks of this size.
constexpr std::size_t kBlock = std::size_t{1} << 20;

void Put(kio::Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
std::uint64_t Get(kio::ByteView in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[at + static_cast<std::size_t>(i)];
  return value;
}

}  // namespace

bool Sound(const Params& p) {
  return p.min >= kMinFloor && p.avg >= kAvgFloor && p.min <= p.avg && p.avg <= p.max && p.max <= kMaxChunk &&
         std::has_single_bit(p.avg);
}

// Normalized chunking: a mask four times as hard as the average before it,
// four times as easy after, so that chunk sizes crowd around the average.
Chunker::Chunker(Params params)
    : params_(params),
      hard_(TopBits(std::countr_zero(params.avg) + 2)),
      easy_(TopBits(std::max(std::countr_zero(params.avg) - 2, 1))) {}

void Chunker::Update(kio::ByteView data, std::vector<Chunk>& out) {
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  std::size_t at = 0;  // the first byte of `data` not yet hashed into sha_
  std::size_t i = 0;
  while (i < n) {
    // The first `min` bytes of a chunk cannot end it: they are not rolled
    // (a cut then depends only on the bytes since min).
    if (length_ < params_.min) {
      const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(params_.min - length_, n - i));
      i += skip;
      length_ += skip;
      continue;
    }
    std::uint64_t h = hash_;
    const std::uint64_t mask = length_ < params_.avg ? hard_ : easy_;
    const std::uint64_t limit = length_ < params_.avg ? params_.avg : params_.max;
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(limit - length_, n - i)) + i;
    const std::size_t from = i;
    bool cut = false;
    for (; i < end; ++i) {
      h = (h << 1) + kGear[p[i]];
      if ((h & mask) == 0) {
        ++i;
        cut = true;
        break;
      }
    }
    length_ += i - from;
    hash_ = h;
    if (cut || length_ == params_.max) {
      sha_.Update(data.subspan(at, i - at));
      at = i;
      Cut(out);
    }
  }
  sha_.Update(data.subspan(at));
}

void Chunker::Cut(std::vector<Chunk>& out) {
  Chunk& c = out.emplace_back();
  c.offset = start_;
  c.length = length_;
  const kio::Bytes digest = sha_.Finish();
  std::copy(digest.begin(), digest.end(), c.sha256.begin());
  start_ += length_;
  length_ = 0;
  hash_ = 0;
}

void Chunker::Finish(std::vector<Chunk>& out) {
  if (length_ > 0) Cut(out);
  start_ = 0;
}

Map Of(kio::ByteView data, Params params) {
  Map map{params, data.size(), {}};
  Chunker chunker(params);
  chunker.Update(data, map.chunks);
  chunker.Finish(map.chunks);
  return map;
}

namespace {

// Cuts bytes [from, to) of `file`, a block at a time, asking `go_on`
// between blocks; the offsets count from where `chunker` began.
kio::Error CutRange(kio::File& file, std::int64_t from, std::int64_t to, Chunker& chunker, std::vector<Chunk>& out,
                    const std::function<bool()>& go_on) {
  kio::Bytes buffer(kBlock);
  for (std::int64_t at = from; at < to;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(to - at, static_cast<std::int64_t>(kBlock)));
    auto [got, err] = kio::ReadAt(file, at, {buffer.data(), want});
    if (err) return err;
    if (got == 0) return kio::Error("shorter than it was");
    chunker.Update(kio::ByteView(buffer).first(got), out);
    at += static_cast<std::int64_t>(got);
    if (!go_on()) return kio::Error("stopped", kio::Error::Kind::kStopped);
  }
  return kio::Error();
}

}  // namespace

// The second half's chunker starts where the file may have no cut, but a
// cut depends only on the bytes since the cut before it: once the first
// half's chunker, going on past the middle, cuts where the second's did,
// every later cut of the second half is the file's own.
std::pair<std::vector<Chunk>, kio::Error> OfOpenFile(kio::File& file, std::int64_t size, Params params,
                                                     const std::function<bool()>& go_on, std::int64_t split) {
  std::vector<Chunk> chunks, second;
  const std::int64_t middle = size >= split && std::thread::hardware_concurrency() > 1 ? size / 2 : size;
  std::atomic<bool> quit{false};
  kio::Error second_err;
  std::jthread worker;
  if (middle < size) {
    worker = std::jthread([&] {
      Chunker chunker(params);
      second_err = CutRange(file, middle, size, chunker, second, [&] { return !quit.load(); });
      if (!second_err) chunker.Finish(second);
    });
  }
  Chunker chunker(params);
  kio::Error err = CutRange(file, 0, middle, chunker, chunks, go_on);
  quit = static_cast<bool>(err);
  if (worker.joinable()) worker.join();
  if (err) return {std::vector<Chunk>(), err};
  if (second_err) return {std::vector<Chunk>(), second_err};
  for (Chunk& c : second) c.offset += static_cast<std::uint64_t>(middle);
  std::size_t seen = chunks.size();
  for (std::int64_t at = middle; at < size;) {
    const std::int64_t to = std::min<std::int64_t>(at + static_cast<std::int64_t>(kBlock), size);
    if (auto e = CutRange(file, at, to, chunker, chunks, go_on)) return {std::vector<Chunk>(), e};
    at = to;
    for (; seen < chunks.size(); ++seen) {
      const std::uint64_t end = chunks[seen].offset + chunks[seen].length;
      const auto same = std::partition_point(second.begin(), second.end(),
                                             [&](const Chunk& c) { return c.offset + c.length < end; });
      if (same != second.end() && same->offset + same->length == end) {
        chunks.resize(seen + 1);
        chunks.insert(chunks.end(), same + 1, second.end());
        return {std::move(chunks), kio::Error()};
      }
    }
  }
  chunker.Finish(chunks);
  return {std::move(chunks), kio::Error()};
}

std::pair<Map, kio::Error> OfFile(std::string_view path, Params params) {
  Map map{params, 0, {}};
  auto [file, err] = kio::Open(path, "r");
  if (err) return {map, err};
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return {map, kio::Error(std::string(path) + ": " + std::strerror(errno))};
  // One pass, as kpack cuts a package beside its pieces.
  std::tie(map.chunks, err) = OfOpenFile(file, st.st_size, params, [] { return true; },
                                         std::numeric_limits<std::int64_t>::max());
  if (err) return {Map{params, 0, {}}, err};
  map.size = static_cast<std::uint64_t>(st.st_size);
  return {std::move(map), kio::Error()};
}

kio::Bytes Encode(const Map& map) {
  kio::Bytes out(std::begin(kMagic), std::end(kMagic));
  out.reserve(kHeaderSize + map.chunks.size() * kEntrySize);
  Put(out, kVersion, 4);
  Put(out, map.params.min, 4);
  Put(out, map.params.avg, 4);
  Put(out, map.params.max, 4);
  Put(out, map.size, 8);
  Put(out, map.chunks.size(), 8);
  for (const Chunk& c : map.chunks) {
    Put(out, c.length, 4);
    out.insert(out.end(), c.sha256.begin(), c.sha256.end());
  }
  return out;
}

std::pair<Map, kio::Error> Decode(kio::ByteView in) {
  auto refuse = [](const std::string& why) { return std::pair<Map, kio::Error>(Map(), kio::Error("bad chunk map: " + why)); };
  if (in.size() < kHeaderSize || std::memcmp(in.data(), kMagic, sizeof kMagic) != 0) return refuse("not a chunk map");
  if (Get(in, 4, 4) != kVersion) return refuse("version " + std::to_string(Get(in, 4, 4)) + " is not known");
  Map map;
  map.params = {static_cast<std::uint32_t>(Get(in, 8, 4)), static_cast<std::uint32_t>(Get(in, 12, 4)),
                static_cast<std::uint32_t>(Get(in, 16, 4))};
  if (!Sound(map.params)) return refuse("unsound chunk sizes");
  map.size = Get(in, 20, 8);
  const std::uint64_t count = Get(in, 28, 8);
  // The file's length bounds the count, and so what is held for it; that
  // the count is one the size allows follows from the lengths' checks.
  if ((in.size() - kHeaderSize) / kEntrySize != count || (in.size() - kHeaderSize) % kEntrySize != 0)
    return refuse("a length that is not its count's");
  map.chunks.resize(count);
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t at = kHeaderSize + i * kEntrySize;
    Chunk& c = map.chunks[i];
    c.offset = offset;
    c.length = Get(in, at, 4);
    const bool last = i + 1 == count;
    if (c.length == 0 || c.length > map.params.max || (!last && c.length < map.params.min))
      return refuse("chunk " + std::to_string(i) + " of a length that no cut gives");
    // Offsets never pass the size, so their sum cannot overflow.
    if (c.length > map.size - offset) return refuse("chunks longer than the package");
    std::memcpy(c.sha256.data(), in.data() + at + 4, c.sha256.size());
    offset += c.length;
  }
  if (offset < map.size) return refuse("chunks shorter than the package");
  return {std::move(map), kio::Error()};
}

}  // namespace kmap
