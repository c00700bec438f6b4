// The messages that catalogue signatures cover.
#include <string>

#include "ksign/ksign.h"

namespace ksign {

namespace {

// Writes the size ahead of the bytes: "ab" then "c" feeds 2, ab, 1, c, while "a" then "bc" feeds
// 1, a, 2, bc.
void field(Sha3& hash, std::string_view bytes) {
  unsigned char length[8];
  std::uint64_t n = bytes.size();
  // Filled from the last byte back, so a size of 300 becomes six zero bytes, then 1 and 44.
  for (int i = 7; i >= 0; --i, n >>= 8) length[i] = static_cast<unsigned char>(n & 0xff);
  hash.Update(kio::ByteView(length, sizeof length));
  hash.Update(kio::AsBytes(bytes));
}

}  // namespace

kio::Bytes CatalogueDigest(std::string_view id, std::int64_t serial, std::int64_t expires,
                           std::initializer_list<std::string_view> paragraphs) {
  Sha3 hash;
  field(hash, "dev catalogue signature 2");
  field(hash, id);
  field(hash, std::to_string(serial));
  field(hash, std::to_string(expires));
  for (std::string_view text : paragraphs) field(hash, text);
  return hash.Finish();
}

bool CatalogueId(std::string_view id) {
  constexpr std::string_view kMarks = "._:/@+-";
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    // Ranges are spelled out so that the locale plays no part and bytes above 127 are refused.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

kio::Bytes RotationDigest(kio::ByteView new_key_sha256) {
  Sha3 hash;
  field(hash, "dev catalogue key rotation 1");
  // The hash goes in as its raw bytes, not as hex.
  field(hash, kio::AsText(new_key_sha256));
  return hash.Finish();
}

}  // namespace ksign
