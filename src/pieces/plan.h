// plan: how a package file is rebuilt from an earlier one and its chunk
// map, as pure functions: which bytes are copied from the earlier file,
// which are fetched, where those lie in the numbered pieces, how they are
// asked for, and how a multipart/byteranges answer is read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kio/kio.h"
#include "kmap/kmap.h"

namespace pieces {

// Bytes of an earlier file that the new file holds as well: `from` counts
// in earlier file `source`.
struct Copy {
  std::int64_t from = 0, to = 0, length = 0;
  int source = 0;
  friend bool operator==(const Copy&, const Copy&) = default;
};
// Bytes of the new file to fetch.
struct Span {
  std::int64_t offset = 0, length = 0;
  friend bool operator==(const Span&, const Span&) = default;
};
struct Plan {
  std::vector<Copy> copies;   // in the new file's order, neighbours joined
  std::vector<Span> fetches;  // in order, neighbours joined
  std::int64_t reused = 0;    // bytes copied
};

// Every chunk of `next` that an earlier file holds (same length and
// SHA-256) is copied from there, the rest fetched. `earlier` holds the
// chunks of each earlier file; a chunk that several hold is copied from the
// first of them.
Plan MakePlan(const kmap::Map& next, const std::vector<std::vector<kmap::Chunk>>& earlier);

// A range of one piece, its first and last byte counted from the piece's start.
struct Range {
  std::int64_t first = 0, last = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// The pieces' layout: every piece `piece` bytes long but the last, which
// ends the file of `size` bytes in `count` pieces. Whether such a layout
// can be: `piece` bytes cut `size` into exactly `count` pieces.
bool Layout(std::int64_t piece, std::int64_t size, std::int64_t count);

// The spans (in the file's order) as ranges of each piece: element k holds
// piece k's, in order; a span across the end of a piece is split there.
std::vector<std::vector<Range>> InPieces(const std::vector<Span>& spans, std::int64_t piece, std::int64_t size,
                                         std::int64_t count);

// The value of a Range header that asks for `ranges` ("0-99,200-299").
std::string RangeHeader(const std::vector<Range>& ranges);

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*", read as -1); false for any
// other form, or a last before the first, or past the total.
bool ContentRange(std::string_view text, std::int64_t& first, std::int64_t& last, std::int64_t& total);

// The boundary of a "multipart/byteranges; boundary=..." type, or empty for
// any other type.
std::string Boundary(std::string_view type);

// What the answers to a request for `asked` (ranges of one piece, in order
// and apart) have brought of them. Bytes outside the ranges asked for, or
// brought already, are not new: a server that repeats or overlaps its parts
// moves nothing, and what is kept stays one range for each stretch held.
class Gathered {
 public:
  explicit Gathered(std::vector<Range> asked = {}) : asked_(std::move(asked)) {}
  // The bytes of [at, at + length) that are asked for and not held yet, in
  // order; they are held from now on.
  std::vector<Range> Add(std::int64_t at, std::int64_t length);
  // The ranges asked for that are not held whole.
  std::vector<Range> Missed() const;

 private:
  std::vector<Range> asked_;
  std::vector<Range> held_;  // in order, apart, each within a range asked for
};

// Reads a multipart/byteranges body as it arrives, in any split: each
// part's bytes go to `out` with their place in the resource (their first
// byte counted as its Content-Range says). The total every part's
// Content-Range gives is kept; parts that disagree on it are refused. A body
// that answers `parts` ranges has at most that many parts (a server may join
// ranges, never split them), each part's headers are small, and after the
// closing delimiter only a line end or so may come: anything more is no
// such body, so an answer never runs on past what was asked for.
class Multipart {
 public:
  using Out = std::function<bool(std::int64_t at, kio::ByteView bytes)>;
  Multipart(std::string boundary, std::size_t parts);

  // False, for good, when the body is not such a body, or `out` refused.
  bool Feed(const char* data, std::size_t size, const Out& out);
  // The closing delimiter has come.
  bool Ended() const { return ended_; }
  std::int64_t total() const { return total_; }
  // Once Feed has refused the body on its own account: why.
  std::string_view refusal() const { return why_; }

  // A part's headers are small: more before its data is no such body.
  static constexpr std::size_t kHeadCap = 16 << 10;
  // What may follow the closing delimiter: a line end, a little padding.
  static constexpr std::size_t kEpilogueCap = 1 << 10;

 private:
  // Reads the part that head_ begins with, once its headers are whole: false
  // while they are not.
  bool Head(const Out& out);
  // Whether the bytes after the closing delimiter are more than may come:
  // the body is then refused.
  bool Overrun();

  std::string delimiter_;  // "--" and the boundary
  std::string head_;       // bytes since the last part's data, up to the next data
  std::size_t parts_;      // parts that may still come
  std::int64_t at_ = 0, left_ = 0;  // the part under way: where its next byte lies, and its bytes to come
  std::int64_t total_ = -2;         // -2 until a part tells it
  std::size_t epilogue_ = 0;        // bytes after the closing delimiter
  std::string_view why_ = "not a multipart/byteranges body";
  bool ended_ = false, failed_ = false;
};

}  // namespace pieces
