/*
 * Works out which bytes of a new file can be copied from earlier files and which must be fetched,
 * then helps ask for those and read the answers. MakePlan's fetches are the spans that InPieces
 * cuts into ranges per piece, and RangeHeader writes one such list as text. On the way back,
 * Boundary yields what a Multipart is built with, and Multipart hands out each part's bytes at the
 * position ContentRange read. The free functions keep no state, but a Multipart carries its place
 * in the body from one Feed to the next, so the body must be fed in order.
 */
#include "pieces/plan.h"

#include <algorithm>
#include <charconv>

namespace pieces {

namespace {

// The decimal number that is all of `s`, or -1.
std::int64_t WholeNumber(std::string_view s) {
  // from_chars skips no blanks, takes no plus sign and reports overflow through ec, so " 5", "+5",
  // "5x" and a number too big for 64 bits all give -1.
  std::int64_t v = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty() && v >= 0 ? v : -1;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

Plan MakePlan(const kmap::Map& next, const std::vector<std::vector<kmap::Chunk>>& earlier) {
  // The earlier chunks sorted by content, found by a binary search: a 1 GiB
  // file has some 16,000, so the index is a few hundred KiB.
  struct Held {
    const kmap::Chunk* chunk;
    int source;
  };
  std::vector<Held> sorted;
  for (std::size_t s = 0; s < earlier.size(); ++s) {
    for (const kmap::Chunk& c : earlier[s]) sorted.push_back({&c, static_cast<int>(s)});
  }
  const auto less = [](const Held& a, const Held& b) {
    return a.chunk->sha256 != b.chunk->sha256 ? a.chunk->sha256 < b.chunk->sha256 : a.chunk->length < b.chunk->length;
  };
  // Stable: of the chunks alike, the first file's come first.
  std::stable_sort(sorted.begin(), sorted.end(), less);
  Plan plan;
  for (const kmap::Chunk& c : next.chunks) {
    const auto to = static_cast<std::int64_t>(c.offset), length = static_cast<std::int64_t>(c.length);
    // The probe's source of 0 plays no part, since `less` looks at hash and length alone. Without
    // a match this lands on a larger entry or the end, hence the check that follows.
    const auto found = std::lower_bound(sorted.begin(), sorted.end(), Held{&c, 0}, less);
    if (found != sorted.end() && found->chunk->sha256 == c.sha256 && found->chunk->length == c.length) {
      const auto from = static_cast<std::int64_t>(found->chunk->offset);
      Copy* last = plan.copies.empty() ? nullptr : &plan.copies.back();
      // A copy grows only when the chunk adjoins it in both files: after {from 500, to 0, length
      // 100}, a chunk for 100 found at 600 in the same source makes the length 200, while one
      // found at 900 starts a new copy.
      if (last != nullptr && last->source == found->source && last->to + last->length == to &&
          last->from + last->length == from) {
        last->length += length;
      } else {
        plan.copies.push_back({from, to, length, found->source});
      }
      plan.reused += length;
    } else if (!plan.fetches.empty() && plan.fetches.back().offset + plan.fetches.back().length == to) {
      plan.fetches.back().length += length;
    } else {
      plan.fetches.push_back({to, length});
    }
  }
  return plan;
}

// With pieces of 4 bytes, a size of 10 fits a count of 3: 2 <= 9 / 4 and 10 <= 12. A count of 4
// fails the first test, a count of 2 the second. Dividing first turns down a huge count before it
// is multiplied.
bool Layout(std::int64_t piece, std::int64_t size, std::int64_t count) {
  if (count <= 0 || size < 0) return count == 0 && size == 0;
  if (piece <= 0) return false;
  // Pieces 0 .. count-2 are whole, the last holds 1 to `piece` bytes.
  return (count - 1) <= (size - 1) / piece && size <= piece * count;
}

std::vector<std::vector<Range>> InPieces(const std::vector<Span>& spans, std::int64_t piece, std::int64_t size,
                                         std::int64_t count) {
  std::vector<std::vector<Range>> out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  // An impossible layout gives `count` empty lists, which looks the same as having no spans;
  // passing this test also keeps k below `count` for every position under `size`.
  if (!Layout(piece, size, count)) return out;
  for (const Span& s : spans) {
    for (std::int64_t at = s.offset, end = std::min(s.offset + s.length, size); at < end;) {
      // With pieces of 100, a span of 100 bytes at 250 becomes {50, 99} in piece 2, then {0, 49}
      // in piece 3.
      const std::int64_t k = at / piece, start = k * piece;
      const std::int64_t stop = std::min(end, start + piece);
      out[static_cast<std::size_t>(k)].push_back({at - start, stop - 1 - start});
      at = stop;
    }
  }
  return out;
}

std::string RangeHeader(const std::vector<Range>& ranges) {
  std::string out;
  for (const Range& r : ranges) {
    if (!out.empty()) out += ',';
    out += std::to_string(r.first) + "-" + std::to_string(r.last);
  }
  return out;
}

// The three results are written before the last checks, so they count only when true is returned.
bool ContentRange(std::string_view text, std::int64_t& first, std::int64_t& last, std::int64_t& total) {
  text = Trim(text);
  if (!kio::StartsNoCase(text, "bytes ")) return false;
  text.remove_prefix(6);
  const std::size_t dash = text.find('-'), slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  first = WholeNumber(text.substr(0, dash));
  last = WholeNumber(text.substr(dash + 1, slash - dash - 1));
  const std::string_view total_text = text.substr(slash + 1);
  // Here -1 means either "*" or an unreadable total, so the next line looks at the text again to
  // tell them apart.
  total = total_text == "*" ? -1 : WholeNumber(total_text);
  if (first < 0 || last < first || (total_text != "*" && total < 0)) return false;
  return total < 0 || last < total;
}

std::string Boundary(std::string_view type) {
  const std::size_t semi = type.find(';');
  const std::string_view media = semi == std::string_view::npos ? "" : Trim(type.substr(0, semi));
  // The prefix test together with the exact length of 20 makes this a whole match, so a longer
  // type that merely begins alike is turned down. A type without a semicolon leaves `media` empty
  // and also stops here.
  if (media.size() != 20 || !kio::StartsNoCase(media, "multipart/byteranges")) return "";
  for (std::string_view rest = type.substr(semi + 1); !rest.empty();) {
    const std::size_t end = std::min(rest.find(';'), rest.size());
    std::string_view param = Trim(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!kio::StartsNoCase(param, "boundary=")) continue;
    param.remove_prefix(9);
    if (param.size() >= 2 && param.front() == '"' && param.back() == '"') param = param.substr(1, param.size() - 2);
    // RFC 2046: 1 to 70 characters.
    if (param.empty() || param.size() > 70) return "";
    return std::string(param);
  }
  return "";
}

// Asked for {0, 99} and holding {20, 39}, Add(10, 50) returns {10, 19} and {40, 59}, and what is
// held becomes {10, 59}. A length of 0 brings nothing.
std::vector<Range> Gathered::Add(std::int64_t at, std::int64_t length) {
  std::vector<Range> fresh;
  const std::int64_t end = at + length - 1;
  for (const Range& r : asked_) {
    if (r.last < at) continue;
    if (r.first > end) break;
    // The part of this range that the bytes cover, less what is held.
    std::int64_t from = std::max(at, r.first);
    const std::int64_t to = std::min(end, r.last);
    for (const Range& h : held_) {
      if (h.last < from) continue;
      if (h.first > to) break;
      if (h.first > from) fresh.push_back({from, h.first - 1});
      // Moves past the held stretch; if it reaches beyond `to`, nothing is left and the test after
      // the loop adds no range.
      from = h.last + 1;
    }
    if (from <= to) fresh.push_back({from, to});
  }
  // The new bytes join what is held, neighbours merged.
  for (const Range& f : fresh) {
    // A fresh range overlaps nothing held, so only touching neighbours need joining. As the ranges
    // asked for lie apart, joining cannot run from one into another.
    auto i = std::lower_bound(held_.begin(), held_.end(), f, [](const Range& a, const Range& b) { return a.first < b.first; });
    i = held_.insert(i, f);
    if (i != held_.begin() && std::prev(i)->last + 1 == i->first) {
      std::prev(i)->last = i->last;
      i = std::prev(held_.erase(i));
    }
    if (std::next(i) != held_.end() && i->last + 1 == std::next(i)->first) {
      i->last = std::next(i)->last;
      held_.erase(std::next(i));
    }
  }
  return fresh;
}

std::vector<Range> Gathered::Missed() const {
  std::vector<Range> missed;
  for (const Range& r : asked_) {
    // One held range must cover the whole request, which works because Add merges neighbours. A
    // range held in part is returned in full, and Add later drops the bytes that come twice.
    const bool whole = std::any_of(held_.begin(), held_.end(),
                                   [&](const Range& h) { return h.first <= r.first && r.last <= h.last; });
    if (!whole) missed.push_back(r);
  }
  return missed;
}

Multipart::Multipart(std::string boundary, std::size_t parts) : delimiter_("--" + std::move(boundary)), parts_(parts) {}

bool Multipart::Feed(const char* data, std::size_t size, const Out& out) {
  for (;;) {
    if (failed_) return false;
    // Part data goes straight to `out` without being buffered, and left_ keeps the next delimiter
    // from being taken for data.
    if (left_ > 0) {
      if (size == 0) return true;
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(size)));
      if (!out(at_, kio::AsBytes(std::string_view(data, n)))) {
        failed_ = true;
        return false;
      }
      at_ += static_cast<std::int64_t>(n);
      left_ -= static_cast<std::int64_t>(n);
      data += n;
      size -= n;
      continue;
    }
    if (ended_) {
      epilogue_ += size;
      return !Overrun();
    }
    // Between parts: the delimiter, then a part's headers up to an empty
    // line, or "--" for the end.
    // Never more than one byte past the cap is held, so that a body is
    // taken or refused alike however it is split.
    const std::size_t take = std::min(size, kHeadCap + 1 - head_.size());
    head_.append(data, take);
    data += take;
    size -= take;
    // After a true result the loop goes on even with no input left, because head_ may already hold
    // the next small part or the closing delimiter.
    if (!Head(out)) {
      if (head_.size() > kHeadCap) failed_ = true;
      if (size == 0 || failed_) return !failed_;
    }
  }
}

bool Multipart::Overrun() {
  if (epilogue_ > kEpilogueCap) {
    failed_ = true;
    why_ = "more bytes after its closing delimiter";
  }
  return failed_;
}

// True means that head_ was dealt with, which includes failure: Feed then finds failed_ set at the
// top of its loop. False asks for more bytes.
bool Multipart::Head(const Out& out) {
  // Whatever precedes the delimiter, such as the line end after the last part's data, is skipped.
  // Two more bytes are needed to tell a closing "--" from a part.
  const std::size_t d = head_.find(delimiter_);
  if (d == std::string::npos || head_.size() < d + delimiter_.size() + 2) return false;
  if (head_.compare(d + delimiter_.size(), 2, "--") == 0) {
    ended_ = true;
    // Bytes already buffered behind the closing delimiter count here, and Feed adds the later
    // ones, so the cap holds for their sum however the body is split.
    epilogue_ = head_.size() - (d + delimiter_.size() + 2);
    head_.clear();
    Overrun();
    return true;
  }
  const std::size_t blank = head_.find("\r\n\r\n", d);
  if (blank == std::string::npos) return false;
  // Checked after the closing delimiter, so a body that used up its parts can still end properly.
  if (parts_ == 0) {
    failed_ = true;
    why_ = "more parts than the ranges asked for";
    return true;
  }
  --parts_;
  std::int64_t first = -1, last = -1, total = -1;
  bool ranged = false;
  // Starts after the delimiter's own line. The bound is blank + 2 because the last header's line
  // end is the first half of the blank-line mark, so each search for a line end succeeds.
  for (std::size_t line = head_.find("\r\n", d) + 2; line < blank + 2;) {
    const std::size_t end = head_.find("\r\n", line);
    const std::string_view h(head_.data() + line, end - line);
    if (kio::StartsNoCase(h, "content-range:")) {
      if (ranged || !ContentRange(h.substr(14), first, last, total)) failed_ = true;
      ranged = true;
    }
    line = end + 2;
  }
  // A total of "*" is kept as -1, so a part with "*" and another with a number disagree and the
  // body is refused.
  if (!ranged || failed_ || (total_ != -2 && total != total_)) {
    failed_ = true;
    return true;
  }
  total_ = total;
  at_ = first;
  left_ = last - first + 1;
  // What came after the headers is the part's data, and what follows it
  // the next delimiter's.
  const std::size_t data = blank + 4;
  // For "bytes 200-299/1000" left_ is 100. If head_ holds 130 bytes from here, 100 go out and 30
  // stay for the next delimiter; if it holds 40, Feed streams the other 60.
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(head_.size() - data)));
  if (n > 0 && !out(at_, kio::AsBytes(std::string_view(head_.data() + data, n)))) {
    failed_ = true;
    return true;
  }
  at_ += static_cast<std::int64_t>(n);
  left_ -= static_cast<std::int64_t>(n);
  head_.erase(0, data + n);
  return true;
}

}  // namespace pieces
