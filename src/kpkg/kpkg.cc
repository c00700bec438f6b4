#include "kpkg/kpkg.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kdb/kdb.h"
#include "ksc/ksc.h"
#include "ksign/ksign.h"
#include "kzip/kzip.h"

namespace kpkg {

namespace {

// Payloads are copied in blocks of this size, whatever their size.
constexpr std::int64_t kBlock = 10485760;
// The payload is hashed in smaller reads, which stay in the processor's cache
// between the read and the hash.
constexpr std::size_t kHashBlock = std::size_t{1} << 20;

// While a tree is extracted, its file system is synced in the background
// each time this many more bytes have been written since the last such sync
// began (and it has ended).
constexpr std::int64_t kWriteBehind = std::int64_t{16} << 20;

// Names of scratch directories: the prefix and six characters of mkdtemp.
constexpr std::string_view kScratchPrefix = "temp675";
constexpr std::size_t kScratchNameSize = kScratchPrefix.size() + 7;

// Removes the scratch directory `name` below `parent`, held as `dir`: what
// is in it through the descriptor, then the name while it names `dir`.
kio::Error remove_scratch(const kio::File& parent, const std::string& name, const kio::File& dir) {
  if (auto err = kio::RemoveBelow(dir)) return err;
  struct stat held {}, named {};
  if (::fstat(dir.fd(), &held) != 0) return kio::Errno(errno);
  if (::fstatat(parent.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return kio::Errno(errno);
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return kio::Error("scratch directory was replaced");
  if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) != 0) return kio::Errno(errno);
  return kio::Error();
}

// Opens the directory `name` below `parent` if it is a real directory of
// this user that no other unpack holds, and holds it from then on.
std::pair<kio::File, kio::Error> hold_dir(const kio::File& parent, const std::string& name) {
  auto [dir, err] = kio::OpenAt(parent, name, O_RDONLY | O_DIRECTORY);
  if (err) return {kio::File(), err};
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return {kio::File(), kio::Errno(errno)};
  if (st.st_uid != ::geteuid()) return {kio::File(), kio::Error("scratch directory is not ours")};
  if (::flock(dir.fd(), LOCK_EX | LOCK_NB) != 0) return {kio::File(), kio::Errno(errno)};
  return {std::move(dir), kio::Error()};
}

// A new scratch directory in the working directory. What earlier unpacks
// left there goes first: their scratch directories, and "temp675" of older
// versions, when ours and not in use. A failure to clear one stands in
// nobody's way.
std::pair<Scratch, kio::Error> make_scratch() {
  auto [here, err] = kio::Open(".", "r");
  if (err) return {Scratch(), err};
  for (const std::string& name : kio::Names(here).first) {
    const bool stale = name == kScratchPrefix || (name.size() == kScratchNameSize && name.starts_with(kScratchPrefix) &&
                                                  name[kScratchPrefix.size()] == '.');
    if (!stale) continue;
    auto [dir, dir_err] = hold_dir(here, name);
    if (!dir_err) (void)remove_scratch(here, name, dir);
  }

  std::string name = std::string(kScratchPrefix) + ".XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) return {Scratch(), kio::Errno(errno)};
  Scratch scratch;
  scratch.name = name;
  scratch.parent = std::move(here);
  auto [dir, dir_err] = hold_dir(scratch.parent, name);
  if (dir_err) return {Scratch(), dir_err};
  // mkdtemp makes it 0700; what we opened must be that directory still.
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0 || (st.st_mode & 077) != 0) {
    return {Scratch(), kio::Error("scratch directory is not private")};
  }
  scratch.dir = std::move(dir);
  return {std::move(scratch), kio::Error()};
}

// The directory's entries on disk, renames into it included.
kio::Error sync_dir(const kio::File& dir) {
  if (::fsync(dir.fd()) != 0) return kio::Errno(errno);
  return kio::Error();
}

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return text;
}

// True when chunk i lies wholly inside the file and is small enough to hold.
bool holdable(const ksc::toolbox& box, std::size_t i) { return box.Whole(i) && box.Chunksize[i] <= ksc::kMaxHeld; }

kio::Bytes read_chunk(kio::File& file, const ksc::toolbox& box, std::size_t i) {
  kio::Bytes data(static_cast<std::size_t>(box.Chunksize[i]));
  data.resize(kio::ReadAt(file, box.Chunkpos[i] + 8, data).first);
  return data;
}

// Feeds a Prehash on a worker thread, one block at a time, beside the
// caller's own hash of the same block: the SHA3-512 of the signature is the
// slower of the two and sets the pace, and the SHA-256 of the contents then
// costs no time of its own where a second processor is free.
class HashBeside {
 public:
  explicit HashBeside(kzip::Prehash& hashed) : hashed_(hashed), worker_([this] { Work(); }) {}
  HashBeside(const HashBeside&) = delete;
  HashBeside& operator=(const HashBeside&) = delete;
  ~HashBeside() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  // Hands over the file's bytes at `at`, which stay as they are until Wait.
  void Start(std::int64_t at, kio::ByteView bytes) {
    {
      std::lock_guard lock(mu_);
      at_ = at;
      bytes_ = bytes;
      busy_ = true;
    }
    changed_.notify_all();
  }
  // Once the bytes handed over are hashed.
  void Wait() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return !busy_; });
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [this] { return busy_ || stop_; });
      if (busy_) {
        lock.unlock();
        hashed_.Feed(at_, bytes_);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
      } else {
        return;
      }
    }
  }

  kzip::Prehash& hashed_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::int64_t at_ = 0;
  kio::ByteView bytes_;
  bool busy_ = false, stop_ = false;
  std::thread worker_;  // last: it starts once the rest is made
};

// SHA3-512 of chunk 0 followed by the payload, read back from the scratch
// file in blocks so that a payload of any size is hashed in bounded memory.
// `moved` is told the bytes of the payload hashed before each block; false
// from it stops the hash, and the digest is then empty. With `hashed`, the
// same blocks feed it too, for the extraction from the same descriptor.
kio::Bytes signed_digest(kio::ByteView info, kio::File& file, std::int64_t from, std::int64_t size,
                         const std::function<bool(std::int64_t)>& moved, kzip::Prehash* hashed = nullptr) {
  ksign::Sha3 hasher;
  hasher.Update(info);
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBlock);
  const std::span<std::uint8_t> buf(buffer.get(), kHashBlock);
  std::optional<HashBeside> beside;
  if (hashed != nullptr && !hashed->Empty()) beside.emplace(*hashed);
  for (std::int64_t at = 0; moved(at);) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(size - at, kHashBlock));
    const std::size_t got = kio::ReadAt(file, from + at, buf.first(want)).first;
    if (beside) beside->Start(from + at, buf.first(got));
    hasher.Update(buf.first(got));
    if (beside) beside->Wait();
    if (got < buf.size()) return hasher.Finish();
    at += static_cast<std::int64_t>(got);
  }
  return {};
}

// The first entry of the directory by name (byte order), or empty text.
std::string first_entry(const kio::File& dir) {
  const auto names = kio::Names(dir).first;
  return names.empty() ? std::string() : *std::min_element(names.begin(), names.end());
}

kio::Error write_marker(toolbox& pkg, const kio::File& dir, const std::string& name) {
  auto doc = kdb::Initkdb();
  doc.Read("name = 0\nversion = 0\ntext = 0\nrelease = 0\ndownload = 0");
  doc.Fix("name", pkg.Name);
  doc.Fix("version", pkg.Version);
  doc.Fix("text", pkg.Text);
  doc.Fix("release", pkg.Release);
  doc.Fix("download", pkg.Date);
  auto [text, err] = doc.Write();
  if (err) return err;
  auto [file, open_err] = kio::OpenAt(dir, name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (open_err) return open_err;
  if (auto write_err = kio::Write(file, kio::AsBytes(text)).second) return write_err;
  kzip::Made marker;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return kio::Errno(errno);
  marker.path = kzip::Plain(name);
  marker.mode = st.st_mode & 07777;
  marker.size = static_cast<std::int64_t>(text.size());
  ksign::Sha256 hasher;
  hasher.Update(kio::AsBytes(text));
  const kio::Bytes digest = hasher.Finish();
  std::copy_n(digest.begin(), std::min(digest.size(), marker.sha256.size()), marker.sha256.begin());
  pkg.Tree.push_back(std::move(marker));
  return file.Close();
}

// Keeps of the tree's record only what lies below the top entry, with paths
// relative to it.
void keep_below(std::vector<kzip::Made>& tree, const std::string& top) {
  const std::string prefix = top + "/";
  std::erase_if(tree, [&](const kzip::Made& m) { return !m.path.starts_with(prefix); });
  for (kzip::Made& m : tree) m.path.erase(0, prefix.size());
}

// Writes the tree out while it is still being extracted: the disk works
// while files are made, and the sync before the rename finds little left to
// do. It only ever starts early what that sync does anyway, which alone
// makes the tree durable and reports any error: the early syncs go through
// a descriptor of their own, so that they never take an error of writing
// back from the scratch descriptor's sync. Each runs in a child process
// that does nothing else, so the program itself stays one thread of
// control; a new one starts only once the one before has ended.
class WriteBehind {
 public:
  explicit WriteBehind(const kio::File& dir) : dir_(kio::OpenAt(dir, ".", O_RDONLY | O_DIRECTORY).first) {}
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  ~WriteBehind() { Idle(true); }

  // Told the bytes extracted so far.
  void Moved(std::int64_t done) {
    if (!dir_ || done - started_ < kWriteBehind || !Idle(false)) return;
    started_ = done;
    child_ = ::fork();
    if (child_ == 0) {
      (void)::syncfs(dir_.fd());
      ::_exit(0);
    }
    // Without a child, the sync before the rename does it all.
    if (child_ < 0) child_ = 0;
  }

 private:
  // True once no child is at work; with `wait`, after waiting for it.
  bool Idle(bool wait) {
    if (child_ == 0) return true;
    pid_t ended;
    while ((ended = ::waitpid(child_, nullptr, wait ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (ended == 0) return false;
    child_ = 0;
    return true;
  }

  kio::File dir_;
  std::int64_t started_ = 0;
  pid_t child_ = 0;
};

// The directory "temp" that the tree is extracted into, new in the scratch
// directory and held by descriptor.
std::pair<kio::File, kio::Error> make_tree(const Scratch& scratch) {
  if (::mkdirat(scratch.dir.fd(), "temp", 0777) != 0) return {kio::File(), kio::Errno(errno)};
  return kio::OpenAt(scratch.dir, "temp", O_RDONLY | O_DIRECTORY);
}

// The last step of an unpack: the version marker beside the first extracted
// entry, which becomes the scratch's top entry.
std::pair<std::string, kio::Error> finish(toolbox& pkg, Scratch& scratch, const kio::File& tree) {
  const std::string top = first_entry(tree);
  if (top.empty()) return {"", kio::Error("empty package")};
  struct stat st {};
  const bool is_dir = ::fstatat(tree.fd(), top.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  const std::string entry = is_dir ? top + "/" : top;
  if (auto err = write_marker(pkg, tree, entry + std::string(kMarker))) return {"", err};
  keep_below(pkg.Tree, top);
  scratch.top = "temp/" + top;
  return {kio::Absolute(scratch.name).first + "/temp/" + entry, kio::Error()};
}

}  // namespace

Scratch& Scratch::operator=(Scratch&& other) noexcept {
  if (this != &other) {
    Remove();
    name = std::move(other.name);
    parent = std::move(other.parent);
    dir = std::move(other.dir);
    top = std::move(other.top);
  }
  return *this;
}

kio::Error Scratch::Make() {
  auto [fresh, err] = make_scratch();
  if (err) return err;
  *this = std::move(fresh);
  return kio::Error();
}

kio::Error Scratch::Sync() const {
  // The payload's copy goes first: it is read no more, and until the sync
  // it was never written out, so dropping it costs nothing. Synced, it
  // would be written out, and its removal would then free each of the
  // pieces that the extraction punched out of it.
  if (::unlinkat(dir.fd(), "temp.webp", 0) != 0 && errno != ENOENT) return kio::Errno(errno);
  if (::syncfs(dir.fd()) != 0) return kio::Errno(errno);
  return kio::Error();
}

kio::Error Scratch::Move(const std::string& target) const {
  if (::renameat2(dir.fd(), top.c_str(), parent.fd(), target.c_str(), RENAME_NOREPLACE) != 0) return kio::Errno(errno);
  return sync_dir(parent);
}

kio::Error Scratch::Exchange(const std::string& target) const {
  if (::renameat2(dir.fd(), top.c_str(), parent.fd(), target.c_str(), RENAME_EXCHANGE) != 0) return kio::Errno(errno);
  return sync_dir(parent);
}

kio::Error Scratch::Keep(const kio::File& into, const std::string& name) const {
  // Either call alone leaves no moment without a whole entry at `name`.
  if (::renameat2(dir.fd(), top.c_str(), into.fd(), name.c_str(), RENAME_NOREPLACE) != 0 &&
      (errno != EEXIST ||
       ::renameat2(dir.fd(), top.c_str(), into.fd(), name.c_str(), RENAME_EXCHANGE) != 0)) {
    return kio::Errno(errno);
  }
  return sync_dir(into);
}

kio::Error Scratch::Remove() {
  if (!dir) return kio::Error();
  kio::Error err = remove_scratch(parent, name, dir);
  dir.Close();
  parent.Close();
  name.clear();
  top.clear();
  return err;
}

kio::Error toolbox::Open(std::string_view path) {
  package_.Close();
  private_ = false;
  digest_.clear();
  // One descriptor for the package, from its index to the last byte copied.
  auto [package, package_err] = kio::Open(path, "r");
  if (package_err) return kio::Error("invalid package");
  return open_file(std::move(package), path);
}

kio::Error toolbox::OpenPrivate(const kio::File& dir, const std::string& name, const std::vector<PayloadDigest>& digests,
                                std::int64_t seen) {
  package_.Close();
  private_ = false;
  digest_.clear();
  struct stat dir_st {};
  if (::fstat(dir.fd(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode) || dir_st.st_uid != ::geteuid() ||
      (dir_st.st_mode & 077) != 0) {
    return kio::Error("not a private folder");
  }
  auto [package, package_err] = kio::OpenAt(dir, name, O_RDONLY);
  if (package_err) return kio::Error("invalid package");
  return OpenOurs(std::move(package), name, digests, seen);
}

kio::Error toolbox::OpenOurs(kio::File package, std::string_view path, const std::vector<PayloadDigest>& digests,
                             std::int64_t seen) {
  package_.Close();
  private_ = false;
  digest_.clear();
  const kio::Error invalid("invalid package");
  struct stat st {};
  if (kio::Ours(package.fd(), kio::Use::kTrust) || ::fstat(package.fd(), &st) != 0) return invalid;
  const std::int64_t size = st.st_size;
  if (auto err = open_file(std::move(package), path)) return err;
  private_ = true;
  // The digest counts only for the very bytes it was taken over: the whole
  // file, as long as it is now.
  if (seen == size) {
    for (const PayloadDigest& d : digests) {
      if (d.at == payload_at_ && d.size == payload_size_) digest_ = d.sha3;
    }
  }
  return kio::Error();
}

kio::Error toolbox::open_file(kio::File package, std::string_view path) {
  const kio::Error invalid("invalid package");
  auto box = ksc::Initksc();
  box.Indexing = true;
  box.Path = std::string(path);
  // The index's result is not examined: what it found is judged below. A
  // package of more chunks than an index holds is left with none, and so
  // ends as invalid.
  box.Readf(package);
  if (!kio::Bequal(box.Subtype, kio::AsBytes("KPKG"))) return invalid;
  // A cut-short download must never get as far as extraction, and no
  // document larger than any sound one is read.
  if (!holdable(box, 0) || !holdable(box, 1)) return invalid;

  kio::Bytes info = read_chunk(package, box, 0);
  const kio::Bytes signature = read_chunk(package, box, 1);
  kio::Bytes crcs = ksc::Crc32hash(info);
  kio::Bytes crc1 = ksc::Crc32hash(signature);
  crcs.insert(crcs.end(), crc1.begin(), crc1.end());
  if (!kio::Bequal(crcs, box.Reserved)) return invalid;

  auto info_doc = kdb::Initkdb();
  info_doc.Read(kio::AsText(info));
  auto sign_doc = kdb::Initkdb();
  if (!signature.empty()) sign_doc.Read(kio::AsText(signature));

  Name = info_doc.Get("name").first.Str;
  Version = info_doc.Get("version").first.Float;
  Text = info_doc.Get("text").first.Str;
  Release = info_doc.Get("release").first.Str;
  Date = today();

  std::vector<std::int64_t> os_list;
  for (std::size_t i = 0;; ++i) {
    auto [data, locator] = info_doc.Get("pkg" + std::to_string(i));
    if (locator.empty()) break;
    os_list.push_back(data.Int);
  }
  // A payload for every system wins over one made for this system.
  auto chosen = std::find(os_list.begin(), os_list.end(), 0);
  if (chosen == os_list.end()) chosen = std::find(os_list.begin(), os_list.end(), Osnum);
  if (chosen == os_list.end()) return kio::Error("OSnotsupportPKG");
  const std::size_t d = static_cast<std::size_t>(chosen - os_list.begin());
  if (!box.Whole(d + 2)) return invalid;

  payload_at_ = box.Chunkpos[d + 2] + 8;
  payload_size_ = box.Chunksize[d + 2];
  signed_ = !signature.empty();
  signature_ = signed_ ? sign_doc.Get("pkg" + std::to_string(d)).first.Bytes : kio::Bytes();
  public_ = signed_ ? sign_doc.Get("public").first.Str : std::string();
  info_ = std::move(info);
  package_ = std::move(package);
  Public.clear();
  return kio::Error();
}

std::pair<std::string, kio::Error> toolbox::Extract(Scratch& scratch, const Watch& watch) {
  if (!scratch.dir) {
    if (auto err = scratch.Make()) return {"", err};
  }
  return extract_into(scratch, watch);
}

std::pair<std::string, kio::Error> toolbox::Unpack(std::string_view path, Scratch& scratch, const Watch& watch) {
  if (auto err = scratch.Make()) return {"", err};
  if (auto err = Open(path)) return {"", err};
  return extract_into(scratch, watch);
}

std::pair<std::string, kio::Error> toolbox::extract_into(Scratch& scratch, const Watch& watch) {
  const kio::Error invalid("invalid package");
  // Only an Open that succeeded leaves a package to extract, and only once.
  if (!package_) return {"", invalid};
  kio::File package = std::move(package_);
  Tree.clear();
  const kzip::Tell made = [this](const kzip::Made& m) { Tree.push_back(m); };
  // The one place where the watch is told how a step goes, and heard.
  const kio::Error stop("unpack stopped", kio::Error::Kind::kStopped);
  bool stopped = false;
  const std::int64_t payload_at = payload_at_, payload_size = payload_size_;
  const auto tell = [&](std::string_view step, std::int64_t done, std::int64_t total) {
    stopped = stopped || (watch && !watch(Progress{step, done, total, payload_size}));
    return !stopped;
  };

  // An unsigned payload has nothing verified: it is extracted where it lies,
  // through the package's one descriptor, and copying it first would only
  // write it twice. The watch is first told as the extraction begins, with
  // nothing made yet but the empty directory it goes into. Nothing else of
  // ours waits to be written, so the tree is written out as it is made.
  // The payload extracted where it lies in the package, written out as it
  // is made, each entry recorded as it is written.
  // A payload that nobody else can change and that was read whole for its
  // signature was hashed for the record in the same pass.
  kzip::Prehash hashed;
  const auto extract_in_place = [&]() -> std::pair<std::string, kio::Error> {
    auto [tree, tree_err] = make_tree(scratch);
    if (tree_err) return {"", tree_err};
    WriteBehind behind(scratch.dir);
    if (auto err = kzip::Unzip(package, payload_at, payload_size, tree, true, [&](std::int64_t done, std::int64_t total) {
          behind.Moved(done);
          return tell("extract", done, total);
        }, made, &hashed)) {
      return {"", stopped ? stop : err};
    }
    return finish(*this, scratch, tree);
  };
  if (!signed_) return extract_in_place();

  // A package that nobody else can change holds the payload verified, as
  // it lies: the signature is checked (over the digest taken as the file
  // was written, or else over the payload read where it lies) before
  // anything is made, and the tree extracted from the same bytes.
  if (private_) {
    hashed.Alone();
    kio::Bytes digest = digest_;
    if (digest.empty()) {
      hashed.Index(package, payload_at, payload_size);
      digest = signed_digest(info_, package, payload_at, payload_size,
                             [&](std::int64_t done) { return tell("verify", done, payload_size); }, &hashed);
      if (stopped) return {"", stop};
    }
    Public = public_;
    if (!ksign::Verify(Public, signature_, digest).first) return {"", kio::Error("invalid sign")};
    return extract_in_place();
  }

  // A signed payload goes to a file of our own, new: nothing planted in its
  // place is followed, and from here on it is read through this descriptor
  // only, so the bytes verified are the bytes extracted.
  // The copy keeps the disk reserve, as the tree after it does.
  if (auto err = kio::Reserve(scratch.dir.fd(), payload_size)) return {"", err};
  auto [payload, payload_err] = kio::OpenAt(scratch.dir, "temp.webp", O_RDWR | O_CREAT | O_EXCL, 0600);
  if (payload_err) return {"", payload_err};
  {
    std::unique_ptr<std::uint8_t[]> buffer;
    const std::int64_t size = payload_size;
    if (!tell("copy", 0, size)) return {"", stop};
    auto [copied, copy_err] = kio::CopyRange(package, payload_at, payload, size, kBlock, buffer,
                                             [&](std::int64_t done) { return tell("copy", done, size); });
    if (stopped) return {"", stop};
    if (copy_err) return {"", copy_err};
    if (copied < size) return {"", invalid};  // the package shrank meanwhile
  }
  package.Close();

  {
    hashed.Index(payload, 0, payload_size);
    hashed.Alone();
    kio::Bytes digest =
        signed_digest(info_, payload, 0, payload_size,
                      [&](std::int64_t done) { return tell("verify", done, payload_size); }, &hashed);
    if (stopped) return {"", stop};
    Public = public_;
    if (!ksign::Verify(Public, signature_, digest).first) return {"", kio::Error("invalid sign")};
  }

  auto [tree, tree_err] = make_tree(scratch);
  if (tree_err) return {"", tree_err};
  // The payload copy is not read again once extracted: its pages go back as
  // the extraction goes on.
  // The copy's pages go unwritten till its removal, so no sync may run
  // before then: the tree is written out at the sync before the rename only.
  if (auto err = kzip::Unzip(
          payload, tree, true, [&](std::int64_t done, std::int64_t total) { return tell("extract", done, total); },
          true, made, &hashed)) {
    return {"", stopped ? stop : err};
  }
  return finish(*this, scratch, tree);
}

}  // namespace kpkg
