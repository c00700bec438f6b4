// kzip: extraction of directory archives. An archive is a chunk container
// (ksc) of subtype "kzip" whose chunk 0 lists the tree's directories, parents
// first, separated by "\n", and whose further chunks are, in turn, the name
// and the contents of each file. The first four reserved bytes hold the CRC
// of the directory list.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kio/kio.h"

namespace ksign {
class Sha256;
}

namespace kzip {

// Rebuilds the archive's tree under `outdir` ("./temp570/" when empty;
// backslashes read as "/"), which is removed with its content and made anew
// first, so callers pass a scratch directory. With `check`, the subtype, the
// directory-list CRC and the chunk count are tested, in this order, before
// anything is made: "InvalidKZIP", "InvalidCRC", "InvalidChunk".
//
// Whatever `check` says, nothing is made from an archive whose chunks run
// past its end or whose directory list is longer than ksc::kMaxHeld
// ("InvalidChunk"), and a directory or file name that would lead outside
// `outdir` or holds a NUL byte fails with "InvalidName" before it is made; a
// name beginning with "/" stays inside. A container without chunks fails with
// "NoChunk". Errors of the platform (removing, making, opening, reading,
// writing, closing) and of the container reader come back unchanged; a file
// named twice is not made twice ("File exists"). A tree that would leave
// less than the disk reserve free (kio::Reserve, each file and directory
// counted as whole blocks) is refused before anything is made, and each
// entry is asked for again before it is made (of an archive that `discard`
// punches out, only that), with an error of kind kNoRoom. Nothing is
// rolled back. The
// archive is read ahead in 1 MiB blocks, from which small files are written
// whole; contents over 256 KiB are copied in 10 MiB steps, by the kernel
// where it can and otherwise through one 10 MiB block. The removal of
// `outdir` never follows a link, and everything below it is made through its
// descriptor.
kio::Error Unzip(std::string_view path, std::string_view outdir, bool check);

// How far an extraction has got: the bytes of file contents written, and
// their total. Told before anything is made, after each directory and file
// made and after each block of a file's contents; false stops the
// extraction there, with the error "stopped".
using Progress = std::function<bool(std::int64_t done, std::int64_t total)>;

// An entry that an extraction made, for a record of the tree: its path below
// the output directory in plain form ("a/b": no "." or ".." parts, no
// leading, doubled or final "/"), whether it is a directory, the permission
// bits it was given, and for a file its size and SHA-256, taken from the
// bytes as they were written, never read back.
struct Made {
  std::string path;
  bool dir = false;
  unsigned mode = 0;
  std::int64_t size = 0;
  std::array<std::uint8_t, 32> sha256{};
};
// Told of each entry as it is made. Only an extraction that is given one
// hashes what it writes; it then copies large contents through its own
// block, where the kernel would copy them unseen, unless they were hashed
// beforehand (Prehash).
using Tell = std::function<void(const Made&)>;

// The SHA-256 of each large file's contents in an archive (those that an
// extraction copies by the kernel), taken by a reader that goes through the
// archive whole and in order anyway, such as the check of its signature. An
// extraction given them records those files without a pass of its own over
// their contents, and copies them by the kernel again. Only for an archive
// that nobody else can change between that pass and the extraction, both
// reading through one descriptor: the digests are of the bytes the pass read.
class Prehash {
 public:
  Prehash();
  ~Prehash();
  Prehash(const Prehash&) = delete;
  Prehash& operator=(const Prehash&) = delete;

  // Finds the large contents of the archive that fills `size` bytes of `file`
  // from `start`. An archive that cannot be indexed has none: its
  // extraction, which indexes it again, says why.
  void Index(kio::File& file, std::int64_t start, std::int64_t size);
  // The file's bytes at `at`. A content's digest is taken only when its
  // bytes come in order, each once; one fed otherwise has none.
  void Feed(std::int64_t at, kio::ByteView bytes);
  // True when there is nothing to hash.
  bool Empty() const { return ranges_.empty(); }
  // Says that nobody else can change the archive and that it is read through
  // one descriptor: a large content with no digest here may then be hashed
  // by a second reader, on a thread of its own, while the kernel copies it.
  void Alone() { alone_ = true; }
  bool alone() const { return alone_; }
  // The digest of the `size` bytes of contents at `at` of the file, when they
  // were all fed; null otherwise.
  const std::array<std::uint8_t, 32>* Find(std::int64_t at, std::int64_t size) const;

 private:
  struct Range {
    std::int64_t at = 0, size = 0, fed = 0;
    std::array<std::uint8_t, 32> sha256{};
  };
  std::vector<Range> ranges_;  // in order of their offsets
  std::size_t next_ = 0;       // the first not yet hashed whole
  std::unique_ptr<ksign::Sha256> hasher_;
  bool alone_ = false;
};

// The plain form of a name that stays inside the output directory.
std::string Plain(std::string_view name);

// Unzip of an archive already open into the empty directory `outdir`, held
// by descriptor: the archive read is the one the caller holds, and every
// directory and file is made below `outdir`'s descriptor, never through a
// link, so the tree lands where the caller holds it whatever happens to the
// names around it. With `discard`, for an archive that the caller throws
// away afterwards, what has been read of the archive is punched out of it as
// the extraction goes on (a read-ahead block, a step of a large file's
// contents at a time), so that its pages go back: the copy out never holds
// both in memory.
//
// With `hashed`, the contents whose digests it holds are copied by the kernel
// and told with those digests.
kio::Error Unzip(kio::File& archive, const kio::File& outdir, bool check, const Progress& progress = nullptr,
                 bool discard = false, const Tell& made = nullptr, const Prehash* hashed = nullptr);

// Unzip of the archive that fills `size` bytes of the open `file` from
// offset `start`, such as a package's payload chunk, read where it lies:
// nothing outside that range is read as part of it, and a chunk that runs
// past its end is refused as one running past a file's end is.
kio::Error Unzip(kio::File& file, std::int64_t start, std::int64_t size, const kio::File& outdir, bool check,
                 const Progress& progress = nullptr, const Tell& made = nullptr, const Prehash* hashed = nullptr);

}  // namespace kzip
