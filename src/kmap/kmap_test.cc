#include "kmap/kmap.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "kpack/fixture.h"

namespace {

kio::Bytes Random(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  kio::Bytes out(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// The bytes of `now`'s chunks that `before` has no chunk of: what an upgrade
// from `before` would fetch.
std::uint64_t Missing(const kmap::Map& before, const kmap::Map& now) {
  std::set<std::array<std::uint8_t, 32>> have;
  for (const kmap::Chunk& c : before.chunks) have.insert(c.sha256);
  std::uint64_t bytes = 0;
  for (const kmap::Chunk& c : now.chunks) bytes += have.count(c.sha256) ? 0 : c.length;
  return bytes;
}

// Chunks that tile the data, each of the length the parameters allow and
// with the hash of its bytes.
void ExpectTiles(const kmap::Map& map, kio::ByteView data) {
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < map.chunks.size(); ++i) {
    const kmap::Chunk& c = map.chunks[i];
    ASSERT_EQ(c.offset, offset);
    ASSERT_LE(c.length, map.params.max);
    if (i + 1 < map.chunks.size()) {
      ASSERT_GE(c.length, map.params.min);
    }
    ASSERT_EQ(kmap::Of(data.subspan(c.offset, c.length), {64, 1 << 20, 1 << 20}).chunks.at(0).sha256, c.sha256);
    offset += c.length;
  }
  EXPECT_EQ(offset, data.size());
}

TEST(Chunker, CutsTheSameHoweverTheBytesAreSplit) {
  const kio::Bytes data = Random(3 << 20, 1);
  const kmap::Map whole = kmap::Of(data);
  ExpectTiles(whole, data);
  // About 64 KiB a chunk: a wrong mask gives far more or far fewer.
  EXPECT_GT(whole.chunks.size(), (3u << 20) / (128 << 10));
  EXPECT_LT(whole.chunks.size(), (3u << 20) / (32 << 10));

  std::mt19937 gen(2);
  for (std::size_t split : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65537},
                            std::size_t{1} << 20, std::size_t{0}}) {
    SCOPED_TRACE(split);
    kmap::Chunker chunker;
    std::vector<kmap::Chunk> chunks;
    for (std::size_t at = 0; at < data.size();) {
      // 0: random pieces of up to 300 KiB, empty ones among them.
      const std::size_t n = std::min(data.size() - at, split ? split : gen() % (300 << 10));
      chunker.Update(kio::ByteView(data).subspan(at, n), chunks);
      at += n;
    }
    chunker.Finish(chunks);
    EXPECT_EQ(chunks, whole.chunks);
  }
}

// A file cut on two threads, its halves side by side, gives the chunks of
// one pass: where the halves' cuts fall in step soon after the middle
// (random bytes), and where they never do (zeros, cut only at max, with a
// middle that is no multiple of it), and when stopped.
TEST(Chunker, AFileCutInTwoHalvesIsCutAsInOnePass) {
  kpack::ScratchDir dir;
  const std::string path = (dir.path / "file").string();
  struct Case {
    std::string what;
    kio::Bytes data;
    std::int64_t split;
  };
  kio::Bytes mixed = Random(5 << 20, 9);
  std::fill(mixed.begin() + (2 << 20), mixed.begin() + (3 << 20) + 77, 0);
  const std::vector<Case> cases = {
      {"random", Random((3 << 20) + 12345, 8), 1 << 20},
      {"zeros", kio::Bytes((3 << 20) + 1000, 0), 1 << 20},
      {"zeros about the middle", mixed, 1 << 20},
      {"below the split: one pass", Random(2 << 20, 10), 4 << 20},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kpack::WriteText(path, kio::AsText(c.data));
    kio::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    auto [chunks, err] = kmap::OfOpenFile(file, static_cast<std::int64_t>(c.data.size()), kmap::kParams,
                                          [] { return true; }, c.split);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(chunks, kmap::Of(c.data).chunks);
    int asked = 0;
    std::tie(chunks, err) = kmap::OfOpenFile(file, static_cast<std::int64_t>(c.data.size()), kmap::kParams,
                                             [&] { return ++asked < 2; }, c.split);
    if (c.data.size() > (1 << 20)) {
      EXPECT_TRUE(err.is(kio::Error::Kind::kStopped));
      EXPECT_TRUE(chunks.empty());
    }
  }
}

// A file the chunks of which are pinned: the gear table and the masks are
// part of the format, and a client must cut its old package as the publisher
// cut the new one.
TEST(Chunker, CutsArePinned) {
  const kmap::Map map = kmap::Of(Random(1 << 20, 7));
  std::vector<std::uint64_t> lengths;
  for (const kmap::Chunk& c : map.chunks) lengths.push_back(c.length);
  EXPECT_EQ(lengths, (std::vector<std::uint64_t>{27783, 103496, 93628, 72643, 39415, 66572, 72245, 81885, 87350,
                                                40130, 96287, 67742, 66419, 76147, 56834}));
  EXPECT_EQ(kio::Bprint(map.chunks.at(0).sha256), "3d84c5714355cabba8931ebe290e9183abe9ad962634d70c31388715b1a86a33");
}

TEST(Chunker, LimitsAndShortInputs) {
  const kmap::Params p{64, 64, 128};
  // Zero bytes: no chunk at all; a few: one chunk below min.
  EXPECT_TRUE(kmap::Of({}, p).chunks.empty());
  const kio::Bytes few = Random(10, 3);
  ASSERT_EQ(kmap::Of(few, p).chunks.size(), 1u);
  EXPECT_EQ(kmap::Of(few, p).chunks[0].length, 10u);
  // Bytes that never meet the mask (all zero: the hash stays constant) are
  // cut at max.
  const kio::Bytes zeros(1000, 0);
  const kmap::Map flat = kmap::Of(zeros, kmap::kParams);
  ASSERT_EQ(flat.chunks.size(), 1u);
  const kio::Bytes big(600 << 10, 0);
  const kmap::Map cut = kmap::Of(big);
  ASSERT_EQ(cut.chunks.size(), 3u);
  EXPECT_EQ(cut.chunks[0].length, kmap::kParams.max);
  EXPECT_EQ(cut.chunks[2].length, (600u << 10) - 2 * kmap::kParams.max);
  EXPECT_EQ(cut.chunks[0].sha256, cut.chunks[1].sha256);
}

// An edit costs the chunks around it; the rest of the file, shifted or not,
// gives the same chunks.
TEST(Chunker, EditsChangeOnlyTheChunksAroundThem) {
  const kio::Bytes old = Random(8 << 20, 4);
  const kmap::Map before = kmap::Of(old);
  struct Case {
    const char* what;
    kio::Bytes now;
  };
  std::vector<Case> cases;
  kio::Bytes inserted = old;
  const kio::Bytes extra = Random(100, 5);
  inserted.insert(inserted.begin() + 1000, extra.begin(), extra.end());
  cases.push_back({"100 bytes inserted near the start", inserted});
  kio::Bytes removed = old;
  removed.erase(removed.begin() + (3 << 20), removed.begin() + (3 << 20) + 5000);
  cases.push_back({"5000 bytes removed in the middle", removed});
  kio::Bytes flipped = old;
  flipped[5 << 20] ^= 1;
  cases.push_back({"one byte changed", flipped});
  kio::Bytes grown = old;
  const kio::Bytes block = Random(1 << 20, 6);
  grown.insert(grown.begin() + (2 << 20), block.begin(), block.end());
  cases.push_back({"1 MiB inserted", grown});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const kmap::Map after = kmap::Of(c.now);
    const std::uint64_t changed = c.now.size() > old.size() ? c.now.size() - old.size() : 0;
    // The chunk the edit falls in and the one after at most: 2 x max.
    EXPECT_LE(Missing(before, after), changed + 2 * kmap::kParams.max);
    EXPECT_GE(Missing(before, after), changed);
  }
}

TEST(Map, EncodesAndDecodes) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
    const kmap::Map map = kmap::Of(Random(size, 8));
    const kio::Bytes file = kmap::Encode(map);
    EXPECT_EQ(file.size(), kmap::kHeaderSize + map.chunks.size() * kmap::kEntrySize);
    auto [back, err] = kmap::Decode(file);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(back, map);
  }
}

// A map file comes from outside: each case breaks a sound map in one way.
TEST(Map, RefusesHostileMaps) {
  // 3 chunks under the smallest parameters a map may have, 2 KiB/8 KiB/16
  // KiB: 16384 (max), 3000, 500 (the last).
  kmap::Map sound;
  sound.params = {kmap::kMinFloor, kmap::kAvgFloor, 16 << 10};
  sound.size = 19884;
  sound.chunks = {{0, 16384, {}}, {16384, 3000, {}}, {19384, 500, {}}};
  const kio::Bytes good = kmap::Encode(sound);
  ASSERT_FALSE(kmap::Decode(good).second);
  ASSERT_TRUE(kmap::Sound(kmap::kParams));

  auto u32 = [](kio::Bytes b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  auto u64 = [](kio::Bytes b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  };
  const std::size_t first = kmap::kHeaderSize, second = first + kmap::kEntrySize, third = second + kmap::kEntrySize;
  kio::Bytes longer = good;
  longer.push_back(0);
  const struct {
    const char* what;
    kio::Bytes file;
  } cases[] = {
      {"empty", {}},
      {"header cut short", kio::Bytes(good.begin(), good.begin() + 35)},
      {"another magic", u32(good, 0, 0x50414d4c)},
      {"version 2", u32(good, 4, 2)},
      {"min 0", u32(good, 8, 0)},
      // Chunks this small would make the cut of an earlier file cost memory
      // and time that follow that file, not the map.
      {"min below 2 KiB", u32(good, 8, 2047)},
      {"avg below 8 KiB", u32(good, 12, 4096)},
      {"avg not a power of two", u32(good, 12, 12288)},
      {"max below avg", u32(u32(good, 12, 16384), 16, 10000)},
      {"max above 64 MiB", u32(good, 16, (64u << 20) + 1)},
      {"count 2^60", u64(good, 28, std::uint64_t{1} << 60)},
      {"count -1", u64(good, 28, ~std::uint64_t{0})},
      {"count below what max allows", u64(good, 28, 2)},
      {"count 0 for a size", u64(good, 28, 0)},
      {"size 2^64-1, count by min", u64(u64(good, 20, ~std::uint64_t{0}), 28, ~std::uint64_t{0} / 64)},
      {"file one entry short", kio::Bytes(good.begin(), good.end() - kmap::kEntrySize)},
      {"file a byte short", kio::Bytes(good.begin(), good.end() - 1)},
      {"file a byte long", longer},
      {"a last chunk of 0 bytes", u64(u32(good, third, 0), 20, 19384)},
      {"a chunk above max", u32(good, first, 16385)},
      {"a chunk below min before the last", u32(u32(good, second, 2047), third, 1453)},
      {"a chunk of 2^32-1 bytes", u32(good, first, ~std::uint32_t{0})},
      {"lengths above the size", u32(good, third, 501)},
      {"lengths below the size", u32(good, third, 499)},
      {"size above the lengths", u64(good, 20, 19885)},
  };
  for (const auto& c : cases) {
    auto [map, err] = kmap::Decode(c.file);
    EXPECT_TRUE(err) << c.what;
    EXPECT_TRUE(map.chunks.empty()) << c.what;
  }
}

}  // namespace
