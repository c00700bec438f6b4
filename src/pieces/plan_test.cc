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
    Multipart reader("XB", 2);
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
  const auto feed = [](const std::string& body, std::size_t parts = 2) {
    Multipart reader("XB", parts);
    return reader.Feed(body.data(), body.size(), [](std::int64_t, kio::ByteView) { return true; });
  };
  EXPECT_TRUE(feed(Body({{0, "ab"}}, 10)));
  // A part for each range asked for, at most: one sent again is one too many.
  EXPECT_TRUE(feed(Body({{0, "ab"}, {4, "cd"}}, 10)));
  EXPECT_FALSE(feed(Body({{0, "ab"}, {4, "cd"}, {4, "cd"}}, 10)));
  EXPECT_FALSE(feed(Body({{0, "ab"}, {4, "cd"}}, 10), 1));
  // After the closing delimiter, a line end and a little more; never a
  // body that goes on.
  EXPECT_TRUE(feed(Body({{0, "ab"}}, 10) + std::string(Multipart::kEpilogueCap - 2, ' ')));
  EXPECT_FALSE(feed(Body({{0, "ab"}}, 10) + std::string(Multipart::kEpilogueCap - 1, ' ')));
  // Parts that disagree on the total, a part without Content-Range, or
  // headers that never end.
  const std::string first = Body({{0, "ab"}}, 10);
  EXPECT_FALSE(feed(first.substr(0, first.size() - 10) + Body({{4, "cd"}}, 11)));
  EXPECT_FALSE(feed("--XB\r\nContent-Type: x\r\n\r\ndata"));
  EXPECT_FALSE(feed("--XB\r\n" + std::string(20000, 'h')));
  EXPECT_FALSE(feed(std::string(20000, 'p')));
}

// An answer fed in blocks that never stops after its end is refused within
// the epilogue's bound, however it is split.
TEST(PlanTest, MultipartEndsAtItsClosingDelimiter) {
  Multipart reader("XB", 1);
  const std::string body = Body({{0, "ab"}}, 10);
  ASSERT_TRUE(reader.Feed(body.data(), body.size(), [](std::int64_t, kio::ByteView) { return true; }));
  ASSERT_TRUE(reader.Ended());
  const std::string more(100, 'x');
  std::size_t fed = 0;
  while (fed < 1 << 20 && reader.Feed(more.data(), more.size(), [](std::int64_t, kio::ByteView) { return true; })) {
    fed += more.size();
  }
  EXPECT_LE(fed, Multipart::kEpilogueCap);
}

TEST(PlanTest, GatheredTakesOnlyNewBytesOfTheRangesAsked) {
  Gathered g({{2, 5}, {10, 19}});
  struct Step {
    std::int64_t at, length;
    std::vector<Range> fresh;
  };
  for (const Step& s : std::vector<Step>{
           {0, 8, {{2, 5}}},             // the bytes around a range are not asked for
           {3, 2, {}},                   // held already
           {12, 3, {{12, 14}}},          // a part inside a range
           {8, 10, {{10, 11}, {15, 17}}},  // around what is held
           {0, 30, {{18, 19}}},          // overlapping everything
           {0, 30, {}},                  // and again
       }) {
    EXPECT_EQ(g.Add(s.at, s.length), s.fresh) << s.at << "+" << s.length;
  }
  EXPECT_TRUE(g.Missed().empty());
  Gathered part({{0, 9}, {20, 29}, {40, 49}});
  part.Add(20, 5);
  // A part sent again and again adds nothing and keeps nothing more.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(part.Add(20, 5).empty());
  part.Add(45, 5);
  EXPECT_EQ(part.Missed(), (std::vector<Range>{{0, 9}, {20, 29}, {40, 49}}));
  part.Add(25, 5);
  EXPECT_EQ(part.Missed(), (std::vector<Range>{{0, 9}, {40, 49}}));
}

}  // namespace
}  // namespace pieces
