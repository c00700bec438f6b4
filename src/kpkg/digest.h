// The digests that a package's signatures cover, taken as the package
// file's bytes go by in order (as a download writes them), so that a
// package fetched into a private folder is verified without reading its
// payload again.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kio/kio.h"

namespace ksign {
class Sha3;
}

namespace kpkg {

// The SHA3-512 of the info document followed by one payload chunk: the
// message its signature signs. `at` and `size` are where the payload's data
// lies in the file.
struct PayloadDigest {
  std::int64_t at = 0;
  std::int64_t size = 0;
  kio::Bytes sha3;
};

// Takes a package file's bytes in order and finds, as they pass, the
// container's header and chunks: the info document (chunk 0) is hashed once,
// and each payload chunk (2 on) from a copy of that state, so that whatever
// payload Open chooses has its digest. Only the hash states are held, never
// the bytes. What is not a package of the known layout yields no digest;
// the extraction then hashes as it always did.
class Digester {
 public:
  Digester();
  ~Digester();
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;

  void Update(kio::ByteView bytes);
  // Takes the state of `other`, as if told the same bytes: a mark to go
  // back to when the bytes after it are dropped.
  void Assign(const Digester& other);

  // The payloads that went by whole, and the bytes told in all.
  const std::vector<PayloadDigest>& Digests() const { return digests_; }
  std::int64_t Seen() const { return seen_; }

 private:
  enum class Part { kCover, kHeader, kSize, kData, kEnd };
  void Take(kio::ByteView& bytes);

  Part part_ = Part::kCover;
  std::int64_t seen_ = 0;
  std::uint8_t field_[16] = {};  // the magic and header, or a size field, as they arrive
  std::size_t field_len_ = 0;
  std::int64_t chunk_ = -1;  // the chunk whose data is passing
  std::int64_t at_ = 0;      // where its data begins
  std::int64_t left_ = 0;    // of its data, still to come
  std::unique_ptr<ksign::Sha3> info_, payload_;
  std::vector<PayloadDigest> digests_;
};

}  // namespace kpkg
