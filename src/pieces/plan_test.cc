#include "pieces/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pieces {
namespace {

kmap::Chunk C(std::uint64_t offset, std::uint64_t length, std::uint8_t tag) {
  kmap::Chunk c;
  c.offset = offset;
  c.length = length;
  c.sha256.fill(tag);
  return c;
}

TEST(PlanTest, CopiesWhatTheEarlierFileHoldsAndJoinsNeighbours) {
  // New: A B X C D Y; earlier: D C A B (moved about), and a chunk with A's
  // hash but another length, which is no match for anything.
  kmap::Map next;
  next.chunks = {C(0, 10, 'A'), C(10, 20, 'B'), C(30, 5, 'X'), C(35, 7, 'C'), C(42, 8, 'D'), C(50, 3, 'Y')};
  next.size = 53;
  const std::vector<kmap::Chunk> earlier = {C(0, 8, 'D'), C(8, 7, 'C'), C(15, 10, 'A'), C(25, 20, 'B'),
                                            C(45, 11, 'X')};
  const Plan plan = MakePlan(next, {earlier});
  EXPECT_EQ(plan.copies, (std::vector<Copy>{{15, 0, 30}, {8, 35, 7}, {0, 42, 8}}));
  EXPECT_EQ(plan.fetches, (std::vector<Span>{{30, 5}, {50, 3}}));
  EXPECT_EQ(plan.reused, 45);

  const Plan none = MakePlan(next, {});
  EXPECT_EQ(none.fetches, (std::vector<Span>{{0, 53}}));
  EXPECT_TRUE(none.copies.empty());

  // A second earlier file (the cut ".part" of another version) that holds
  // X, and D as well: X comes from it, D still from the first; copies from
  // two files are never joined, even where their places would follow.
  const std::vector<kmap::Chunk> second = {C(0, 8, 'D'), C(45, 5, 'X')};
  const Plan both = MakePlan(next, {earlier, second});
  EXPECT_EQ(both.copies, (std::vector<Copy>{{15, 0, 30, 0}, {45, 30, 5, 1}, {8, 35, 7, 0}, {0, 42, 8, 0}}));
  EXPECT_EQ(both.fetches, (std::vector<Span>{{50, 3}}));
  EXPECT_EQ(both.reused, 50);
}

TEST(PlanTest, LayoutAndRangesOfThePieces) {
  struct Case {
    std::int64_t piece, size, count;
    bool sound;
  };
  for (const Case& c : std::vector<Case>{{10, 25, 3, true},
                                         {10, 30, 3, true},
                                         {10, 20, 3, false},  // piece 2 would be empty
                                         {10, 31, 3, false},  // piece 2 would be too long
                                         {9, 25, 3, true},
                                         {0, 25, 3, false},
                                         {5, 0, 0, true},  // an empty file
                                         {5, 1, 0, false},
                                         {1, 1, 1, true}}) {
    EXPECT_EQ(Layout(c.piece, c.size, c.count), c.sound) << c.piece << " " << c.size << " " << c.count;
  }
  // Spans across pieces are split at their ends; pieces of 10 bytes.
  const auto ranges = InPieces({{3, 4}, {8, 14}, {29, 1}}, 10, 30, 3);
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], (std::vector<Range>{{3, 6}, {8, 9}}));
  EXPECT_EQ(ranges[1], (std::vector<Range>{{0, 9}}));
  EXPECT_EQ(ranges[2], (std::vector<Range>{{0, 1}, {9, 9}}));
  EXPECT_EQ(RangeHeader(ranges[0]), "3-6,8-9");
  // A layout that cannot be plans nothing.
  EXPECT_TRUE(InPieces({{0, 5}}, 10, 20, 3)[0].empty());
}

TEST(PlanTest, ContentRangeAndBoundary) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t first, last, total;
  };
  for (const Case& c : std::vector<Case>{{"bytes 0-9/100", true, 0, 9, 100},
                                         {"bytes 5-5/*", true, 5, 5, -1},
                                         {"bytes 9-5/100", false, 0, 0, 0},
                                         {"bytes 0-100/100", false, 0, 0, 0},
                                         {"bytes 0-9", false, 0, 0, 0},
                                         {"items 0-9/10", false, 0, 0, 0},
                                         {"bytes -9/10", false, 0, 0, 0}}) {
    std::int64_t first = 0, last = 0, total = 0;
    EXPECT_EQ(ContentRange(c.text, first, last, total), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ((std::vector<std::int64_t>{first, last, total}), (std::vector<std::int64_t>{c.first, c.last, c.total}));
    }
  }
  EXPECT_EQ(Boundary("multipart/byteranges; boundary=abc"), "abc");
  EXPECT_EQ(Boundary("Multipart/ByteRanges;charset=x; boundary=\"a b\""), "a b");
  EXPECT_EQ(Boundary("multipart/mixed; boundary=abc"), "");
  EXPECT_EQ(Boundary("application/octet-stream"), "");
}

// A multipart body of the parts, as a server frames it.
std::string Body(const std::vector<std::pair<std::int64_t, std::string>>& parts, std::int64_t total) {
  std::string out;
  for (const auto& [at, data] : parts) {
    out += "\r\n--XB\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " + std::to_string(at) + "-" +
           std::to_string(at + static_cast<std::int64_t>(data.size()) - 1) + "/" + std::to_string(total) +
           "\r\n\r\n" + data;
  }
  return out + "\r\n--XB--\r\n";
}

TEST(PlanTest, MultipartIsReadInAnySplit) {
  const std::string body = Body({{2, "hello"}, {20, "--XB\r\nworld"}}, 40);
  for (std::size_t step : {1, 3, 7, 1000}) {
    Multipart reader("XB");
    std::string file(40, '.');
    bool ok = true;
    for (std::size_t i = 0; i < body.size() && ok; i += step) {
      ok = reader.Feed(body.data() + i, std::min(step, body.size() - i), [&](std::int64_t at, kio::ByteView b) {
        file.replace(static_cast<std::size_t>(at), b.size(), reinterpret_cast<const char*>(b.data()), b.size());
        return true;
      });
    }
    EXPECT_TRUE(ok) << step;
    EXPECT_TRUE(reader.Ended()) << step;
    EXPECT_EQ(reader.total(), 40);
    EXPECT_EQ(file, "..hello.............--XB\r\nworld.........") << step;
  }
}

TEST(PlanTest, MultipartRefusesWhatIsNotSuchABody) {
  const auto feed = [](const std::string& body) {
    Multipart reader("XB");
    return reader.Feed(body.data(), body.size(), [](std::int64_t, kio::ByteView) { return true; });
  };
  EXPECT_TRUE(feed(Body({{0, "ab"}}, 10)));
  // Parts that disagree on the total, a part without Content-Range, or
  // headers that never end.
  const std::string first = Body({{0, "ab"}}, 10);
  EXPECT_FALSE(feed(first.substr(0, first.size() - 10) + Body({{4, "cd"}}, 11)));
  EXPECT_FALSE(feed("--XB\r\nContent-Type: x\r\n\r\ndata"));
  EXPECT_FALSE(feed("--XB\r\n" + std::string(20000, 'h')));
  EXPECT_FALSE(feed(std::string(20000, 'p')));
}

}  // namespace
}  // namespace pieces
