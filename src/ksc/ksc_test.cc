#include "ksc/ksc.h"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "kpack/fixture.h"
#include "kpack/kpack.h"

namespace {

using kpack::Chunk;
using kpack::Container;

kio::Bytes B(std::string_view text) { return kio::ToBytes(text); }

// A container with an empty cover: the magic stands at offset 0.
Container Bare(std::vector<std::uint64_t> sizes = {}) {
  Container c;
  c.cover.clear();
  c.subtype = B("test");
  c.reserved = B("12345678");
  for (std::uint64_t s : sizes) c.chunks.push_back(Chunk{kio::Bytes(s, 0x5A), {}, {}});
  return c;
}

// The descriptor after Readf of the file, and Readf's error.
std::pair<ksc::toolbox, kio::Error> ReadFile(const std::string& path, bool indexing = true) {
  ksc::toolbox t = ksc::Initksc();
  t.Path = path;
  t.Indexing = indexing;
  kio::Error err = t.Readf();
  return {std::move(t), std::move(err)};
}

std::pair<ksc::toolbox, kio::Error> ReadContainer(const Container& c, bool indexing = true) {
  kpack::ScratchDir dir;
  const std::string path = dir / "c.webp";
  EXPECT_FALSE(kpack::Write(c, path));
  return ReadFile(path, indexing);
}

TEST(KscCodec, EncodeDecodeCrc) {
  EXPECT_EQ(ksc::Decode(kio::Bytes{1, 0, 0, 0, 0, 0, 0, 0}), 1u);
  EXPECT_EQ(ksc::Decode(kio::Bytes{0, 1, 0, 0, 0, 0, 0, 0}), 256u);
  EXPECT_EQ(ksc::Decode(kio::Bytes{}), 0u);
  EXPECT_EQ(ksc::Decode(kio::Bytes(8, 0xFF)), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ksc::Decode(kio::Bytes{1, 0, 0, 0, 0, 0, 0, 0, 7}), 1u);  // 256^8 wraps to 0

  EXPECT_EQ(ksc::Encode(0x0102030405060708, 8), (kio::Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(ksc::Encode(0x1FFFFFFFF, 4), (kio::Bytes{0xFF, 0xFF, 0xFF, 0xFF}));  // high bits dropped
  EXPECT_EQ(ksc::Encode(5, 10), (kio::Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(ksc::Encode(5, 0).empty());
  for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{255}, std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
    EXPECT_EQ(ksc::Decode(ksc::Encode(v, 8)), v);
  }

  EXPECT_EQ(ksc::Crc32hash(kio::AsBytes("123456789")), (kio::Bytes{0x26, 0x39, 0xF4, 0xCB}));
  EXPECT_EQ(ksc::Crc32hash(kio::Bytes{}), kio::Bytes(4, 0));
}

TEST(KscDescriptor, InitkscDefaultsAreFreshEachCall) {
  ksc::toolbox a = ksc::Initksc();
  EXPECT_EQ(a.Cover, ksc::Webpbase());
  EXPECT_EQ(a.Magic, B("KSC5"));
  EXPECT_EQ(a.Subtype, kio::Bytes(4, 0));
  EXPECT_EQ(a.Reserved, kio::Bytes(8, 0));
  EXPECT_EQ(a.Coversize, 512);
  EXPECT_EQ(a.Bodysize, 0);
  EXPECT_TRUE(a.Path.empty());
  EXPECT_FALSE(a.Indexing);
  EXPECT_TRUE(a.Chunkpos.empty() && a.Chunksize.empty());
  a.Cover[0] = 'X';
  a.Magic[0] = 'X';
  a.Subtype[0] = 1;
  ksc::toolbox b = ksc::Initksc();
  EXPECT_EQ(b.Cover[0], 'R');
  EXPECT_EQ(b.Magic, B("KSC5"));
  EXPECT_EQ(b.Subtype, kio::Bytes(4, 0));
}

std::uint32_t Le32(const kio::Bytes& b, std::size_t at) { return static_cast<std::uint32_t>(ksc::Decode(kio::ByteView(b).subspan(at, 4))); }

TEST(KscCover, WebpbaseIsAWholeLossyPicture) {
  const kio::Bytes cover = ksc::Webpbase();
  ASSERT_EQ(cover.size(), 512u);
  EXPECT_EQ(kio::AsText(kio::ByteView(cover).first(4)), "RIFF");
  EXPECT_EQ(kio::AsText(kio::ByteView(cover).subspan(8, 8)), "WEBPVP8 ");
  const std::uint32_t riff = Le32(cover, 4);
  const std::uint32_t frame = Le32(cover, 16);
  // The sizes describe the frame that is there: RIFF holds "WEBP", the chunk
  // header and the frame padded to an even length, and what follows is zero.
  EXPECT_EQ(riff, 4 + 8 + frame + frame % 2);
  const std::size_t file_size = 8 + riff;
  ASSERT_LE(file_size, 512u);
  EXPECT_TRUE(std::all_of(cover.begin() + static_cast<long>(20 + frame), cover.end(), [](auto b) { return b == 0; }));
  // Frame tag: key frame, version 0, shown; start code; 64 x 64, no scaling.
  const std::uint32_t tag = cover[20] | cover[21] << 8 | cover[22] << 16;
  EXPECT_EQ(tag & 1, 0u);
  EXPECT_EQ((tag >> 1) & 7, 0u);
  EXPECT_EQ((tag >> 4) & 1, 1u);
  EXPECT_LT(tag >> 5, frame);
  EXPECT_EQ(cover[23], 0x9D);
  EXPECT_EQ(cover[24], 0x01);
  EXPECT_EQ(cover[25], 0x2A);
  EXPECT_EQ(cover[26] | cover[27] << 8, 64);
  EXPECT_EQ(cover[28] | cover[29] << 8, 64);

  // A decoder reads the picture, alone and with the zero fill behind it.
  for (std::size_t size : {file_size, cover.size()}) {
    int width = 0, height = 0;
    std::uint8_t* pixels = WebPDecodeRGBA(cover.data(), size, &width, &height);
    ASSERT_NE(pixels, nullptr) << size;
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 64);
    WebPFree(pixels);
  }
  WebPBitstreamFeatures features;
  ASSERT_EQ(WebPGetFeatures(cover.data(), cover.size(), &features), VP8_STATUS_OK);
  EXPECT_EQ(features.format, 1);  // lossy
  EXPECT_FALSE(features.has_alpha);
  EXPECT_FALSE(features.has_animation);
}

TEST(KscReadf, HeaderAndCover) {
  const kio::Bytes junk_block(512, 'j');
  struct Case {
    std::string name;
    kio::Bytes file;
    kio::Error err;
    std::int64_t coversize;
  };
  auto header = [](kio::Bytes front, std::size_t keep = 16) {
    kio::Bytes h = B("KSC5testRESERVED");
    h.resize(keep);
    front.insert(front.end(), h.begin(), h.end());
    return front;
  };
  kio::Bytes two_blocks = ksc::Webpbase();
  two_blocks.insert(two_blocks.end(), junk_block.begin(), junk_block.end());
  kio::Bytes in_block = ksc::Webpbase();
  in_block.insert(in_block.end(), {'x', 'x', 'x', 'x'});
  const kio::Error invalid("InvalidKSC5");
  const std::vector<Case> cases = {
      {"magic at the start", header({}), {}, 0},
      {"default cover", header(ksc::Webpbase()), {}, 512},
      {"two cover blocks", header(two_blocks), {}, 1024},
      {"magic off the grid", header(kio::Bytes(100, 'x')), invalid, 512},
      {"magic inside a block", header(in_block), invalid, 1024},
      {"header one byte short", header(ksc::Webpbase(), 15), invalid, 512},
      {"header of the magic alone", header({}, 4), invalid, 0},
      {"three bytes", B("KSC"), invalid, 0},
      {"empty file", {}, invalid, 0},
      {"no magic at all", junk_block, invalid, 512},
  };
  kpack::ScratchDir dir;
  for (const Case& c : cases) {
    const std::string path = dir / "c";
    kpack::WriteText(path, kio::AsText(c.file));
    auto [t, err] = ReadFile(path);
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(t.Coversize, c.coversize) << c.name;
    // The cover is what lies in front of the magic; after a failure, the
    // blocks scanned, the last one as far as it was read.
    const auto in_file = std::min<std::size_t>(t.Cover.size(), c.file.size());
    EXPECT_LE(std::ssize(t.Cover), c.coversize) << c.name;
    EXPECT_TRUE(std::equal(t.Cover.begin(), t.Cover.begin() + static_cast<long>(in_file), c.file.begin())) << c.name;
    if (!c.err) {
      EXPECT_EQ(std::ssize(t.Cover), c.coversize) << c.name;
    }
    if (!c.err) {
      EXPECT_EQ(t.Subtype, B("test")) << c.name;
      EXPECT_EQ(t.Reserved, B("RESERVED")) << c.name;
      EXPECT_EQ(t.Bodysize, std::ssize(c.file) - c.coversize) << c.name;
      EXPECT_TRUE(t.Chunkpos.empty()) << c.name;
    } else {
      // A fresh descriptor keeps its defaults: a caller that goes on sees a
      // zero subtype and no chunks.
      EXPECT_EQ(t.Subtype, kio::Bytes(4, 0)) << c.name;
      EXPECT_EQ(t.Reserved, kio::Bytes(8, 0)) << c.name;
      EXPECT_EQ(t.Bodysize, 0) << c.name;
    }
  }
}

TEST(KscReadf, CoverIsAtMost16MiB) {
  // Sparse files: the cover is zeros, then the header; a file of 3 GiB
  // without the magic is refused after 16 MiB, not held whole.
  kpack::ScratchDir dir;
  const std::string path = dir / "c";
  struct Case {
    std::int64_t magic_at, size;
    kio::Error err;
    std::int64_t coversize;
  } cases[] = {
      {ksc::kMaxCover, ksc::kMaxCover + 16, {}, ksc::kMaxCover},
      {ksc::kMaxCover + 512, ksc::kMaxCover + 512 + 16, kio::Error("InvalidKSC5"), ksc::kMaxCover},
      {-1, std::int64_t{3} << 30, kio::Error("InvalidKSC5"), ksc::kMaxCover},
  };
  for (const Case& c : cases) {
    kpack::WriteText(path, "");
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(c.size));
    if (c.magic_at >= 0) {
      std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(c.magic_at);
      f.write("KSC5testRESERVED", 16);
    }
    auto [t, err] = ReadFile(path);
    EXPECT_EQ(err, c.err) << c.magic_at;
    EXPECT_EQ(t.Coversize, c.coversize) << c.magic_at;
    EXPECT_EQ(std::ssize(t.Cover), c.coversize) << c.magic_at;
  }
}

TEST(KscReadf, OpenFileIsReadWhateverItsPathNamesNow) {
  kpack::ScratchDir dir;
  const std::string path = dir / "c";
  ASSERT_FALSE(kpack::Write(Bare({3, 5}), path));
  auto [file, err] = kio::Open(path, "r");
  ASSERT_FALSE(err);
  ASSERT_FALSE(kpack::Write(Bare({7}), dir / "other"));
  std::filesystem::rename(dir / "other", path);
  file.Seek(9);  // read from the start whatever the position
  ksc::toolbox t = ksc::Initksc();
  t.Indexing = true;
  ASSERT_FALSE(t.Readf(file));
  EXPECT_EQ(t.Chunksize, (std::vector<std::int64_t>{3, 5}));
}

TEST(KscReadf, NoSuchFile) {
  kpack::ScratchDir dir;
  for (const std::string& path : {std::string(), dir / "missing"}) {
    auto [t, err] = ReadFile(path);
    EXPECT_EQ(err.message(), "NoSuchFile") << path;
    EXPECT_TRUE(t.Cover.empty());
    EXPECT_EQ(t.Coversize, 0);
  }
}

TEST(KscReadf, ChunkList) {
  const std::uint64_t kTop = std::uint64_t{1} << 63;
  struct Case {
    std::string name;
    Container container;
    std::vector<std::int64_t> sizes;
    kio::Error err;
  };
  auto with = [](Container c, auto&& change) {
    change(c);
    return c;
  };
  auto declared = [](std::vector<std::uint64_t> sizes, std::uint64_t last) {
    Container c = Bare(sizes);
    c.chunks.back().declared = last;
    return c;
  };
  const std::vector<Case> cases = {
      {"no chunks", Bare(), {}, {}},
      {"sizes in order, zero included", Bare({3, 0, 0, 5}), {3, 0, 0, 5}, {}},
      {"end marker", with(Bare({2}), [](Container& c) { c.end_marker = true; }), {2}, {}},
      {"chunks after the end marker are not listed",
       with(Bare({2}),
            [](Container& c) {
              c.end_marker = true;
              c.tail = ksc::Encode(1, 8);
              c.tail.push_back('x');
            }),
       {2},
       {}},
      {"tail of 1 byte", with(Bare({4}), [](Container& c) { c.tail = B("t"); }), {4}, {}},
      {"tail of 7 bytes", with(Bare({4}), [](Container& c) { c.tail = B("1234567"); }), {4}, {}},
      {"tail of 8 bytes is a chunk", with(Bare({4}), [](Container& c) { c.tail = kio::Bytes(8, 0); }), {4, 0}, {}},
      {"last chunk runs past the end", declared({1, 10}, 1000), {1, 1000}, {}},
      {"size 2^62", declared({1}, std::uint64_t{1} << 62), {std::int64_t{1} << 62}, {}},
      {"size 2^64-1 is the end marker", declared({1, 0}, ~std::uint64_t{0}), {1}, {}},
      {"size 2^63", declared({1, 0}, kTop), {1}, kio::Error("InvalidChunk")},
      {"size 2^63+1", declared({0}, kTop + 1), {}, kio::Error("InvalidChunk")},
      {"end beyond any offset", declared({1, 0}, kTop - 1), {1, std::numeric_limits<std::int64_t>::max()},
       kio::Errno(EINVAL)},
  };
  for (const Case& c : cases) {
    auto [t, err] = ReadContainer(c.container);
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(t.Chunksize, c.sizes) << c.name;
    ASSERT_EQ(t.Chunkpos.size(), c.sizes.size()) << c.name;
    std::int64_t pos = 16;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(t.Chunkpos[i], pos) << c.name << " chunk " << i;
      if (i + 1 < c.sizes.size()) pos += 8 + c.sizes[i];
    }
    // Header fields are set in every case that got as far as the list.
    EXPECT_EQ(t.Subtype, B("test")) << c.name;
  }
}

// An index lists at most `Maxchunks` chunks: the ends of a list (end marker,
// a short tail, a last chunk past the end) count as they always do, and one
// size field more refuses the container whole, leaving no list behind.
TEST(KscReadf, ChunkCountIsBounded) {
  static_assert(ksc::kMaxChunks >= 2 * 1000000 + 1, "an archive of a million files must be indexed");
  struct Case {
    std::string name;
    Container container;
    std::size_t listed;  // chunks listed; 0 with the error
    std::string err;
  };
  auto with = [](Container c, auto&& change) {
    change(c);
    return c;
  };
  const std::string refused = "InvalidChunk";
  const std::vector<Case> cases = {
      {"as many as the bound", Bare({1, 0, 2}), 3, {}},
      {"then the end marker", with(Bare({1, 0, 2}), [](Container& c) { c.end_marker = true; }), 3, {}},
      {"then the end marker and a chunk",
       with(Bare({1, 0, 2}),
            [](Container& c) {
              c.end_marker = true;
              c.tail = ksc::Encode(0, 8);
            }),
       3,
       {}},
      {"then a tail of 7 bytes", with(Bare({1, 0, 2}), [](Container& c) { c.tail = B("1234567"); }), 3, {}},
      {"the last past the end", with(Bare({1, 0, 2}), [](Container& c) { c.chunks.back().declared = 99; }), 3, {}},
      {"one more", Bare({1, 0, 2, 0}), 0, refused},
      {"one more, past the end", with(Bare({1, 0, 2, 0}), [](Container& c) { c.chunks.back().declared = 99; }), 0,
       refused},
      {"one more of 2^63 bytes",
       with(Bare({1, 0, 2, 0}), [](Container& c) { c.chunks.back().declared = std::uint64_t{1} << 63; }), 0, refused},
      {"many more", Bare(std::vector<std::uint64_t>(100000, 0)), 0, refused},
  };
  kpack::ScratchDir dir;
  const std::string earlier = dir / "earlier.webp";
  ASSERT_FALSE(kpack::Write(Bare({5, 6}), earlier));
  for (const Case& c : cases) {
    const std::string path = dir / "c.webp";
    ASSERT_FALSE(kpack::Write(c.container, path));
    ksc::toolbox t = ksc::Initksc();
    t.Indexing = true;
    t.Maxchunks = 3;
    t.Path = earlier;
    ASSERT_FALSE(t.Readf());  // a refused run leaves none of this list either
    t.Path = path;
    EXPECT_EQ(t.Readf().message(), c.err) << c.name;
    EXPECT_EQ(t.Chunkpos.size(), c.listed) << c.name;
    EXPECT_EQ(t.Chunksize.size(), c.listed) << c.name;
    EXPECT_EQ(t.Subtype, B("test")) << c.name;
  }
}

TEST(KscReadf, IndexingOffReadsHeaderOnly) {
  Container c = Bare({1, 2});
  c.cover = ksc::Webpbase();
  auto [t, err] = ReadContainer(c, false);
  EXPECT_FALSE(err);
  EXPECT_EQ(t.Subtype, B("test"));
  EXPECT_EQ(t.Reserved, B("12345678"));
  EXPECT_EQ(t.Coversize, 512);
  EXPECT_EQ(t.Bodysize, 16 + 9 + 10);
  EXPECT_TRUE(t.Chunkpos.empty() && t.Chunksize.empty());
}

TEST(KscReadf, RunsAgainFromTheStart) {
  kpack::ScratchDir dir;
  Container good = Bare({7});
  good.cover = ksc::Webpbase();
  ASSERT_FALSE(kpack::Write(good, dir / "good"));
  kpack::WriteText(dir / "bad", std::string(600, 'b'));

  ksc::toolbox t = ksc::Initksc();
  t.Indexing = true;
  t.Path = dir / "good";
  ASSERT_FALSE(t.Readf());
  ASSERT_FALSE(t.Readf());  // a second run does not add to the lists
  EXPECT_EQ(t.Chunksize, std::vector<std::int64_t>{7});
  EXPECT_EQ(t.Cover, ksc::Webpbase());

  // After a failure the cover is the blocks scanned; the fields that the
  // failed run did not reach keep the earlier run's values.
  t.Path = dir / "bad";
  EXPECT_EQ(t.Readf().message(), "InvalidKSC5");
  EXPECT_EQ(t.Coversize, 1024);
  EXPECT_EQ(kio::AsText(kio::ByteView(t.Cover).first(600)), std::string(600, 'b'));
  EXPECT_EQ(t.Subtype, B("test"));
  EXPECT_EQ(t.Chunksize, std::vector<std::int64_t>{7});
  EXPECT_EQ(t.Bodysize, 16 + 15);
}

// Size fields are read through a window: a field across its edge, chunks
// larger than it, and a million empty chunks give the same list as walking
// the fields one by one.
TEST(KscReadf, ManyChunksAcrossReadWindows) {
  std::vector<std::uint64_t> sizes = {65524, 3, 0, 200000, 1, 65536, 65535};
  for (std::uint64_t i = 0; i < 5000; ++i) sizes.push_back((i * 7919) % 97);
  sizes.resize(sizes.size() + 1000000, 0);
  Container c = Bare(sizes);
  c.tail = B("abc");
  auto [t, err] = ReadContainer(c);
  ASSERT_FALSE(err);
  ASSERT_EQ(t.Chunksize.size(), sizes.size());
  ASSERT_EQ(t.Chunkpos.size(), sizes.size());
  // The second field begins 4 bytes before the end of the first window.
  EXPECT_EQ(t.Chunkpos[1], 16 + 65536 - 4);
  std::int64_t pos = 16;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_EQ(t.Chunkpos[i], pos) << i;
    ASSERT_EQ(t.Chunksize[i], static_cast<std::int64_t>(sizes[i])) << i;
    pos += 8 + t.Chunksize[i];
  }
  EXPECT_EQ(pos + 3, t.Coversize + t.Bodysize);
}

}  // namespace

namespace {

TEST(KscDescriptor, WholeTellsWhichChunksLieInsideTheFile) {
  Container c = Bare({3, 0, 4});
  c.chunks.back().declared = 5;  // one byte more than the file holds
  auto [t, err] = ReadContainer(c);
  ASSERT_FALSE(err);
  ASSERT_EQ(t.Chunksize, (std::vector<std::int64_t>{3, 0, 5}));
  EXPECT_TRUE(t.Whole(0));
  EXPECT_TRUE(t.Whole(1));
  EXPECT_FALSE(t.Whole(2));  // runs past the end
  EXPECT_FALSE(t.Whole(3));  // not listed
}

}  // namespace
