// Download: the numbered pieces of a package joined into one file. The pieces
// gather in NAME.part; a state file beside it, in kdb text, records what the
// ".part" holds, so that a download cut off in one run (by the network, a
// stop or a kill) goes on in the next one instead of starting over.
//
// Several pieces are fetched side by side (Limit::in_flight). Each writes
// its body straight to its own place in the ".part", which is known once
// every piece before it has told its length; a body that arrives before
// that waits, unread, in its transfer. So nothing is held in memory but the
// transfers' own buffers, whatever the size and number of the pieces. The
// state records, for every piece, the bytes from its start that are in the
// file, and the lengths that place the pieces after it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pieces/pieces.h"
#include "pieces/rebuild.h"
#include "pieces/state.h"

#include "kdb/kdb.h"
#include "kio/kio.h"
#include "ksign/ksign.h"
#include "transfer/transfer.h"

namespace pieces {

namespace {

using std::chrono::milliseconds;
using transfer::Clock;
using transfer::Job;
using transfer::Outcome;
using transfer::Session;
using transfer::Sink;

// The largest chunk map taken: that of a package of some 100 GiB.
constexpr std::int64_t kMapCap = 64 << 20;

// "7 MiB", or "7.5 MiB" for an amount that is not whole MiB.
std::string MiB(std::int64_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

std::string Lowercase(std::string s) {
  for (char& c : s) c = kio::Lower(c);
  return s;
}

// The pieces that the state at `path` records for the download `id`, from
// piece 0 on. Empty when there is no state of ours, or it is of another
// download or cannot be read; then `why` says which, in words for the user.
Pieces LoadState(const std::string& path, const Identity& id, std::string& why) {
  why = "no record of what it holds";
  // Not blocked by a pipe at the name: what is no file of ours is not read.
  kio::File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file && errno == ENOENT) return {};
  why = "its record cannot be read";
  struct stat st {};
  // A state decides which bytes are trusted as held: one that others could
  // have written is not read.
  if (!file || kio::Ours(file.fd(), kio::Use::kTrust) || ::fstat(file.fd(), &st) != 0 || st.st_size > kStateCap) {
    return {};
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  auto [got, read_err] = kio::ReadFull(file, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  if (read_err || got != text.size()) return {};
  return ReadState(text, id, why);
}

// Writes the state to a new file and renames it into place, so that the
// state at `path` is always one whole state.
void SaveState(const std::string& path, const Identity& id, const Pieces& pieces) {
  // Not synced: the state is brought up to date many times a second, and
  // one that a crash lost only costs the bytes since the one before.
  const std::string text = StateText(id, pieces);
  if (!text.empty()) kio::ReplaceFile(path, text, 0600, false);
}

// Reads bytes [at, to) of `file` back, a block of `buf` at a time, into
// `take`, moving `at` past them; the cause when the file cannot be read or
// is shorter, else empty.
std::string ReadBack(kio::File& file, std::int64_t& at, std::int64_t to, std::vector<std::uint8_t>& buf,
                     const std::function<void(kio::ByteView)>& take) {
  buf.resize(1 << 20);
  while (at < to) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(to - at, 1 << 20));
    auto [got, err] = kio::ReadAt(file, at, {buf.data(), want});
    if (err || got == 0) return err ? err.message() : "shorter than its state";
    take({buf.data(), got});
    at += static_cast<std::int64_t>(got);
  }
  return "";
}

// While a rebuild runs, pieces are made whole far faster than any arrive:
// the joined file's bytes are taken in order on a thread of their own,
// behind the pieces whole in a row, so that the copies and the hash each
// have a core. Between `Behind`'s making and its Finish, only its thread
// touches what takes the bytes.
class Behind {
 public:
  using Take = std::function<void(kio::ByteView)>;
  using Mark = std::function<void()>;
  Behind(kio::File& file, std::int64_t from, Take take, Mark mark)
      : file_(file), done_(from), take_(std::move(take)), mark_(std::move(mark)), thread_([this] { Run(); }) {}
  ~Behind() { Finish(); }

  // The bytes before `end` are whole: a place where a piece ends.
  void To(std::int64_t end) {
    std::lock_guard lock(mu_);
    if (end > to_) to_ = end;
    cv_.notify_one();
  }
  // Once every byte given is taken: the end of those taken. Where the
  // file could not be read back, nothing after that place is taken.
  std::int64_t Finish() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    return done_;
  }

 private:
  void Run() {
    std::vector<std::uint8_t> buf;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return ending_ || (to_ > done_ && !failed_); });
      // Ending, with nothing left that can be taken.
      if (to_ <= done_ || failed_) return;
      const std::int64_t to = to_;
      std::int64_t at = done_;
      lock.unlock();
      const bool failed = !ReadBack(file_, at, to, buf, take_).empty();
      if (!failed) mark_();
      lock.lock();
      done_ = at;
      failed_ = failed;
    }
  }

  kio::File& file_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t to_ = 0, done_;
  bool ending_ = false;
  bool failed_ = false;  // the file could not be read back
  Take take_;
  Mark mark_;
  std::thread thread_;  // last: it starts once the rest is made
};

// One download: the ".part", its state, and the pieces in flight, each of
// which writes its body through its own sink.
class Joiner : RebuildHost {
 public:
  Joiner(Session& session, const Limit& limits, Identity id, std::string path, const Watch& watch,
         const Notices& notices)
      : session_(session),
        limits_(limits),
        id_(std::move(id)),
        final_(std::move(path)),
        part_(final_ + ".part"),
        state_(part_ + ".kdb"),
        aside_(part_ + ".earlier"),
        said_final_(id_.expect.shown.empty() ? final_ : id_.expect.shown),
        said_part_(said_final_ + ".part"),
        what_("download " + id_.name),
        watch_(watch),
        notices_(notices) {}

  kio::Error Run(double& progress);

 private:
  // A piece in flight.
  struct Flight : Sink {
    Flight(Joiner& joiner, std::int64_t piece) : joiner(joiner), piece(piece) {}
    bool Begin(const transfer::Body& answer) override { return joiner.Begin(*this, answer); }
    bool Take(const char* data, std::size_t size) override { return joiner.Take(*this, data, size); }
    bool Ready() const override { return joiner.pieces_[static_cast<std::size_t>(piece)].offset >= 0; }

    Joiner& joiner;
    std::int64_t piece;
    Job job;
    std::string refusal;    // why the sink refused bytes: the cause to report
    bool too_long = false;  // more bytes than declared
    bool relaid = false;    // the piece changed length under the pieces after it
  };

  // The first piece in order that failed, and how.
  struct Failure {
    std::int64_t piece = -1;
    Outcome outcome = Outcome::kOk;
    std::string url, cause;
    bool too_long = false, relaid = false;
    std::string once;  // the cause is one of the run for this host: said once
    long status = 0;   // of the last answer, 0 for none
    int tries = 0;     // in a row that moved nothing
  };

  // The time by the session's clock, which the transfer's waits are measured by.
  Clock::time_point Now() const { return session_.limits().now(); }
  // Hands a line up to the command, when it takes them.
  void Report(const std::string& what, const std::string& cause, const std::string& once = "",
              Notice::Trouble trouble = Notice::Trouble::kNone, const Failure* failure = nullptr) const {
    if (notices_) {
      notices_({what, cause, once, trouble, failure != nullptr ? failure->status : 0,
                failure != nullptr ? failure->tries : 0,
                trouble == Notice::Trouble::kWriting ? no_room_ : kio::Error()});
    }
  }
  kio::Error Lock();
  bool Complete();
  kio::Error Close(double& progress, bool save);
  kio::Error Open();
  bool KeepAside();
  bool Begin(Flight& f, const transfer::Body& answer);
  bool Take(Flight& f, const char* data, std::size_t size);
  void Place();
  bool Advance(std::string& cause);
  void MarkInOrder();
  // The joined file's next bytes in order, to the hash and the consumer.
  void InOrder(kio::ByteView bytes) {
    if (hash_) hash_->Update(bytes);
    if (id_.expect.consumer != nullptr) id_.expect.consumer->Update(bytes);
  }
  bool Tick() override;
  bool Watched(bool done);
  void Save(bool sync);
  bool Fits(std::int64_t more, bool rest, std::string& cause);
  Held& At(std::int64_t piece) { return pieces_[static_cast<std::size_t>(piece)]; }
  // The joined file's length, once every piece has its place and total; -1 before.
  std::int64_t Joined() const;
  kio::Error Fail(const Failure& failure, double& progress);
  kio::Error Integrity(const std::string& what, const std::string& cause);
  kio::Error NoRoom(const std::string& cause);
  bool Rebuilt();
  void GiveBehind();
  bool Refetch();
  // What the rebuild tells.
  void Laid(std::int64_t piece) override;
  void Whole(std::int64_t k, std::int64_t reused, const transfer::Body& answer) override;
  void Moved(std::int64_t fetched, std::int64_t reused) override {
    moving_ += fetched + reused;
    copied_ += reused;
  }
  void Report(const std::string& what, const std::string& cause) override { Report(what, cause, ""); }

  Session& session_;
  const Limit& limits_;
  Identity id_;
  std::string final_, part_, state_;
  // A ".part" of another version kept for its bytes, as an earlier file.
  std::string aside_;
  // The final name and the ".part" as the user knows them, for the causes.
  std::string said_final_, said_part_;
  std::string from_;  // the earlier files a rebuild read, for the cause lines
  std::string what_;  // names the download in cause lines
  const Watch& watch_;
  const Notices& notices_;
  // The ".part" as locked: held, whatever becomes of file_, until the
  // download has ended and its files are in their final order.
  kio::File lock_;
  bool made_ = false;  // the ".part" was made by this download
  kio::File file_;
  Pieces pieces_;  // every piece recorded or asked for, from 0
  std::list<Flight> flights_;
  std::size_t placed_ = 0;         // pieces_ before this have their offset
  std::int64_t frontier_ = 0;      // the first piece not complete
  std::int64_t held_ = 0;          // bytes held of all the pieces
  std::int64_t kept_ = 0;          // of those, kept from an earlier run
  std::int64_t reused_ = 0;        // of those, copied from the earlier file in this run
  // While the rebuild runs: bytes it has written to pieces not yet whole,
  // and all it has copied from the earlier file.
  std::int64_t moving_ = 0, copied_ = 0;  // Of the joined file's bytes before hashed_, and before the frontier's
  // offset. The bytes of the frontier piece are hashed as they arrive; those
  // of later pieces are read back from the file once the frontier reaches
  // them, while still in the page cache.
  std::unique_ptr<ksign::Sha256> hash_, mark_;
  bool in_order_ = false;          // the bytes are taken in order: hashed, or told to the consumer
  // While a rebuild runs: what takes the bytes in order, and the first
  // piece not whole of those whole in a row that it has been given.
  std::unique_ptr<Behind> behind_;
  std::size_t given_ = 0;
  std::int64_t hashed_ = 0;
  std::int64_t saved_ = -1;        // bytes the state last described
  std::int64_t copied_unsaved_ = 0;  // of the bytes since, those of pieces copied whole
  // The disk reserve, asked before each write.
  kio::RoomBudget room_;
  // The reserve's refusal, once it has stopped the download.
  kio::Error no_room_;
  Clock::time_point saved_at_, last_byte_;
};

// Two runs in one folder must not write one ".part": the download holds a
// lock on it (flock: let go by the system however the process ends) from
// before it reads or changes anything at its names until it has renamed the
// ".part" into place and removed the state. Another run that finds it held
// gives way at once. The name is checked again once the lock is held: the
// run that held it may have renamed or removed that file, and a lock on a
// file no longer named ".part" guards nothing. Anything at the name that
// cannot be a ".part" of ours is put aside and a new one made, never opened
// through a link.
kio::Error Joiner::Lock() {
  for (int tries = 0; tries < 16; ++tries) {
    made_ = false;
    kio::File file(::open(part_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!file && errno == ENOENT) {
      made_ = true;
      file = kio::File(::open(part_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!file && errno == EEXIST) continue;  // made by another run just now
    }
    if (!file) {
      const int error = errno;
      // A link, or a file that is not ours to open; not a file that a
      // shortage of descriptors or memory kept closed.
      if (!made_ && (error == ELOOP || error == EACCES || error == EPERM) && ::unlink(part_.c_str()) == 0) continue;
      Report(what_, said_part_ + ": " + std::strerror(error), "", Notice::Trouble::kWriting);
      return kio::Error("file creation fail");
    }
    // Where the system cannot lock (some network folders), the download
    // goes on as it did before there were locks.
    if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      return kio::Error("another download of " + kio::Visible(id_.name) + " is running");
    }
    struct stat held {}, named {};
    if (::fstat(file.fd(), &held) != 0 || ::lstat(part_.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      continue;
    }
    if (kio::Ours(file.fd(), kio::Use::kWrite)) {
      ::unlink(part_.c_str());
      continue;
    }
    file_ = kio::File(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
    if (!file_) {
      Report(what_, said_part_ + ": " + std::strerror(errno), "", Notice::Trouble::kWriting);
      return kio::Error("file creation fail");
    }
    lock_ = std::move(file);
    return kio::Error();
  }
  Report(what_, said_part_ + ": replaced again and again while being opened", "", Notice::Trouble::kWriting);
  return kio::Error("file creation fail");
}

// True when the file at the final name is already what the catalogue
// declares: there is nothing to fetch. Only a file of this user's is read.
bool Joiner::Complete() {
  if (id_.expect.size < 0 || id_.expect.sha256.empty()) return false;
  // Not blocked by a pipe at the name: only a file is read.
  kio::File file(::open(final_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return file && !kio::Ours(file.fd(), kio::Use::kRead) && Declared(file, id_.expect);
}

// A ".part" to resume is one that the state fits; any other is emptied
// and started anew, and when it held bytes, a notice says
// why they were not kept.
kio::Error Joiner::Open() {
  std::string why;
  pieces_ = LoadState(state_, id_, why);
  if (!pieces_.empty()) {
    Place();
    std::int64_t held = 0, end = 0;
    for (auto& p : pieces_) {
      // Bytes with no known place cannot be used.
      if (p.offset < 0) p = Held();
      held += p.held;
      end = std::max(end, p.offset + p.held);
    }
    struct stat st {};
    // Bytes past those the state describes came after it was written.
    if (::fstat(file_.fd(), &st) == 0 && st.st_size >= end && ::ftruncate(file_.fd(), end) == 0) {
      kept_ = held_ = held;
      return kio::Error();
    }
    why = "shorter than its record";
    pieces_.clear();
    placed_ = 0;
  }
  struct stat st {};
  if (!why.empty() && ::fstat(file_.fd(), &st) == 0 && st.st_size > 0) {
    if (KeepAside()) {
      ::unlink(state_.c_str());
      return kio::Error();
    }
    Report(what_, said_part_ + ": put aside, " + why + "; starting anew");
  }
  ::unlink(state_.c_str());
  if (::ftruncate(file_.fd(), 0) != 0) {
    Report(what_, said_part_ + ": " + std::strerror(errno), "", Notice::Trouble::kWriting);
    return kio::Error("file creation fail");
  }
  return kio::Error();
}

// A ".part" that is not this download's (one of another version of the
// file, or one whose record is lost) may still share much of its bytes with
// the new file: when the download can rebuild from earlier files, it is
// kept at aside_ as one, rather than emptied, and a new empty ".part" takes
// its name. The new one is locked before it is named, and the two change
// names in one step, so that no other run ever finds the name free or
// unlocked. A leftover at aside_ goes first: it is of a version older
// still. False, with nothing changed, when the system cannot exchange two
// names: the ".part" is then emptied as before.
bool Joiner::KeepAside() {
  const Expect& e = id_.expect;
  if (e.map_size < 0 || e.size < 0 || e.sha256.empty()) return false;
  // Kept only where the whole new file fits beside it: on a file system
  // short of room, the room it takes is the new file's.
  std::string cause;
  const bool fits = Fits(e.size, true, cause);
  room_.Forget();
  no_room_ = kio::Error();
  if (!fits) return false;
  ::unlink(aside_.c_str());
  kio::File fresh(::open(aside_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fresh) return false;
  kio::File file(::fcntl(fresh.fd(), F_DUPFD_CLOEXEC, 0));
  if (!file || ::flock(fresh.fd(), LOCK_EX | LOCK_NB) != 0 ||
      ::renameat2(AT_FDCWD, aside_.c_str(), AT_FDCWD, part_.c_str(), RENAME_EXCHANGE) != 0) {
    ::unlink(aside_.c_str());
    return false;
  }
  // The earlier bytes are let go of along with their lock.
  lock_ = std::move(fresh);
  file_ = std::move(file);
  return true;
}

// Gives each piece whose predecessors all have a total its offset.
void Joiner::Place() {
  for (; placed_ < pieces_.size(); ++placed_) {
    if (placed_ == 0) {
      pieces_[0].offset = 0;
      continue;
    }
    const Held& before = pieces_[placed_ - 1];
    if (before.total < 0) break;
    pieces_[placed_].offset = before.offset + before.total;
  }
}

// Hashes the joined file from hashed_ on as far as it is held without a
// gap, reading it back from the ".part", and moves the frontier past the
// complete pieces. False, with the cause, when the file cannot be read.
bool Joiner::Advance(std::string& cause) {
  std::vector<std::uint8_t> buf;
  for (; static_cast<std::size_t>(frontier_) < pieces_.size(); ++frontier_) {
    const Held& p = At(frontier_);
    if (in_order_ && p.offset >= 0 && hashed_ < p.offset + p.held) {
      const std::string why =
          ReadBack(file_, hashed_, p.offset + p.held, buf, [this](kio::ByteView bytes) { InOrder(bytes); });
      if (!why.empty()) {
        cause = said_part_ + ": " + why;
        return false;
      }
    }
    if (!p.done) break;
    MarkInOrder();
  }
  return true;
}

// The bytes taken in order so far end a piece: a piece that starts again
// after them goes back to here.
void Joiner::MarkInOrder() {
  if (hash_) mark_->Assign(*hash_);
  if (id_.expect.consumer != nullptr) id_.expect.consumer->Mark();
}

bool Joiner::Begin(Flight& f, const transfer::Body& answer) {
  Held& p = At(f.piece);
  const std::int64_t offset = answer.held;
  if (offset < p.held) {
    // The piece starts again: what was held of it goes, from the hash and
    // the state.
    if (in_order_ && f.piece == frontier_) {
      if (hash_) hash_->Assign(*mark_);
      if (id_.expect.consumer != nullptr) id_.expect.consumer->Back();
      hashed_ = p.offset;
    }
    held_ -= p.held - offset;
    p.held = offset;
    Save(false);
  }
  if (answer.total != p.total) {
    // A length told for the first time, or a new one: the pieces after this
    // one move, unless they hold bytes at the old places already.
    if (p.total >= 0) {
      for (std::size_t k = static_cast<std::size_t>(f.piece) + 1; k < pieces_.size(); ++k) {
        if (pieces_[k].held > 0) {
          f.relaid = true;
          f.refusal = f.job.url + ": " + std::to_string(answer.total) + " bytes long now, not " +
                      std::to_string(p.total) + " as when the pieces after it were placed";
          return false;
        }
        pieces_[k].offset = -1;
      }
      placed_ = std::min(placed_, static_cast<std::size_t>(f.piece) + 1);
    }
    p.total = answer.total;
    Place();
  }
  // The transfer writes the rest of the answer into the record.
  return true;
}

bool Joiner::Take(Flight& f, const char* data, std::size_t size) {
  Held& p = At(f.piece);
  const auto n = static_cast<std::int64_t>(size);
  const std::int64_t at = p.offset + p.held;
  if (id_.expect.size >= 0 && at + n > id_.expect.size) {
    f.too_long = true;
    return false;
  }
  // The bytes past a piece's length are the next piece's place: they are
  // never written by this one, whatever its answer brings.
  if (p.total >= 0 && p.held + n > p.total) {
    f.refusal = f.job.url + ": more bytes than its length, " + std::to_string(p.total);
    return false;
  }
  // Without a declared size nothing bounds the file but the disk: a piece
  // that never ends stops before it takes the reserve.
  if (id_.expect.size < 0 && !Fits(n, false, f.refusal)) return false;
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = ::pwrite(file_.fd(), data + done, size - done, static_cast<off_t>(at) +
                                                                        static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      f.refusal = said_part_ + ": " + (w < 0 ? std::strerror(errno) : "nothing written");
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  if (in_order_ && f.piece == frontier_ && at == hashed_) {
    InOrder(kio::AsBytes(std::string_view(data, size)));
    hashed_ += n;
  }
  // The transfer adds the bytes to the piece's record once this returns.
  held_ += n;
  last_byte_ = Now();
  return true;
}

// Called between rounds of the transfers: the state is brought up to date
// every second while pieces grow, and whenever they have grown by a quarter
// of a piece, so that a download cut off with several pieces in flight
// loses no more than one that fetches one piece after another.
bool Joiner::Tick() {
  const auto now = Now();
  const std::int64_t step = std::max<std::int64_t>(512 << 10, pieces_.empty() ? 0 : pieces_[0].total / 4);
  if (held_ != saved_ && (held_ - saved_ - copied_unsaved_ >= step || now - saved_at_ >= milliseconds(1000))) {
    Save(false);
  }
  return Watched(false);
}

std::int64_t Joiner::Joined() const {
  if (id_.count == 0) return 0;
  if (pieces_.size() != static_cast<std::size_t>(id_.count)) return -1;
  const Held& last = pieces_.back();
  return last.offset >= 0 && last.total >= 0 ? last.offset + last.total : -1;
}

bool Joiner::Watched(bool done) {
  if (!watch_) return true;
  const auto now = Now();
  const std::int64_t piece = std::min(frontier_, id_.count - 1);
  Transfer t;
  t.piece = piece;
  t.count = id_.count;
  t.bytes = held_ + moving_;
  t.kept = kept_;
  t.reused = moving_ > 0 ? copied_ : reused_;
  if (done) {
    t.reused = 0;
    for (const Held& p : pieces_) t.reused += p.reused;
  }
  if (id_.expect.size >= 0) {
    t.total = id_.expect.size;
  } else if (Joined() >= 0) {
    t.total = Joined();
  } else if (!pieces_.empty() && pieces_[0].total >= 0) {
    // Pieces are cut to one size but the last: piece 0 tells the rest.
    t.total = pieces_[0].total * id_.count;
    t.estimate = true;
  }
  t.attempts = 1 + std::max(session_.limits().retries, 0);
  const Flight* shown = nullptr;
  for (const Flight& f : flights_) {
    t.in_flight += f.job.Running() ? 1 : 0;
    const bool waiting = !f.job.Running() && f.job.ready > now;
    if (shown == nullptr || (waiting && t.wait.count() == 0)) {
      shown = &f;
      if (waiting) t.wait = std::chrono::ceil<milliseconds>(f.job.ready - now);
    }
  }
  if (shown != nullptr) {
    t.attempt = std::min(shown->job.idle + 1, t.attempts);
    t.busy = t.wait.count() > 0 && shown->job.busy;
  }
  t.quiet = std::chrono::duration_cast<milliseconds>(now - last_byte_);
  t.done = done;
  return watch_(t);
}

// Records what the file holds of each piece, once those bytes are in it. A
// piece cut short is recorded with its bytes only when a validator can
// vouch for continuing it; its total still places the pieces after it.
void Joiner::Save(bool sync) {
  Pieces pieces;
  std::size_t used = 0;
  for (const Held& p : pieces_) {
    Held r = p;
    if (!r.done && r.etag.empty() && r.modified.empty()) r.held = 0;
    pieces.push_back(std::move(r));
    if (pieces.back().held > 0 || pieces.back().done) used = pieces.size();
  }
  pieces.resize(used);
  if (sync) ::fdatasync(file_.fd());
  SaveState(state_, id_, pieces);
  saved_ = held_;
  copied_unsaved_ = 0;
  saved_at_ = Now();
}

// Whether `more` bytes may be written to the ".part" and still leave the
// reserve free on its file system; `rest` when they are all that the
// download still needs, as the cause then says. The free space is looked
// at as kio::RoomBudget looks, at most 64 MiB apart; a file system
// that cannot tell is written as before. A refusal is kept in no_room_,
// for the command's line.
bool Joiner::Fits(std::int64_t more, bool rest, std::string& cause) {
  if (room_.Take(file_.fd(), more)) return true;
  const kio::Room& room = room_.Seen();
  cause = said_part_ + ": the file system would fill: " + (rest ? MiB(more) + " to fetch, " : "") + MiB(room.free) +
          " left, a reserve of " + MiB(room.reserve) + " is kept";
  no_room_ = kio::NoRoom(more, room);
  return false;
}

void Joiner::Laid(std::int64_t piece) {
  for (std::int64_t k = 0; k < id_.count; ++k) {
    if (static_cast<std::size_t>(k) == pieces_.size()) pieces_.emplace_back();
    Held& p = At(k);
    if (p.total < 0) p.total = std::min(piece, id_.expect.size - k * piece);
  }
  Place();
}

void Joiner::Whole(std::int64_t k, std::int64_t reused, const transfer::Body& answer) {
  Held& p = At(k);
  moving_ -= std::min(moving_, answer.total - p.held);
  held_ += answer.total - p.held;
  static_cast<transfer::Body&>(p) = answer;
  p.done = true;
  p.reused = reused;
  reused_ += reused;
  last_byte_ = Now();
  // A piece that took fetched bytes is on record at once; one copied whole
  // from the earlier file costs only a copy to make again, and is recorded
  // with the next save (at least once a second).
  if (reused < answer.total) {
    Save(false);
  } else {
    copied_unsaved_ += answer.total;
  }
  // Hashed while the rest arrives, from the page cache: a failure to read
  // it back is met again, and reported, when the download goes on.
  if (behind_) {
    GiveBehind();
  } else {
    std::string cause;
    Advance(cause);
  }
}

// Gives the thread behind the rebuild the pieces whole in a row.
void Joiner::GiveBehind() {
  std::int64_t end = -1;
  for (; given_ < pieces_.size() && pieces_[given_].done && pieces_[given_].offset >= 0; ++given_) {
    end = pieces_[given_].offset + pieces_[given_].total;
  }
  if (end >= 0) behind_->To(end);
}

// Rebuilds what it can from an earlier version of the file, before any
// piece is fetched whole; false when the download was stopped.
bool Joiner::Rebuilt() {
  const Expect& e = id_.expect;
  if (e.map_size < 0 || e.size < 0 || e.sha256.empty()) return true;
  RebuildJob job;
  job.base = id_.base;
  job.name = id_.name;
  job.count = id_.count;
  job.size = e.size;
  job.map_size = e.map_size;
  job.map_sha256 = e.map_sha256;
  // The file kept at the final name first: whole, it is likely to hold
  // the most; then the bytes of a ".part" of another version. Only files of
  // this user's: a neighbour's, a huge sparse one say, is never read.
  from_.clear();
  for (const auto& [name, said] : {std::pair(e.earlier, e.earlier), std::pair(aside_, said_part_ + ".earlier")}) {
    struct stat st {};
    kio::File file(name.empty() ? -1 : ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file || kio::Ours(file.fd(), kio::Use::kRead) || ::fstat(file.fd(), &st) != 0 || st.st_size == 0) continue;
    job.earlier.push_back({std::move(file), said, st.st_size});
    from_ += (from_.empty() ? "" : " and ") + said;
  }
  job.piece = !pieces_.empty() ? pieces_[0].total : -1;
  for (const Held& p : pieces_) job.whole.push_back(p.done);
  job.in_flight = limits_.in_flight;
  job.map_cap = kMapCap;
  if (in_order_ && !job.earlier.empty()) {
    behind_ = std::make_unique<pieces::Behind>(
        file_, hashed_, [this](kio::ByteView bytes) { InOrder(bytes); }, [this] { MarkInOrder(); });
    given_ = 0;
    GiveBehind();
  }
  const bool go_on = Rebuild(session_, file_.fd(), job, *this);
  if (behind_) {
    // What the thread took stands; the pieces after it are taken here, and
    // a file that could not be read back is met again there.
    hashed_ = behind_->Finish();
    behind_.reset();
  }
  // What is held is what the pieces' records say: bytes written to a piece
  // that is not whole are fetched again.
  moving_ = copied_ = 0;
  held_ = 0;
  for (const Held& p : pieces_) held_ += p.held;
  return go_on;
}

// After a joined file that is not the one declared: the pieces that took
// bytes from the earlier file are fetched whole, and the file is read
// again from its start. False when no piece did: the file is what the
// server sent.
bool Joiner::Refetch() {
  bool any = false;
  for (Held& p : pieces_) {
    if (p.reused == 0) continue;
    any = true;
    held_ -= p.held;
    reused_ -= p.reused;
    const std::int64_t total = p.total, offset = p.offset;
    p = Held();
    p.total = total;
    p.offset = offset;
  }
  if (!any) return false;
  Report(what_, "the file rebuilt from " + from_ +
                    " is not the declared one; the pieces that took its bytes are fetched whole");
  frontier_ = 0;
  hashed_ = 0;
  if (hash_) {
    hash_ = std::make_unique<ksign::Sha256>();
    mark_ = std::make_unique<ksign::Sha256>();
  }
  if (id_.expect.consumer != nullptr) id_.expect.consumer->Restart();
  Save(false);
  return true;
}

kio::Error Joiner::Integrity(const std::string& what, const std::string& cause) {
  file_ = kio::File();
  ::unlink(part_.c_str());
  ::unlink(state_.c_str());
  ::unlink(aside_.c_str());
  Watched(true);
  Report(what, cause, "", Notice::Trouble::kIntegrity);
  return kio::Error("integrity fail");
}

// The reserve stopped the download: what it wrote goes, so that the disk
// is left as full as before it, not at the reserve's edge. Bytes that an
// earlier run left stay on record, for a run with more room.
kio::Error Joiner::NoRoom(const std::string& cause) {
  if (kept_ == 0) {
    file_ = kio::File();
    ::unlink(part_.c_str());
    ::unlink(state_.c_str());
  } else {
    Save(true);
  }
  Watched(true);
  Report(what_, cause, "", Notice::Trouble::kWriting);
  return kio::Error("writing fail");
}

kio::Error Joiner::Fail(const Failure& failure, double& progress) {
  const std::string what = what_ + " piece " + std::to_string(failure.piece);
  progress = static_cast<double>(failure.piece) / static_cast<double>(id_.count);
  if (failure.too_long) {
    return Integrity(what, failure.url + ": more than the declared " + std::to_string(id_.expect.size) +
                               " bytes");
  }
  if (no_room_) return NoRoom(failure.cause);
  // The pieces after one that changed length were placed for the old one.
  if (failure.relaid) pieces_.resize(static_cast<std::size_t>(failure.piece) + 1);
  // What is held stays for the next run; this state describes it to the end.
  Save(true);
  Watched(true);
  switch (failure.outcome) {
    case Outcome::kStopped:
      return kio::Error("download stopped", kio::Error::Kind::kStopped);
    case Outcome::kNoResponse:
      Report(what, failure.cause, failure.once, Notice::Trouble::kNoAnswer, &failure);
      return kio::Error("download fail");
    case Outcome::kStatus:
      Report(what, failure.cause, failure.once, Notice::Trouble::kStatus, &failure);
      return kio::Error("connection fail");
    case Outcome::kSink:
    case Outcome::kBody:
    case Outcome::kOk:
      break;
  }
  Report(what, failure.cause, failure.once,
         failure.outcome == Outcome::kBody ? Notice::Trouble::kBody : Notice::Trouble::kWriting, &failure);
  return kio::Error("writing fail");
}

kio::Error Joiner::Run(double& progress) {
  if (auto err = Lock()) return err;
  if (Complete()) {
    // Nothing of this download is left beside the file it would make.
    // What this run made, or what a state of ours records as this
    // download, goes; anything else may be another download's, and stays.
    std::string why;
    LoadState(state_, id_, why);
    if (made_ || why.empty()) {
      ::unlink(part_.c_str());
      ::unlink(state_.c_str());
      ::unlink(aside_.c_str());
    }
    Watched(true);
    progress = 2.0;
    return kio::Error();
  }
  // A ".part" that is already the declared file is one whose closing steps
  // a kill cut short: it takes its name, whatever state lies beside it (that
  // of its last save, one of another download, or none).
  if (!made_ && Declared(file_, id_.expect)) return Close(progress, false);
  if (auto err = Open()) return err;
  last_byte_ = Now();
  if (!id_.expect.sha256.empty()) {
    hash_ = std::make_unique<ksign::Sha256>();
    mark_ = std::make_unique<ksign::Sha256>();
  }
  in_order_ = hash_ || id_.expect.consumer != nullptr;
  // A declared size tells before any request, and before a rebuild copies
  // a byte, whether the file can be held: what it still needs must leave
  // the reserve free. Every write of the rebuild and of the pieces lies
  // within that size, so this one look covers them all.
  std::string cause;
  if (id_.expect.size >= 0 && !Fits(std::max<std::int64_t>(id_.expect.size - held_, 0), true, cause)) {
    return NoRoom(cause);
  }
  if (!Rebuilt()) {
    Failure stopped;
    stopped.piece = frontier_;
    stopped.outcome = Outcome::kStopped;
    return Fail(stopped, progress);
  }
  if (!Advance(cause)) {
    Report(what_, cause, "", Notice::Trouble::kWriting);
    return kio::Error("writing fail");
  }
  saved_ = kept_;
  saved_at_ = Now();
  Session& session = session_;
  const auto in_flight = static_cast<std::size_t>(std::max(limits_.in_flight, 1));
  bool refetched = false;
  std::int64_t joined = 0;
  for (;;) {
    Failure failure;
    for (std::int64_t next = 0;;) {
      // Pieces are asked for in order, while there is room, until one fails.
      while (failure.piece < 0 && flights_.size() < in_flight && next < id_.count) {
        const auto k = static_cast<std::size_t>(next);
        if (k < pieces_.size() && pieces_[k].done) {
          ++next;
          continue;
        }
        progress = static_cast<double>(next) / static_cast<double>(id_.count);
        if (k == pieces_.size()) {
          pieces_.emplace_back();
          Place();
        }
        Flight& f = flights_.emplace_back(*this, next);
        f.job.url = id_.base + id_.name + "." + std::to_string(next);
        f.job.sink = &f;
        f.job.body = &pieces_[k];
        ++next;
        session.Add(f.job);
      }
      if (flights_.empty()) break;
      Job* job = session.Next([this] { return Tick(); });
      if (job == nullptr) {
        for (Flight& f : flights_) session.Stop(f.job);
        flights_.clear();
        // Stopped from outside: the progress stays at the first piece not
        // whole, one that a flight still held.
        failure = {frontier_, Outcome::kStopped, "", "", false, false, ""};
        break;
      }
      auto f = std::find_if(flights_.begin(), flights_.end(), [&](const Flight& x) { return &x.job == job; });
      Held& p = At(f->piece);
      if (job->outcome == Outcome::kOk && p.total >= 0 && p.held != p.total) {
        // Whole by its answer, yet not the length it told: the pieces after
        // it were placed by that length.
        job->outcome = Outcome::kSink;
        f->refusal = job->url + ": " + std::to_string(p.held) + " bytes, not its length, " + std::to_string(p.total);
      }
      if (job->outcome == Outcome::kOk) {
        p.done = true;
        p.total = p.held;
        Place();
        if (!Advance(cause)) {
          job->outcome = Outcome::kSink;
          f->refusal = cause;
        }
      }
      if (job->outcome != Outcome::kOk && (failure.piece < 0 || f->piece < failure.piece)) {
        // The message is that of the first piece in order that fails: the
        // pieces before this one go on, those after it stop, keeping what
        // they hold.
        failure = {f->piece, job->outcome, job->url, job->outcome == Outcome::kSink ? f->refusal : job->cause,
                   f->too_long, f->relaid, job->once, job->now.status, job->fruitless};
        for (auto later = std::next(f); later != flights_.end();) {
          session.Stop(later->job);
          later = flights_.erase(later);
        }
      }
      const bool whole = job->outcome == Outcome::kOk;
      const std::int64_t length = p.held;
      flights_.erase(f);
      // Each piece is on record before the next is asked for, but small ones
      // at most ten times a second.
      if (whole && (length >= (1 << 20) || Now() - saved_at_ >= milliseconds(100))) Save(false);
    }
    if (failure.piece >= 0) return Fail(failure, progress);
    joined = Joined();
    if (id_.expect.size >= 0 && joined != id_.expect.size) {
      return Integrity(what_, std::to_string(joined) + " bytes, not the declared " +
                                 std::to_string(id_.expect.size));
    }
    if (in_order_) {
      // What was hashed is the joined file, whole and in order, or nothing passes.
      if (hashed_ != joined) {
        return Integrity(what_, std::to_string(hashed_) + " bytes hashed, not the " + std::to_string(joined) +
                                    " joined");
      }
      const std::string got = hash_ ? kio::Bprint(hash_->Finish()) : std::string();
      if (hash_ && got != Lowercase(id_.expect.sha256)) {
        // A map that lied, or a server that changed between the answers the
        // file was rebuilt from: never the whole package again for that.
        if (!refetched && Refetch()) {
          refetched = true;
          if (!Advance(cause)) {
            Report(what_, cause, "", Notice::Trouble::kWriting);
            return kio::Error("writing fail");
          }
          continue;
        }
        return Integrity(what_, "sha256 " + got + ", not the declared " + id_.expect.sha256);
      }
    }
    break;
  }
  // A piece that started again shorter may have left bytes past the end.
  struct stat st {};
  if (::fstat(file_.fd(), &st) != 0 || (st.st_size != joined && ::ftruncate(file_.fd(), joined) != 0)) {
    Report(what_, said_part_ + ": " + std::strerror(errno), "", Notice::Trouble::kWriting);
    return kio::Error("writing fail");
  }
  return Close(progress, true);
}

// The closing steps of a download whose ".part" is the whole file: the
// file on disk, then its name, then the name on disk, and only then the
// state and the earlier bytes kept aside. A run that ends anywhere on the
// way leaves a ".part" that its state describes (or that is the declared
// file), or the complete file: the next run fetches no piece again. With
// `save`, the state is brought up to date first, so that even a ".part"
// that cannot be checked against a declared hash is whole by its state.
kio::Error Joiner::Close(double& progress, bool save) {
  if (::fsync(file_.fd()) != 0) {
    Report(what_, said_part_ + ": " + std::strerror(errno), "", Notice::Trouble::kWriting);
    return kio::Error("writing fail");
  }
  if (save) Save(false);
  if (auto err = file_.Close()) {
    Report(what_, said_part_ + ": " + err.message(), "", Notice::Trouble::kWriting);
    return kio::Error("writing fail");
  }
  if (std::rename(part_.c_str(), final_.c_str()) != 0) {
    const int error = errno;
    Report(what_, said_final_ + ": " + std::strerror(error), "", Notice::Trouble::kWriting);
    return kio::Error("file creation fail");
  }
  kio::SyncFolderOf(final_);
  // Beside the complete file, a state is a leftover that the next run
  // removes; these go last for that reason.
  ::unlink(state_.c_str());
  ::unlink(aside_.c_str());
  Watched(true);
  progress = 2.0;
  return kio::Error();
}

}  // namespace

Pieces ReadState(std::string_view text, const Identity& id, std::string& why) {
  why = "its record cannot be read";
  kdb::toolbox db = kdb::Initkdb();
  if (db.Read(text)) return {};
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
      !num("size", was.expect.size) || !str("sha256", was.expect.sha256)) {
    return {};
  }
  if (was.base != id.base) {
    why = "it came from " + was.base;
    return {};
  }
  if (was.name != id.name || was.count != id.count) {
    why = "it is " + was.name + " in " + std::to_string(was.count) + " pieces";
    return {};
  }
  if (was.expect.size != id.expect.size || was.expect.sha256 != id.expect.sha256) {
    why = "the catalogue now declares another size or hash";
    return {};
  }
  why = "its record cannot be read";
  Pieces pieces;
  for (std::int64_t i = 0; i < id.count; ++i) {
    const std::string k = std::to_string(i) + ".";
    if (!db.Keys.contains(k + "length")) break;
    Held p;
    auto [done, loc] = db.Get(k + "done");
    p.done = done.Bool;
    if (!num(k + "length", p.held) || !num(k + "total", p.total) || !str(k + "etag", p.etag) ||
        !str(k + "modified", p.modified) || done.Kind != "bool" || p.held < 0 ||
        (p.total >= 0 && p.held > p.total) || (p.done && p.total != p.held)) {
      return {};
    }
    // Written by runs that could rebuild a file from an earlier one.
    if (db.Keys.contains(k + "reused") && (!num(k + "reused", p.reused) || p.reused < 0 || p.reused > p.held)) {
      return {};
    }
    pieces.push_back(std::move(p));
  }
  why.clear();
  return pieces;
}

std::string StateText(const Identity& id, const Pieces& pieces) {
  // The head, then each piece as a document of its own: the text is that of
  // one document of them all, without a document of every piece in memory
  // at once (some hundreds of bytes a name, where the text takes twenty).
  kdb::toolbox head = kdb::Initkdb();
  head.Read("base = 0\nname = 0\ncount = 0\nsize = 0\nsha256 = 0\n");
  head.Fix("base", id.base);
  head.Fix("name", id.name);
  head.Fix("count", id.count);
  head.Fix("size", id.expect.size);
  head.Fix("sha256", id.expect.sha256);
  auto [text, err] = head.Write();
  for (std::size_t i = 0; i < pieces.size() && !err; ++i) {
    const std::string k = std::to_string(i) + ".";
    kdb::toolbox db = kdb::Initkdb();
    db.Read(k + "length = 0\n" + k + "total = 0\n" + k + "etag = 0\n" + k + "modified = 0\n" + k + "done = 0\n" + k +
            "reused = 0\n");
    db.Fix(k + "length", pieces[i].held);
    db.Fix(k + "total", pieces[i].total);
    db.Fix(k + "etag", pieces[i].etag);
    db.Fix(k + "modified", pieces[i].modified);
    db.Fix(k + "done", pieces[i].done);
    db.Fix(k + "reused", pieces[i].reused);
    auto [piece, piece_err] = db.Write();
    text += piece;
    err = piece_err;
  }
  return err ? std::string() : text;
}

kio::Error Download(Session& session, const Limit& limits, std::string_view base,
                    std::string_view name, std::int64_t count, std::string_view path, double& progress,
                    const Watch& watch, const Expect& expect, const Notices& notices) {
  progress = 0.0;
  Identity id;
  id.base = base;
  if (id.base.empty() || id.base.back() != '/') id.base += '/';
  id.name = name;
  id.count = std::max<std::int64_t>(count, 0);
  id.expect = expect;
  Joiner joiner(session, limits, std::move(id), std::string(path), watch, notices);
  return joiner.Run(progress);
}

bool Countable(std::int64_t count, std::int64_t size) {
  if (count < 0 || count > kMaxPieces) return false;
  if (size < 0) return true;
  return (count == 0) == (size == 0) && count <= size;
}

bool Declared(kio::File& file, const Expect& expect) {
  struct stat st {};
  if (expect.size < 0 || expect.sha256.empty() || ::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != expect.size) {
    return false;
  }
  ksign::Sha256 hash;
  std::vector<std::uint8_t> buf;
  std::int64_t at = 0;
  const bool read = ReadBack(file, at, st.st_size, buf, [&](kio::ByteView bytes) {
                      hash.Update(bytes);
                      if (expect.consumer != nullptr) expect.consumer->Update(bytes);
                    }).empty();
  const bool same = read && kio::Bprint(hash.Finish()) == Lowercase(expect.sha256);
  // What the consumer was told is not the file: the download tells it again.
  if (!same && expect.consumer != nullptr) expect.consumer->Restart();
  return same;
}

}  // namespace pieces
