#include "kzip/kzip.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "ksc/ksc.h"
#include "ksign/ksign.h"

namespace kzip {

namespace {

// Large file contents are copied in steps of this size, through one block
// of it where the kernel cannot copy.
constexpr std::int64_t kBlock = 10485760;
// The archive is read ahead in blocks of this size; contents up to kSmall
// are written from them, larger ones copied by the kernel, which spares a
// pass through this process's memory.
constexpr std::int64_t kAhead = std::int64_t{1} << 20;
constexpr std::int64_t kSmall = kAhead / 4;
// What one file or directory takes of the disk at least, as the reserve
// counts it: a block of the common file systems.
constexpr std::int64_t kDiskBlock = 4096;

// What `size` bytes of contents take of the disk, in whole blocks.
std::int64_t Blocks(std::int64_t size) { return (size + kDiskBlock - 1) / kDiskBlock * kDiskBlock; }

// The pieces of the text between separators; n separators give n + 1 pieces.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0;;) {
    const std::size_t end = std::min(text.find(separator, i), text.size());
    pieces.push_back(text.substr(i, end - i));
    if (end == text.size()) return pieces;
    i = end + 1;
  }
}

// True when the name, joined to the output directory, stays inside it: its
// ".." parts never climb above the top, and no NUL byte cuts it short.
bool Inside(std::string_view name) {
  if (kio::HasNul(name)) return false;
  std::int64_t depth = 0;
  for (std::string_view part : Split(name, '/')) {
    if (part.empty() || part == ".") continue;
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

// The name as a path below the output directory's descriptor. Joined to the
// directory's text, a leading "/" only doubled the separator, so it goes; an
// empty name named the directory itself, and so does ".".
std::string Below(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return name.empty() ? "." : std::string(name);
}

// Makes `plain` the plain form of `name`, in the room it has, without a
// list of the parts: each ".." takes back the part before it.
void SetPlain(std::string& plain, std::string_view name) {
  plain.clear();
  for (std::size_t i = 0; i <= name.size();) {
    const std::size_t end = std::min(name.find('/', i), name.size());
    const std::string_view part = name.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      const std::size_t slash = plain.rfind('/');
      plain.resize(slash == std::string::npos ? 0 : slash);
      continue;
    }
    if (!plain.empty()) plain += '/';
    plain += part;
  }
}

// The data of chunk i, read whole; its extent has been checked against the
// file.
std::pair<kio::Bytes, kio::Error> ReadChunk(kio::File& archive, const ksc::toolbox& box, std::size_t i) {
  kio::Bytes data;
  try {
    data.resize(static_cast<std::size_t>(box.Chunksize[i]));
  } catch (const std::bad_alloc&) {
    return {{}, kio::Errno(ENOMEM)};
  }
  auto [n, err] = kio::ReadAt(archive, box.Chunkpos[i] + 8, data);
  if (err) return {{}, err};
  if (n < data.size()) return {{}, kio::Error("InvalidChunk")};  // the file shrank meanwhile
  return {std::move(data), kio::Error()};
}

// The archive read ahead in blocks of kAhead bytes: one read brings in the
// names and contents of many small files, where reading each name and
// copying each content on its own cost two calls a file. With `discard`,
// for an archive thrown away afterwards, what lies before the part being
// read is punched out as the reading moves on, so that its pages go back.
class Ahead {
 public:
  // The archive's container lies from `start` to `end` in the file.
  Ahead(kio::File& archive, std::int64_t start, std::int64_t end, bool discard)
      : archive_(archive), end_(end), discard_(discard), punched_(start) {}

  // The `size` bytes (at most kAhead) of the archive at `pos`, which lies at
  // or past every position asked for before; valid until the next call.
  std::pair<kio::ByteView, kio::Error> At(std::int64_t pos, std::int64_t size) {
    if (pos < from_ || pos + size > to_) {
      Done(pos);
      if (!block_) block_ = std::make_unique_for_overwrite<std::uint8_t[]>(kAhead);
      const std::span<std::uint8_t> buf(block_.get(), static_cast<std::size_t>(std::min(kAhead, end_ - pos)));
      auto [got, err] = kio::ReadAt(archive_, pos, buf);
      if (err) return {{}, err};
      from_ = pos;
      to_ = pos + static_cast<std::int64_t>(got);
      if (pos + size > to_) return {{}, kio::Error("InvalidChunk")};  // the file shrank meanwhile
    }
    return {kio::ByteView(block_.get() + (pos - from_), static_cast<std::size_t>(size)), kio::Error()};
  }

  // The archive before `pos` is read no more.
  void Done(std::int64_t pos) {
    // Where the file system cannot punch, the pages simply go with the archive.
    if (discard_ && pos > punched_) {
      (void)::fallocate(archive_.fd(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, punched_, pos - punched_);
      punched_ = pos;
    }
  }

  kio::File& archive() { return archive_; }

 private:
  kio::File& archive_;
  const std::int64_t end_;
  const bool discard_;
  std::unique_ptr<std::uint8_t[]> block_;
  std::int64_t from_ = 0, to_ = 0;  // the bytes in `block_`
  std::int64_t punched_;
};

// What an extraction tells of the entries it makes, when it is asked to:
// the hasher of file contents and the one who is told.
struct Telling {
  const Tell& made;
  ksign::Sha256* hasher;  // null when nobody is told
  // The permission bits of the first directory and file made. Every entry
  // is made below the one output directory with the same mode of its kind,
  // so the umask, a default ACL and a set-group-ID bit, each inherited
  // down the tree alike, give every entry of a kind the bits of the first:
  // one stat a kind, not one an entry.
  int dir_mode = -1, file_mode = -1;
  Made entry;  // reused: its path keeps its room from one entry to the next

  // The entry `name` made below `out`, a directory or a file of `size`
  // bytes whose contents the hasher has been fed, or whose digest is
  // `digest`; `file` is the file made.
  kio::Error Told(const kio::File& out, std::string_view name, const std::string& below, bool dir,
                  const kio::File* file, std::int64_t size, const std::array<std::uint8_t, 32>* digest = nullptr) {
    if (!hasher) return kio::Error();
    int& mode = dir ? dir_mode : file_mode;
    if (mode < 0) {
      struct stat st {};
      if ((file ? ::fstat(file->fd(), &st) : ::fstatat(out.fd(), below.c_str(), &st, AT_SYMLINK_NOFOLLOW)) != 0) {
        return kio::Errno(errno);
      }
      mode = static_cast<int>(st.st_mode & 07777);
    }
    SetPlain(entry.path, name);
    entry.dir = dir;
    entry.mode = static_cast<unsigned>(mode);
    entry.size = size;
    if (digest != nullptr) {
      entry.sha256 = *digest;
    } else if (!dir) {
      const kio::Bytes sum = hasher->Finish();
      std::copy_n(sum.begin(), std::min(sum.size(), entry.sha256.size()), entry.sha256.begin());
    } else {
      entry.sha256 = {};
    }
    made(entry);
    return kio::Error();
  }
};

// Writes `data` to the new file `name` below `out`.
kio::Error WriteOut(const kio::File& out, std::string_view name, const std::string& below, kio::ByteView data,
                    Telling& telling) {
  auto [file, err] = kio::OpenAt(out, below, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (err) return err;
  if (auto werr = kio::Write(file, data).second) return werr;
  if (telling.hasher) {
    telling.hasher->Update(data);
    if (auto terr = telling.Told(out, name, below, false, &file, static_cast<std::int64_t>(data.size()))) return terr;
  }
  return file.Close();
}

// Copies `size` bytes of the archive from `offset` on to the new file `name`
// below `out` by the kernel, telling `moved` how far it got and `ahead` what
// it has read. With `room`, the disk reserve is asked for each step before
// it is written, once the archive's bytes before it have gone (an archive
// punched out as it is read gives its room back as the file grows).
kio::Error CopyOut(Ahead& ahead, std::int64_t offset, std::int64_t size, const kio::File& out, std::string_view name,
                   const std::string& below, std::unique_ptr<std::uint8_t[]>& block,
                   const std::function<bool(std::int64_t)>& moved, Telling& telling,
                   const std::array<std::uint8_t, 32>* digest, bool beside,
                   const std::function<kio::Error(std::int64_t)>& room) {
  std::int64_t asked = 0;  // the bytes of the file that the reserve allowed
  const auto ask = [&](std::int64_t copied) {
    const std::int64_t to = std::min(size, copied + kBlock);
    if (!room || to <= asked) return kio::Error();
    kio::Error refused = room(to - asked);
    if (!refused) asked = to;
    return refused;
  };
  if (auto refused = ask(0)) return refused;
  auto [file, err] = kio::OpenAt(out, below, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (err) return err;
  kio::Error full;  // the reserve's refusal of a step
  const auto step = [&](std::int64_t copied) {
    ahead.Done(offset + copied);
    full = ask(copied);
    return !full && (!moved || moved(copied));
  };
  if (telling.hasher && digest == nullptr && beside && size >= kBlock) {
    // Nobody else can change the archive: the bytes that a second reader
    // hashes are those that the kernel copies meanwhile.
    kio::Error hash_err;
    std::atomic<bool> quit{false};
    {
      std::jthread worker([&] {
        const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(kAhead));
        for (std::int64_t at = 0; at < size && !quit;) {
          const std::span<std::uint8_t> part(buf.get(), static_cast<std::size_t>(std::min(kAhead, size - at)));
          auto [got, rerr] = kio::ReadAt(ahead.archive(), offset + at, part);
          if (rerr || got < part.size()) {
            hash_err = rerr ? rerr : kio::Error("InvalidChunk");  // the file shrank meanwhile
            return;
          }
          telling.hasher->Update(part);
          at += static_cast<std::int64_t>(got);
        }
      });
      auto [copied, cerr] = kio::CopyRange(ahead.archive(), offset, file, size, kBlock, block, step);
      if (full || cerr || copied < size) {
        quit = true;
        return full ? full : cerr ? cerr : kio::Error("InvalidChunk");  // the file shrank meanwhile
      }
    }
    if (hash_err) return hash_err;
    if (auto terr = telling.Told(out, name, below, false, &file, size)) return terr;
    return file.Close();
  }
  // Hashed already, or not at all: the kernel copies it unseen.
  if (!telling.hasher || digest != nullptr) {
    auto [copied, cerr] = kio::CopyRange(ahead.archive(), offset, file, size, kBlock, block, step);
    if (full) return full;
    if (cerr) return cerr;
    if (copied < size) return kio::Error("InvalidChunk");  // the file shrank meanwhile
    if (auto terr = telling.Told(out, name, below, false, &file, size, digest)) return terr;
    return file.Close();
  }
  // Hashed as it goes through: read in steps that stay in the processor's
  // cache from the read through the hash to the write.
  if (!block) block = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(kBlock));
  for (std::int64_t copied = 0; copied < size;) {
    const std::span<std::uint8_t> buf(block.get(), static_cast<std::size_t>(std::min(kAhead, size - copied)));
    auto [got, rerr] = kio::ReadAt(ahead.archive(), offset + copied, buf);
    if (rerr) return rerr;
    if (got < buf.size()) return kio::Error("InvalidChunk");  // the file shrank meanwhile
    if (auto werr = kio::Write(file, buf).second) return werr;
    telling.hasher->Update(buf);
    copied += static_cast<std::int64_t>(got);
    if (!step(copied)) return full ? full : kio::Error("stopped");
  }
  if (auto terr = telling.Told(out, name, below, false, &file, size)) return terr;
  return file.Close();
}

// Removes the directory with everything under it, never following a link,
// and makes it again, empty.
kio::Error Fresh(const std::string& dir) {
  if (kio::HasNul(dir)) return kio::Errno(EINVAL);
  std::string_view bare = dir;
  while (bare.size() > 1 && bare.back() == '/') bare.remove_suffix(1);
  const std::size_t slash = bare.rfind('/');
  const std::string parent =
      slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(bare.substr(0, slash));
  auto [above, err] = kio::Open(parent, "r");
  if (err) return err;
  if (auto rerr = kio::RemoveAt(above, bare.substr(slash + 1))) return rerr;
  if (::mkdir(dir.c_str(), 0777) != 0) return kio::Errno(errno);
  return kio::Error();
}

// Extracts the archive indexed in `box` and open as `archive` below `out`.
kio::Error Extract(const ksc::toolbox& box, kio::File& archive, const kio::File& out, bool check,
                   const Progress& progress, bool discard, const Tell& made, const Prehash* hashed) {
  std::unique_ptr<ksign::Sha256> hasher = made ? std::make_unique<ksign::Sha256>() : nullptr;
  Telling telling{made, hasher.get(), -1, -1, Made()};
  const std::size_t chunks = box.Chunkpos.size();
  if (chunks == 0) return kio::Error("NoChunk");
  if (check && !kio::Bequal(box.Subtype, kio::AsBytes("kzip"))) return kio::Error("InvalidKZIP");
  if (!box.Whole(0) || box.Chunksize[0] > ksc::kMaxHeld) return kio::Error("InvalidChunk");
  auto [dirlist, lerr] = ReadChunk(archive, box, 0);
  if (lerr) return lerr;
  if (check) {
    if (!kio::Bequal(kio::ByteView(box.Reserved).first(4), ksc::Crc32hash(dirlist))) return kio::Error("InvalidCRC");
    if (chunks % 2 == 0) return kio::Error("InvalidChunk");
  }
  // Only the last chunk can run past the end; no file is written short.
  if (!box.Whole(chunks - 1)) return kio::Error("InvalidChunk");

  std::int64_t total = 0, done = 0;
  for (std::size_t k = 0; k < (chunks - 1) / 2; ++k) total += box.Chunksize[2 * k + 2];
  // The tree keeps the disk reserve, each file and directory counted as
  // whole blocks. What it takes is known before anything is made, and asked
  // for at once: but an archive that is punched out as it is read (discard)
  // gives its room back as the tree grows, so that then only each entry's
  // own is asked for, before it is made, as it is in any case.
  if (!discard) {
    std::int64_t takes = (static_cast<std::int64_t>(std::count(dirlist.begin(), dirlist.end(), '\n')) + 1) * kDiskBlock;
    for (std::size_t k = 0; k < (chunks - 1) / 2; ++k) takes += Blocks(box.Chunksize[2 * k + 2]);
    if (auto err = kio::Reserve(out.fd(), takes)) return err;
  }
  kio::RoomBudget room;
  const auto fits = [&](std::int64_t size) {
    return room.Take(out.fd(), Blocks(size)) ? kio::Error() : kio::NoRoom(Blocks(size), room.Seen());
  };
  const kio::Error stopped("stopped");
  const auto go_on = [&](std::int64_t moved) { return !progress || progress(done + moved, total); };
  if (!go_on(0)) return stopped;

  // Each directory is made as one level, so parents come first in the list.
  // The list is walked in place: split whole, a list of line feeds would
  // cost many times its size.
  const std::string_view list(reinterpret_cast<const char*>(dirlist.data()), dirlist.size());
  for (std::size_t i = 0; !list.empty() && i <= list.size();) {
    const std::size_t end = std::min(list.find('\n', i), list.size());
    const std::string_view name = list.substr(i, end - i);
    i = end + 1;
    if (name.size() > PATH_MAX) return kio::Errno(ENAMETOOLONG);
    if (!Inside(name)) return kio::Error("InvalidName");
    const std::string below = Below(name);
    if (auto err = fits(kDiskBlock)) return err;
    if (::mkdirat(out.fd(), below.c_str(), 0777) != 0) return kio::Errno(errno);
    if (auto terr = telling.Told(out, name, below, true, nullptr, 0)) return terr;
    if (!go_on(0)) return stopped;
  }

  Ahead ahead(archive, box.Start, box.Start + box.Coversize + box.Bodysize, discard);
  std::unique_ptr<std::uint8_t[]> block;
  for (std::size_t k = 0; k < (chunks - 1) / 2; ++k) {
    // A name longer than any path cannot be made; refuse it unread.
    if (box.Chunksize[2 * k + 1] > PATH_MAX) return kio::Errno(ENAMETOOLONG);
    auto [name, nerr] = ahead.At(box.Chunkpos[2 * k + 1] + 8, box.Chunksize[2 * k + 1]);
    if (nerr) return nerr;
    if (!Inside(kio::AsText(name))) return kio::Error("InvalidName");
    // Taken out of the block, which the contents may move on.
    const std::string text = kio::AsText(name), below = Below(text);
    const std::int64_t offset = box.Chunkpos[2 * k + 2] + 8, size = box.Chunksize[2 * k + 2];
    // Of an archive punched out as it is read, a large file is asked for a
    // step at a time, as the steps of the archive before it go.
    const bool stepwise = discard && size > kSmall;
    if (!stepwise) {
      if (auto err = fits(size)) return err;
    }
    if (size <= kSmall) {
      auto [data, derr] = ahead.At(offset, size);
      if (derr) return derr;
      if (auto werr = WriteOut(out, text, below, data, telling)) return werr;
    } else if (auto cerr = CopyOut(ahead, offset, size, out, text, below, block, go_on, telling,
                                   hashed != nullptr ? hashed->Find(offset, size) : nullptr,
                                   hashed != nullptr && hashed->alone() && !discard,
                                   stepwise ? std::function<kio::Error(std::int64_t)>(fits) : nullptr)) {
      return cerr;
    }
    done += size;
    if (!go_on(0)) return stopped;
  }
  // The index and the last block are read no more either.
  ahead.Done(box.Start + box.Coversize + box.Bodysize);
  return kio::Error();
}

}  // namespace

kio::Error Unzip(std::string_view path, std::string_view outdir, bool check) {
  std::string dir(outdir.empty() ? "./temp570/" : outdir);
  std::replace(dir.begin(), dir.end(), '\\', '/');
  if (dir.back() != '/') dir += '/';
  if (auto err = Fresh(dir)) return err;
  auto [out, oerr] = kio::Open(dir, "r");
  if (oerr) return oerr;

  ksc::toolbox box = ksc::Initksc();
  box.Path = std::string(path);
  box.Indexing = true;
  if (auto err = box.Readf()) return err;
  auto [archive, err] = kio::Open(path, "r");
  if (err) return err;
  return Extract(box, archive, out, check, nullptr, false, nullptr, nullptr);
}

kio::Error Unzip(kio::File& archive, const kio::File& outdir, bool check, const Progress& progress,
                 bool discard, const Tell& made, const Prehash* hashed) {
  ksc::toolbox box = ksc::Initksc();
  box.Indexing = true;
  if (auto err = box.Readf(archive)) return err;
  return Extract(box, archive, outdir, check, progress, discard, made, hashed);
}

kio::Error Unzip(kio::File& file, std::int64_t start, std::int64_t size, const kio::File& outdir, bool check,
                 const Progress& progress, const Tell& made, const Prehash* hashed) {
  ksc::toolbox box = ksc::Initksc();
  box.Indexing = true;
  if (auto err = box.Readf(file, start, size)) return err;
  return Extract(box, file, outdir, check, progress, false, made, hashed);
}

Prehash::Prehash() = default;
Prehash::~Prehash() = default;

void Prehash::Index(kio::File& file, std::int64_t start, std::int64_t size) {
  ranges_.clear();
  next_ = 0;
  ksc::toolbox box = ksc::Initksc();
  box.Indexing = true;
  if (box.Readf(file, start, size)) return;
  // The index walks the chunks one after another: the contents come in
  // order of their offsets and never share a byte.
  for (std::size_t i = 2; i < box.Chunkpos.size(); i += 2) {
    // The contents that Extract copies rather than writes from its block.
    if (box.Chunksize[i] > kSmall && box.Whole(i)) ranges_.push_back({box.Chunkpos[i] + 8, box.Chunksize[i]});
  }
  if (!ranges_.empty() && !hasher_) hasher_ = std::make_unique<ksign::Sha256>();
}

void Prehash::Feed(std::int64_t at, kio::ByteView bytes) {
  const std::int64_t end = at + static_cast<std::int64_t>(bytes.size());
  while (next_ < ranges_.size() && ranges_[next_].at < end) {
    Range& r = ranges_[next_];
    const std::int64_t from = std::max(r.at + r.fed, at), to = std::min(r.at + r.size, end);
    if (from != r.at + r.fed || from >= to) {
      // Bytes of it went by unseen: it gets no digest.
      if (r.fed > 0) (void)hasher_->Finish();
      r.fed = -1;
      ++next_;
      continue;
    }
    hasher_->Update(bytes.subspan(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from)));
    r.fed += to - from;
    if (r.fed < r.size) break;
    const kio::Bytes sum = hasher_->Finish();
    std::copy_n(sum.begin(), std::min(sum.size(), r.sha256.size()), r.sha256.begin());
    ++next_;
  }
}

const std::array<std::uint8_t, 32>* Prehash::Find(std::int64_t at, std::int64_t size) const {
  const auto it = std::lower_bound(ranges_.begin(), ranges_.end(), at,
                                   [](const Range& r, std::int64_t a) { return r.at < a; });
  if (it == ranges_.end() || it->at != at || it->size != size || it->fed != size) return nullptr;
  return &it->sha256;
}

std::string Plain(std::string_view name) {
  std::string plain;
  SetPlain(plain, name);
  return plain;
}

}  // namespace kzip
