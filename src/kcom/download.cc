// Download: the numbered pieces of a package joined into one file. The pieces
// gather in NAME.part; a state file beside it, in kdb text, records what the
// ".part" holds, so that a download cut off in one run (by the network, a
// stop or a kill) goes on in the next one instead of starting over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "kcom/fetch.h"
#include "kcom/kcom.h"
#include "kdb/kdb.h"
#include "kio/kio.h"
#include "ksign/ksign.h"

namespace kcom {

namespace {

using std::chrono::milliseconds;

// A piece held in the ".part", as the state records it.
struct Held {
  std::int64_t length = 0;  // bytes held
  std::int64_t total = -1;  // the piece's whole length, when a response told it
  std::string etag, modified;
  bool done = false;
};

// What a state must name to be resumed: the same entry, declared alike.
struct Identity {
  std::string base, name;
  std::int64_t count = 0;
  Expect expect;
};

// A state that has grown past this is not read: no honest one comes near it.
constexpr std::int64_t kStateCap = 64 << 20;

std::string Lowercase(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// True when `fd` is a regular file of ours with no other name: what may be
// written to or trusted although others can write the folder it is in.
bool Ours(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// The pieces that the state at `path` records for the download `id`: the
// complete ones from piece 0 on, then at most one cut short. Empty when there
// is no state of ours, or it is of another download or cannot be read.
std::vector<Held> LoadState(const std::string& path, const Identity& id) {
  kio::File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!file || !Ours(file.fd()) || ::fstat(file.fd(), &st) != 0 || st.st_size > kStateCap) return {};
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  auto [got, read_err] = kio::ReadFull(file, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  kdb::toolbox db = kdb::Initkdb();
  if (read_err || got != text.size() || db.Read(text)) return {};
  auto str = [&](const std::string& key, std::string& out) {
    auto [d, loc] = db.Get(key);
    out = d.Str;
    return d.Kind == "str";
  };
  auto num = [&](const std::string& key, std::int64_t& out) {
    auto [d, loc] = db.Get(key);
    out = d.Int;
    return d.Kind == "int";
  };
  Identity was;
  if (!str("base", was.base) || !str("name", was.name) || !num("count", was.count) ||
      !num("size", was.expect.size) || !str("sha256", was.expect.sha256) || was.base != id.base ||
      was.name != id.name || was.count != id.count || was.expect.size != id.expect.size ||
      was.expect.sha256 != id.expect.sha256) {
    return {};
  }
  std::vector<Held> pieces;
  for (std::int64_t i = 0; i < id.count; ++i) {
    const std::string k = std::to_string(i) + ".";
    if (!db.Keys.contains(k + "length")) break;
    Held p;
    auto [done, loc] = db.Get(k + "done");
    p.done = done.Bool;
    if (!num(k + "length", p.length) || !num(k + "total", p.total) || !str(k + "etag", p.etag) ||
        !str(k + "modified", p.modified) || done.Kind != "bool" || p.length < 0 ||
        (p.done && p.total >= 0 && p.total != p.length) || (!pieces.empty() && !pieces.back().done)) {
      return {};
    }
    pieces.push_back(std::move(p));
  }
  return pieces;
}

// Writes the state to a new file and renames it into place, so that the
// state at `path` is always one whole state.
void SaveState(const std::string& path, const Identity& id, const std::vector<Held>& pieces) {
  std::string skeleton = "base = 0\nname = 0\ncount = 0\nsize = 0\nsha256 = 0\n";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string k = std::to_string(i) + ".";
    skeleton += k + "length = 0\n" + k + "total = 0\n" + k + "etag = 0\n" + k + "modified = 0\n" + k +
                "done = 0\n";
  }
  kdb::toolbox db = kdb::Initkdb();
  db.Read(skeleton);
  db.Fix("base", id.base);
  db.Fix("name", id.name);
  db.Fix("count", id.count);
  db.Fix("size", id.expect.size);
  db.Fix("sha256", id.expect.sha256);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string k = std::to_string(i) + ".";
    db.Fix(k + "length", pieces[i].length);
    db.Fix(k + "total", pieces[i].total);
    db.Fix(k + "etag", pieces[i].etag);
    db.Fix(k + "modified", pieces[i].modified);
    db.Fix(k + "done", pieces[i].done);
  }
  auto [text, err] = db.Write();
  const std::string fresh = path + ".new";
  ::unlink(fresh.c_str());
  kio::File file(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (err || !file) return;
  const bool written = !kio::Write(file, kio::AsBytes(text)).second && !file.Close();
  if (!written || std::rename(fresh.c_str(), path.c_str()) != 0) ::unlink(fresh.c_str());
}

// One download: the ".part", its state, and the piece being fetched, which
// writes its body through this sink.
class Joiner : public Sink {
 public:
  Joiner(Identity id, std::string path, const Watch& watch)
      : id_(std::move(id)),
        final_(std::move(path)),
        part_(final_ + ".part"),
        state_(part_ + ".kdb"),
        what_("download " + id_.name),
        watch_(watch) {}

  kio::Error Run(double& progress);

  bool Begin(std::int64_t offset) override;
  bool Take(const char* data, std::size_t size) override;

 private:
  kio::Error Open();
  kio::Error Rehash();
  bool Tick();
  bool Watched(bool done);
  void Save(bool sync);
  std::int64_t HeldBytes() const { return job_ != nullptr ? start_ + job_->held : start_; }
  kio::Error Fail(const Job& job);
  kio::Error Integrity(const std::string& what, const std::string& cause);

  Identity id_;
  std::string final_, part_, state_;
  std::string what_;  // names the download in cause lines
  const Watch& watch_;
  kio::File file_;
  std::vector<Held> pieces_;  // the complete pieces, then the one being fetched
  std::int64_t piece_ = 0;         // the piece being fetched
  std::int64_t start_ = 0;         // where it begins in the ".part"
  std::int64_t pos_ = 0;           // where its next byte goes
  std::int64_t kept_ = 0;          // bytes kept from an earlier run
  Job* job_ = nullptr;
  std::unique_ptr<ksign::Sha256> hash_, mark_;  // of the bytes before pos_, and before start_
  std::string refusal_;            // why the sink refused bytes
  bool too_long_ = false;          // more bytes than declared
  std::int64_t saved_ = -1;        // bytes the state last described
  Clock::time_point saved_at_, last_byte_;
};

// A ".part" to resume is one of ours that the state fits; anything else at
// its name is put aside and a new one made, never opened through a link.
kio::Error Joiner::Open() {
  pieces_ = LoadState(state_, id_);
  if (!pieces_.empty()) {
    std::int64_t held = 0;
    for (const auto& p : pieces_) held += p.length;
    file_ = kio::File(::open(part_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // Bytes past those the state describes came after it was written.
    if (file_ && Ours(file_.fd()) && ::fstat(file_.fd(), &st) == 0 && st.st_size >= held &&
        ::ftruncate(file_.fd(), held) == 0) {
      kept_ = held;
      return kio::Error();
    }
    file_ = kio::File();
    pieces_.clear();
  }
  ::unlink(state_.c_str());
  ::unlink(part_.c_str());
  file_ = kio::File(::open(part_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file_) {
    Report(what_, part_ + ": " + std::strerror(errno));
    return kio::Error("file creation fail");
  }
  return kio::Error();
}

// Hashes the bytes kept from an earlier run, once, marking where the piece
// cut short begins, should it have to start again.
kio::Error Joiner::Rehash() {
  std::int64_t mark = 0;
  for (const auto& p : pieces_) {
    if (p.done) mark += p.length;
  }
  std::vector<std::uint8_t> buf(1 << 20);
  auto hash = [&](std::int64_t from, std::int64_t to) {
    while (from < to) {
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(to - from, 1 << 20));
      auto [got, err] = kio::ReadAt(file_, from, {buf.data(), want});
      if (err || got == 0) {
        Report(what_, part_ + ": " + (err ? err.message() : "shorter than its state"));
        return false;
      }
      hash_->Update({buf.data(), got});
      from += static_cast<std::int64_t>(got);
    }
    return true;
  };
  if (!hash(0, mark)) return kio::Error("writing fail");
  mark_->Assign(*hash_);
  if (!hash(mark, kept_)) return kio::Error("writing fail");
  return kio::Error();
}

bool Joiner::Begin(std::int64_t offset) {
  const std::int64_t at = start_ + offset;
  if (at < pos_) {
    // The piece starts again: what was held of it goes, from the file, the
    // hash and the state.
    if (::ftruncate(file_.fd(), at) != 0) {
      refusal_ = std::strerror(errno);
      return false;
    }
    if (hash_) hash_->Assign(*mark_);
    pos_ = at;
    pieces_.back() = Held();
    Save(false);
  }
  return true;
}

bool Joiner::Take(const char* data, std::size_t size) {
  const auto n = static_cast<std::int64_t>(size);
  if (id_.expect.size >= 0 && pos_ + n > id_.expect.size) {
    too_long_ = true;
    return false;
  }
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = ::pwrite(file_.fd(), data + done, size - done, static_cast<off_t>(pos_) +
                                                                          static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      refusal_ = w < 0 ? std::strerror(errno) : "nothing written";
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  if (hash_) hash_->Update(kio::AsBytes(std::string_view(data, size)));
  pos_ += n;
  last_byte_ = Clock::now();
  return true;
}

// Called between rounds of the transfer: the state is brought up to date
// every second while a piece grows, and the watch is told.
bool Joiner::Tick() {
  const auto now = Clock::now();
  if (HeldBytes() != saved_ && now - saved_at_ >= milliseconds(1000)) Save(false);
  return Watched(false);
}

bool Joiner::Watched(bool done) {
  if (!watch_) return true;
  const auto now = Clock::now();
  const std::int64_t bytes = HeldBytes();
  Transfer t;
  t.piece = std::min(piece_, id_.count - 1);
  t.count = id_.count;
  t.bytes = bytes;
  t.kept = kept_;
  const std::int64_t whole = job_ != nullptr ? job_->total : -1;
  if (id_.expect.size >= 0) {
    t.total = id_.expect.size;
  } else if (piece_ == id_.count) {
    t.total = start_;  // every piece is in
  } else if (piece_ == id_.count - 1 && whole >= 0) {
    t.total = start_ + whole;
  } else if (!pieces_.empty() && (pieces_[0].done || (piece_ == 0 && whole >= 0))) {
    // Pieces are cut to one size but the last: piece 0 tells the rest.
    t.total = (pieces_[0].done ? pieces_[0].length : whole) * id_.count;
    t.estimate = true;
  }
  t.in_flight = job_ != nullptr && job_->now.easy != nullptr ? 1 : 0;
  t.quiet = std::chrono::duration_cast<milliseconds>(now - last_byte_);
  t.done = done;
  return watch_(t);
}

// Records the complete pieces and what is held of the one being fetched, once
// those bytes are in the file. A piece cut short is recorded only when a
// validator can vouch for continuing it.
void Joiner::Save(bool sync) {
  std::vector<Held> pieces;
  for (const auto& p : pieces_) {
    if (p.done) pieces.push_back(p);
  }
  if (job_ != nullptr && job_->held > 0 && (!job_->etag.empty() || !job_->modified.empty())) {
    pieces.push_back({job_->held, job_->total, job_->etag, job_->modified, false});
  }
  if (sync) ::fdatasync(file_.fd());
  SaveState(state_, id_, pieces);
  saved_ = HeldBytes();
  saved_at_ = Clock::now();
}

kio::Error Joiner::Integrity(const std::string& what, const std::string& cause) {
  file_ = kio::File();
  ::unlink(part_.c_str());
  ::unlink(state_.c_str());
  Watched(true);
  Report(what, cause);
  return kio::Error("integrity fail");
}

kio::Error Joiner::Fail(const Job& job) {
  const std::string what = what_ + " piece " + std::to_string(piece_);
  if (too_long_) {
    return Integrity(what, job.url + ": more than the declared " + std::to_string(id_.expect.size) +
                               " bytes");
  }
  // What is held stays for the next run; this state describes it to the end.
  Save(true);
  Watched(true);
  switch (job.outcome) {
    case Outcome::kStopped:
      return kio::Error("download stopped");
    case Outcome::kNoResponse:
      Report(what, job.cause);
      return kio::Error("download fail");
    case Outcome::kStatus:
      Report(what, job.cause);
      return kio::Error("connection fail");
    case Outcome::kSink:
      Report(what, part_ + ": " + refusal_);
      return kio::Error("writing fail");
    case Outcome::kBody:
    case Outcome::kOk:
      break;
  }
  Report(what, job.cause);
  return kio::Error("writing fail");
}

kio::Error Joiner::Run(double& progress) {
  if (auto err = Open()) return err;
  last_byte_ = Clock::now();
  if (!id_.expect.sha256.empty()) {
    hash_ = std::make_unique<ksign::Sha256>();
    mark_ = std::make_unique<ksign::Sha256>();
    if (auto err = Rehash()) return err;
  }
  saved_ = kept_;
  saved_at_ = Clock::now();
  Session session;
  for (piece_ = 0; piece_ < id_.count; ++piece_) {
    const auto k = static_cast<std::size_t>(piece_);
    if (k < pieces_.size() && pieces_[k].done) {
      start_ += pieces_[k].length;
      continue;
    }
    progress = static_cast<double>(piece_) / static_cast<double>(id_.count);
    if (k == pieces_.size()) pieces_.emplace_back();
    const Held& held = pieces_[k];
    Job job;
    job.url = id_.base + id_.name + "." + std::to_string(piece_);
    job.sink = this;
    job.held = held.length;
    job.total = held.total;
    job.etag = held.etag;
    job.modified = held.modified;
    pos_ = start_ + job.held;
    if (hash_ && job.held == 0) mark_->Assign(*hash_);
    job_ = &job;
    const Outcome outcome = session.Fetch(job, [this] { return Tick(); });
    if (outcome != Outcome::kOk) return Fail(job);
    pieces_[k] = {job.held, job.held, job.etag, job.modified, true};
    job_ = nullptr;
    start_ += job.held;
    // Each piece is on record before the next is asked for, but small ones
    // at most ten times a second.
    if (job.held >= (1 << 20) || Clock::now() - saved_at_ >= milliseconds(100)) Save(false);
  }
  if (id_.expect.size >= 0 && start_ != id_.expect.size) {
    return Integrity(what_, std::to_string(start_) + " bytes, not the declared " +
                               std::to_string(id_.expect.size));
  }
  if (hash_) {
    const std::string got = kio::Bprint(hash_->Finish());
    if (got != Lowercase(id_.expect.sha256)) {
      return Integrity(what_, "sha256 " + got + ", not the declared " + id_.expect.sha256);
    }
  }
  if (auto err = file_.Close()) {
    Report(what_, part_ + ": " + err.message());
    return kio::Error("writing fail");
  }
  if (std::rename(part_.c_str(), final_.c_str()) != 0) {
    Report(what_, final_ + ": " + std::strerror(errno));
    return kio::Error("file creation fail");
  }
  ::unlink(state_.c_str());
  Watched(true);
  progress = 2.0;
  return kio::Error();
}

}  // namespace

kio::Error Download(std::string_view base, std::string_view name, std::int64_t count,
                    std::string_view path, double& progress, const Watch& watch,
                    const Expect& expect) {
  progress = 0.0;
  Identity id;
  id.base = base;
  if (id.base.empty() || id.base.back() != '/') id.base += '/';
  id.name = name;
  id.count = std::max<std::int64_t>(count, 0);
  id.expect = expect;
  Joiner joiner(std::move(id), std::string(path), watch);
  return joiner.Run(progress);
}

}  // namespace kcom
