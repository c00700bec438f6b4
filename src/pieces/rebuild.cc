#include "pieces/rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>

#include "kio/kio.h"
#include "kmap/kmap.h"
#include "ksign/ksign.h"
#include "pieces/plan.h"

namespace pieces {

namespace {

using transfer::Body;
using transfer::Job;
using transfer::Outcome;
using transfer::Session;
using transfer::Sink;

// Ranges asked for in one request: a header of a few KiB at most.
constexpr std::size_t kBatch = 64;
// Bytes copied or chunked at a time.
constexpr std::size_t kBlock = 1 << 20;

bool WriteAt(int fd, const char* data, std::size_t size, std::int64_t at) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = ::pwrite(fd, data + done, size - done, static_cast<off_t>(at + static_cast<std::int64_t>(done)));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// The map, held in memory as it arrives, never past its declared size.
struct MapSink : Sink {
  explicit MapSink(std::int64_t cap) : cap(cap) {}
  bool Begin(const Body& answer) override {
    if (answer.total > cap) return false;
    bytes.resize(static_cast<std::size_t>(answer.held));
    return true;
  }
  bool Take(const char* data, std::size_t size) override {
    if (static_cast<std::int64_t>(bytes.size() + size) > cap) return false;
    bytes.insert(bytes.end(), data, data + size);
    return true;
  }
  std::int64_t cap;
  kio::Bytes bytes;
};

class Rebuilder {
 public:
  Rebuilder(Session& session, int fd, RebuildJob& job, RebuildHost& host)
      : session_(session), fd_(fd), job_(job), host_(host), what_("download " + job.name), earlier_(job.earlier) {}

  // False when stopped.
  bool Run();

 private:
  struct Piece {
    std::int64_t offset = 0, length = -1;
    int pending = 0;           // requests not yet answered whole
    std::int64_t reused = 0;   // bytes copied into it
    bool started = false;
    bool whole_asked = false;  // a request for all of it is out
    Body answer;               // validators of its last answer
  };
  // One request for ranges of a piece, or for the whole piece.
  struct Request : Sink {
    Request(Rebuilder& r, std::int64_t piece, std::vector<Range> ranges)
        : r(r), piece(piece), ranges(std::move(ranges)) {}
    bool Begin(const Body& answer) override { return r.Begin(*this, answer); }
    bool Take(const char* data, std::size_t size) override { return r.Take(*this, data, size); }

    Rebuilder& r;
    std::int64_t piece;
    std::vector<Range> ranges;  // empty: the whole piece
    bool probe = false;         // asked only to learn the pieces' length
    Job job;
    // What the answer under way brings.
    std::unique_ptr<Multipart> multipart;
    bool whole = false;                // a 200: the whole piece
    std::int64_t first = 0, last = -1;  // a single range's
    std::int64_t written = 0;
    Gathered gathered;                 // of the ranges asked for, the bytes written
    std::string refusal;
  };

  bool FetchMap(kmap::Map& map, bool& stopped);
  bool Chunk(const kmap::Params& params, std::size_t source, std::vector<kmap::Chunk>& chunks, bool& stopped);
  bool Begin(Request& q, const Body& answer);
  bool Take(Request& q, const char* data, std::size_t size);
  bool Put(Request& q, std::int64_t at, const char* data, std::size_t size);
  bool Length(Request& q, std::int64_t total);
  bool StartPiece(std::int64_t k);
  void Enqueue(std::int64_t k, const std::vector<Range>& ranges);
  // Hands piece k to the download once nothing of it is asked for any more.
  void Settle(std::int64_t k);
  bool Ended(Request& q);
  void Abort(const std::string& what, const std::string& cause);

  Session& session_;
  int fd_;
  const RebuildJob& job_;
  RebuildHost& host_;
  std::string what_;
  std::vector<RebuildJob::Earlier>& earlier_;
  Plan plan_;
  std::vector<std::vector<Range>> needs_;  // of each piece
  std::vector<Piece> pieces_;
  // The next piece to start that asks for something, and the next that
  // asks for nothing (copied while the requests are under way).
  std::int64_t next_fetch_ = 0, next_copy_ = 0;
  std::list<Request> queue_, flights_;
  std::int64_t piece_ = -1;                // the pieces' length
  bool no_multi_ = false;   // several ranges are answered otherwise than as multipart
  bool no_ranges_ = false;  // a range is answered with the whole piece
  // Whether several ranges in one request are answered as asked is known
  // once the first such request is answered; until then it goes alone.
  bool multi_known_ = false, multi_out_ = false;
  bool aborted_ = false;
  bool copy_in_kernel_ = true;
};

bool Rebuilder::FetchMap(kmap::Map& map, bool& stopped) {
  const std::string what = what_ + " map";
  MapSink sink(job_.map_size);
  Job job;
  job.url = job_.base + job_.name + ".map";
  job.sink = &sink;
  const Outcome outcome = session_.Fetch(job, [this] { return host_.Tick(); });
  if (outcome == Outcome::kStopped) {
    stopped = true;
    return false;
  }
  if (outcome != Outcome::kOk) {
    host_.Report(what, outcome == Outcome::kSink
                           ? job.url + ": more than the declared " + std::to_string(job_.map_size) + " bytes"
                           : job.cause);
    return false;
  }
  if (static_cast<std::int64_t>(sink.bytes.size()) != job_.map_size) {
    host_.Report(what, job.url + ": " + std::to_string(sink.bytes.size()) + " bytes, not the declared " +
                           std::to_string(job_.map_size));
    return false;
  }
  ksign::Sha256 hash;
  hash.Update(sink.bytes);
  const std::string got = kio::Bprint(hash.Finish());
  std::string want = job_.map_sha256;
  for (char& c : want) c = kio::Lower(c);
  if (got != want) {
    host_.Report(what, job.url + ": sha256 " + got + ", not the declared " + job_.map_sha256);
    return false;
  }
  kio::Error err;
  std::tie(map, err) = kmap::Decode(sink.bytes);
  if (!err && static_cast<std::int64_t>(map.size) != job_.size) {
    err = kio::Error("a map of " + std::to_string(map.size) + " bytes, not the declared " + std::to_string(job_.size));
  }
  if (err) {
    host_.Report(what, job.url + ": " + err.message());
    return false;
  }
  return true;
}

// The chunks of an earlier file, cut as the map says, read through the
// descriptor that the copies read from; a large one on two threads.
bool Rebuilder::Chunk(const kmap::Params& params, std::size_t source, std::vector<kmap::Chunk>& chunks,
                      bool& stopped) {
  RebuildJob::Earlier& earlier = earlier_[source];
  kio::Error err;
  std::tie(chunks, err) = kmap::OfOpenFile(earlier.file, earlier.size, params, [this] { return host_.Tick(); });
  if (err.is(kio::Error::Kind::kStopped)) {
    stopped = true;
    return false;
  }
  if (err) {
    host_.Report(what_, earlier.name + ": " + err.message());
    return false;
  }
  return true;
}

bool Rebuilder::Length(Request& q, std::int64_t total) {
  if (q.probe && piece_ < 0) {
    if (!Layout(total, job_.size, job_.count)) {
      q.refusal = std::to_string(total) + " bytes cannot be piece 0 of " +
                  std::to_string(job_.count) + " making " + std::to_string(job_.size);
      return false;
    }
    piece_ = total;
    return true;
  }
  const Piece& p = pieces_[static_cast<std::size_t>(q.piece)];
  if (total != p.length) {
    q.refusal = std::to_string(total) + " bytes long, not " + std::to_string(p.length);
    return false;
  }
  return true;
}

bool Rebuilder::Begin(Request& q, const Body& answer) {
  const transfer::Try& t = q.job.now;
  q.multipart.reset();
  q.whole = false;
  q.written = 0;
  q.gathered = Gathered(q.ranges);
  if (t.status == 200) {
    q.whole = true;
    return Length(q, answer.total);
  }
  const std::string boundary = Boundary(t.type);
  if (!boundary.empty()) {
    q.multipart = std::make_unique<Multipart>(boundary, q.ranges.size());
    return true;
  }
  std::int64_t total = -1;
  if (!ContentRange(t.range, q.first, q.last, total) || !Length(q, total)) {
    if (q.refusal.empty()) q.refusal = "Content-Range \"" + t.range + "\" does not answer the ranges asked for";
    return false;
  }
  return true;
}

// Bytes of the piece from `at` on, as an answer brings them. Of a range
// answer, only the bytes asked for and not yet written are written and
// count as moved: a part sent again, or overlapping one before it, adds
// nothing.
bool Rebuilder::Put(Request& q, std::int64_t at, const char* data, std::size_t size) {
  const std::int64_t length = q.probe ? piece_ : pieces_[static_cast<std::size_t>(q.piece)].length;
  const auto n = static_cast<std::int64_t>(size);
  if (at + n > length) {
    q.refusal = "more bytes than its length, " + std::to_string(length);
    return false;
  }
  const std::int64_t offset = q.piece * piece_;
  const std::vector<Range> fresh = q.whole ? std::vector<Range>{{at, at + n - 1}} : q.gathered.Add(at, n);
  for (const Range& r : fresh) {
    if (!WriteAt(fd_, data + (r.first - at), static_cast<std::size_t>(r.last - r.first + 1), offset + r.first)) {
      q.refusal = std::string("the .part: ") + std::strerror(errno);
      return false;
    }
    host_.Moved(r.last - r.first + 1, 0);
  }
  return true;
}

bool Rebuilder::Take(Request& q, const char* data, std::size_t size) {
  if (q.multipart) {
    const bool read = q.multipart->Feed(data, size, [&](std::int64_t at, kio::ByteView bytes) {
      return Length(q, q.multipart->total()) && Put(q, at, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    if (!read && q.refusal.empty()) q.refusal = std::string(q.multipart->refusal());
    return read;
  }
  const auto n = static_cast<std::int64_t>(size);
  std::int64_t at = q.written;
  if (!q.whole) {
    at += q.first;
    if (at + n > q.last + 1) {
      q.refusal = "more bytes than its Content-Range";
      return false;
    }
  }
  q.written += n;
  return Put(q, at, data, size);
}

// The ranges of piece k go out in requests as the server takes them.
void Rebuilder::Enqueue(std::int64_t k, const std::vector<Range>& ranges) {
  Piece& p = pieces_[static_cast<std::size_t>(k)];
  if (ranges.empty()) return;
  if (no_ranges_) {
    if (p.whole_asked) return;
    p.whole_asked = true;
    ++p.pending;
    queue_.emplace_back(*this, k, std::vector<Range>());
    return;
  }
  const std::size_t batch = no_multi_ ? 1 : kBatch;
  for (std::size_t i = 0; i < ranges.size(); i += batch) {
    ++p.pending;
    queue_.emplace_back(*this, k,
                        std::vector<Range>(ranges.begin() + static_cast<std::ptrdiff_t>(i),
                                           ranges.begin() + static_cast<std::ptrdiff_t>(std::min(i + batch, ranges.size()))));
  }
}

// Copies what piece k shares with the earlier file and asks for the rest;
// a piece with nothing to ask for is whole at once. False when the copy failed.
bool Rebuilder::StartPiece(std::int64_t k) {
  Piece& p = pieces_[static_cast<std::size_t>(k)];
  p.started = true;
  const std::vector<Range>& needs = needs_[static_cast<std::size_t>(k)];
  // A server that answers a range with the whole piece sends it whole:
  // nothing is copied into a piece that asks for anything.
  if (!(no_ranges_ && !needs.empty())) {
    const std::int64_t begin = p.offset, end = p.offset + p.length;
    const auto first = std::partition_point(plan_.copies.begin(), plan_.copies.end(),
                                            [&](const Copy& c) { return c.to + c.length <= begin; });
    std::vector<std::uint8_t> buf(kBlock);
    for (auto i = static_cast<std::size_t>(first - plan_.copies.begin());
         i < plan_.copies.size() && plan_.copies[i].to < end; ++i) {
      const Copy& c = plan_.copies[i];
      RebuildJob::Earlier& earlier = earlier_[static_cast<std::size_t>(c.source)];
      const std::int64_t from = std::max(c.to, begin), to = std::min(c.to + c.length, end);
      for (std::int64_t at = from; at < to;) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(to - at, kBlock));
        // Within the kernel where the file systems allow it: no copy
        // through this process's memory.
        if (copy_in_kernel_) {
          loff_t in = c.from + (at - c.to), out = at;
          const ssize_t n = ::copy_file_range(earlier.file.fd(), &in, fd_, &out, want, 0);
          if (n == static_cast<ssize_t>(want)) {
            at += n;
            p.reused += n;
            host_.Moved(0, n);
            continue;
          }
          copy_in_kernel_ = false;  // the bytes are copied below, as anywhere else
        }
        auto [got, err] = kio::ReadAt(earlier.file, c.from + (at - c.to), {buf.data(), want});
        if (err || got != want || !WriteAt(fd_, reinterpret_cast<const char*>(buf.data()), got, at)) {
          Abort(what_, earlier.name + ": " + (err ? err.message() : got != want ? "shorter than it was" : std::strerror(errno)));
          return false;
        }
        at += static_cast<std::int64_t>(got);
        p.reused += static_cast<std::int64_t>(got);
        host_.Moved(0, static_cast<std::int64_t>(got));
      }
    }
  }
  Enqueue(k, needs);
  Settle(k);
  return true;
}

void Rebuilder::Settle(std::int64_t k) {
  const Piece& p = pieces_[static_cast<std::size_t>(k)];
  if (p.pending > 0) return;
  // Its bytes start on their way to the disk now, beside the rest of the
  // rebuild, rather than all at the download's closing sync.
  ::sync_file_range(fd_, p.offset, p.length, SYNC_FILE_RANGE_WRITE);
  Body whole = p.answer;
  whole.held = whole.total = p.length;
  host_.Whole(k, p.reused, whole);
}

void Rebuilder::Abort(const std::string& what, const std::string& cause) {
  if (!cause.empty()) host_.Report(what, cause);
  aborted_ = true;
  for (Request& q : flights_) session_.Stop(q.job);
  flights_.clear();
  queue_.clear();
}

// A request answered whole: what it asked for and did not get goes out
// again, one range a request. False when the rebuild ends here.
bool Rebuilder::Ended(Request& q) {
  const std::string what = what_ + " piece " + std::to_string(q.piece);
  if (q.job.outcome != Outcome::kOk) {
    Abort(what, q.job.outcome == Outcome::kSink ? q.job.cause + q.refusal : q.job.cause);
    return false;
  }
  if (q.multipart && !q.multipart->Ended()) {
    Abort(what, q.job.url + ": a multipart/byteranges body without its end");
    return false;
  }
  if (q.probe) {
    pieces_.resize(static_cast<std::size_t>(job_.count));
    for (std::int64_t k = 0; k < job_.count; ++k) {
      Piece& p = pieces_[static_cast<std::size_t>(k)];
      p.offset = k * piece_;
      p.length = std::min(piece_, job_.size - p.offset);
    }
    host_.Laid(piece_);
    needs_ = InPieces(plan_.fetches, piece_, job_.size, job_.count);
    if (q.whole) {
      no_ranges_ = true;
      pieces_[0].started = true;
      Body whole = *q.job.body;
      host_.Whole(0, 0, whole);
    }
    return true;
  }
  Piece& p = pieces_[static_cast<std::size_t>(q.piece)];
  if (q.ranges.size() > 1) multi_known_ = true;
  std::vector<Range> missed;
  if (q.whole) {
    if (q.written != p.length) {
      Abort(what, q.job.url + ": " + std::to_string(q.written) + " bytes, not its length, " + std::to_string(p.length));
      return false;
    }
    if (!q.ranges.empty()) (q.ranges.size() > 1 ? no_multi_ : no_ranges_) = true;
    p.reused = 0;
  } else {
    missed = q.gathered.Missed();
    if (!missed.empty() && q.ranges.size() == 1) {
      Abort(what, q.job.url + ": the answer does not hold the range asked for");
      return false;
    }
    // A server that answers several ranges with fewer is asked for one at a time.
    if (!missed.empty()) no_multi_ = true;
  }
  p.answer = *q.job.body;
  --p.pending;
  Enqueue(q.piece, missed);
  Settle(q.piece);
  return true;
}

bool Rebuilder::Run() {
  if (job_.map_size < 0 || job_.map_sha256.empty() || job_.size < 0 || job_.map_size > job_.map_cap) return true;
  if (earlier_.empty()) return true;
  bool stopped = false;
  kmap::Map map;
  if (!FetchMap(map, stopped)) return !stopped;
  std::vector<std::vector<kmap::Chunk>> chunks(earlier_.size());
  for (std::size_t i = 0; i < earlier_.size(); ++i) {
    if (!Chunk(map.params, i, chunks[i], stopped)) return !stopped;
  }
  plan_ = MakePlan(map, chunks);
  std::vector<std::vector<kmap::Chunk>>().swap(chunks);
  map = kmap::Map();
  if (plan_.reused == 0) return true;  // nothing in common: the pieces come whole

  const auto in_flight = static_cast<std::size_t>(std::max(job_.in_flight, 1));
  if (job_.piece >= 0 && Layout(job_.piece, job_.size, job_.count)) {
    piece_ = job_.piece;
    Request probe(*this, 0, {});
    probe.probe = true;
    probe.job.outcome = Outcome::kOk;
    Ended(probe);
  } else {
    // The pieces' length is that of piece 0, which its first answer tells.
    Request& probe = queue_.emplace_back(*this, 0, std::vector<Range>{{0, 0}});
    probe.probe = true;
  }
  // The requests go out first; the pieces that ask for nothing are copied
  // while they are under way, one between rounds of the transfers.
  const auto startable = [&](std::int64_t k, bool fetch) {
    const auto i = static_cast<std::size_t>(k);
    return !(i < job_.whole.size() && job_.whole[i]) && !pieces_[i].started && needs_[i].empty() != fetch;
  };
  const auto copy_one = [&] {
    // The pieces are laid out once the probe has ended, not when its answer begins.
    const bool laid = !pieces_.empty();
    while (!aborted_ && laid && next_copy_ < job_.count && !startable(next_copy_, false)) ++next_copy_;
    if (aborted_ || !laid || next_copy_ >= job_.count) return false;
    return StartPiece(next_copy_++);
  };
  for (;;) {
    if (!aborted_ && !pieces_.empty()) {
      while (queue_.size() < in_flight && next_fetch_ < job_.count) {
        const std::int64_t k = next_fetch_++;
        if (startable(k, true) && !StartPiece(k)) break;
      }
    }
    while (!aborted_ && flights_.size() < in_flight) {
      const auto go = std::find_if(queue_.begin(), queue_.end(), [&](const Request& r) {
        return r.ranges.size() < 2 || multi_known_ || !multi_out_;
      });
      if (go == queue_.end()) break;
      if ((no_multi_ && go->ranges.size() > 1) || (no_ranges_ && !go->ranges.empty())) {
        // Asked for before the server showed how it answers: asked again as it does.
        --pieces_[static_cast<std::size_t>(go->piece)].pending;
        const std::int64_t piece = go->piece;
        const std::vector<Range> ranges = std::move(go->ranges);
        queue_.erase(go);
        Enqueue(piece, ranges);
        Settle(piece);
        continue;
      }
      if (go->ranges.size() > 1) multi_out_ = true;
      flights_.splice(flights_.end(), queue_, go);
      Request& q = flights_.back();
      q.job.url = job_.base + job_.name + "." + std::to_string(q.piece);
      q.job.ranges = RangeHeader(q.ranges);
      q.job.sink = &q;
      session_.Add(q.job);
    }
    if (aborted_) break;
    if (flights_.empty() && (pieces_.empty() || next_fetch_ >= job_.count)) {
      bool copied = true;
      while (copied) {
        copied = copy_one();
        if (!host_.Tick()) {
          Abort("", "");
          return false;
        }
      }
      break;
    }
    Job* job = session_.Next([&] {
      copy_one();
      return host_.Tick();
    });
    if (job == nullptr) {
      Abort("", "");
      return false;
    }
    auto q = std::find_if(flights_.begin(), flights_.end(), [&](const Request& r) { return &r.job == job; });
    if (!Ended(*q)) break;
    flights_.erase(q);
  }
  return true;
}

}  // namespace

bool Rebuild(Session& session, int fd, RebuildJob& job, RebuildHost& host) {
  Rebuilder rebuilder(session, fd, job, host);
  return rebuilder.Run();
}

}  // namespace pieces
