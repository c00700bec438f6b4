#include "kpkg/digest.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ksc/ksc.h"
#include "ksign/ksign.h"

namespace kpkg {

namespace {

constexpr std::int64_t kBlock = 512;     // the cover is whole blocks; the magic starts one
constexpr std::size_t kHeader = 16;      // magic, subtype, reserved
constexpr std::size_t kSizeField = 8;
// More payloads than any package has for its systems: past them, no digest
// is kept, and the extraction hashes as it always did.
constexpr std::size_t kMostPayloads = 64;

}  // namespace

Digester::Digester() : info_(std::make_unique<ksign::Sha3>()), payload_(std::make_unique<ksign::Sha3>()) {}
Digester::~Digester() = default;

void Digester::Assign(const Digester& other) {
  part_ = other.part_;
  seen_ = other.seen_;
  std::memcpy(field_, other.field_, sizeof field_);
  field_len_ = other.field_len_;
  chunk_ = other.chunk_;
  at_ = other.at_;
  left_ = other.left_;
  info_->Assign(*other.info_);
  payload_->Assign(*other.payload_);
  digests_ = other.digests_;
}

void Digester::Update(kio::ByteView bytes) {
  while (!bytes.empty() && part_ != Part::kEnd) Take(bytes);
  seen_ += static_cast<std::int64_t>(bytes.size());
}

// Takes what the current part needs of `bytes`, and moves on.
void Digester::Take(kio::ByteView& bytes) {
  const auto consume = [&](std::size_t n) {
    bytes = bytes.subspan(n);
    seen_ += static_cast<std::int64_t>(n);
  };
  const auto collect = [&](std::size_t want) {
    const std::size_t n = std::min(want - field_len_, bytes.size());
    std::memcpy(field_ + field_len_, bytes.data(), n);
    field_len_ += n;
    consume(n);
    return field_len_ == want;
  };
  switch (part_) {
    case Part::kCover: {
      // The magic is looked for at the start of each block only.
      const std::int64_t in_block = seen_ % kBlock;
      if (in_block >= 4) {
        consume(static_cast<std::size_t>(std::min<std::int64_t>(kBlock - in_block, std::ssize(bytes))));
        return;
      }
      if (!collect(4)) return;
      if (std::memcmp(field_, "KSC5", 4) == 0) {
        part_ = Part::kHeader;
      } else {
        field_len_ = 0;
        if (seen_ - 4 + kBlock > ksc::kMaxCover) part_ = Part::kEnd;
      }
      return;
    }
    case Part::kHeader:
      if (!collect(kHeader)) return;
      part_ = std::memcmp(field_ + 4, "KPKG", 4) == 0 ? Part::kSize : Part::kEnd;
      field_len_ = 0;
      return;
    case Part::kSize: {
      if (!collect(kSizeField)) return;
      field_len_ = 0;
      const std::uint64_t declared = ksc::Decode({field_, kSizeField});
      if (declared > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
          (++chunk_ >= 2 && digests_.size() >= kMostPayloads)) {
        part_ = Part::kEnd;  // the end marker, or more than is worth a digest
        return;
      }
      at_ = seen_;
      left_ = static_cast<std::int64_t>(declared);
      if (chunk_ >= 2) payload_->Assign(*info_);
      part_ = Part::kData;
      break;  // an empty chunk ends here
    }
    case Part::kData: {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left_, std::ssize(bytes)));
      if (chunk_ == 0) info_->Update(bytes.first(n));
      if (chunk_ >= 2) payload_->Update(bytes.first(n));
      left_ -= static_cast<std::int64_t>(n);
      consume(n);
      break;
    }
    case Part::kEnd:
      return;
  }
  if (part_ == Part::kData && left_ == 0) {
    if (chunk_ >= 2) digests_.push_back({at_, seen_ - at_, payload_->Finish()});
    part_ = Part::kSize;
  }
}

}  // namespace kpkg
