// ksign: checks the RSA-PSS signatures that signed packages carry, and the
// hashes around them: an incremental SHA3-512 for payloads too large to hold
// in memory, and a SHA-256 identity of a public key.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kio/kio.h"

namespace ksign {

// Checks `signature` over `data` with the RSA public key in the first PEM
// block of `public_key` (any label; text around the block is ignored). The
// scheme is RSASSA-PSS with SHA3-512 as message hash and MGF1 hash and the
// salt length read from the signature; `data` is hashed here with SHA3-512.
// A signature that does not match (also one of the wrong length) is false
// without an error; a key text that holds no usable RSA key is false with one,
// and so is a weak key: a modulus under 2048 bits, or a public exponent that
// is even, below 65537 or of 2^256 or more.
std::pair<bool, kio::Error> Verify(std::string_view public_key, kio::ByteView signature,
                                   kio::ByteView data);

// SHA-256 of the DER SubjectPublicKeyInfo of the key in the first PEM block of
// `public_key`: a strong identity of the key, unlike a checksum of its text,
// which anyone can match with a different key.
std::pair<kio::Bytes, kio::Error> KeySha256(std::string_view public_key);

struct HashState;  // an OpenSSL digest under way

// SHA3-512 fed block by block, so that data of any size is hashed in bounded
// memory.
class Sha3 {
 public:
  static constexpr std::size_t kSize = 64;

  Sha3();
  ~Sha3();
  Sha3(const Sha3&) = delete;
  Sha3& operator=(const Sha3&) = delete;

  void Update(kio::ByteView data);
  // The 64-byte digest of everything fed so far; the hasher then starts over.
  kio::Bytes Finish();
  // Takes the state of `other`, as if fed the same bytes.
  void Assign(const Sha3& other);

 private:
  std::unique_ptr<HashState> state_;
};

// SHA-256 fed block by block: the hash by which a catalogue names a package
// file, taken as the file is written.
class Sha256 {
 public:
  static constexpr std::size_t kSize = 32;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(kio::ByteView data);
  // The 32-byte digest of everything fed so far; the hasher then starts over.
  kio::Bytes Finish();
  // Takes the state of `other`, as if fed the same bytes: a mark to go back
  // to when the bytes after it are dropped.
  void Assign(const Sha256& other);

 private:
  std::unique_ptr<HashState> state_;
};

// What a catalogue page's signature covers: SHA3-512 of a domain tag, then
// each field as an 8-byte big-endian length and its bytes: the catalogue's
// identity, the serial and the expiry time (decimal text), then the text of
// each paragraph in turn, exactly as the page reader gives it. The digest is
// what is signed, as a package's SHA3-512 message is. The tag keeps a
// catalogue signature from standing for anything else signed with the same
// key; the identity keeps a page of one catalogue from standing for another
// that the same key signs; the lengths keep one split of the texts from
// reading as another.
kio::Bytes CatalogueDigest(std::string_view id, std::int64_t serial, std::int64_t expires,
                           std::initializer_list<std::string_view> paragraphs);

// Whether `id` may name a catalogue: 1 to 128 of the characters A-Z, a-z,
// 0-9 and "._:/@+-". An identity is shown in lines and stored in the trust
// file; keeping it to these leaves nothing to escape and nothing that looks
// like another field.
bool CatalogueId(std::string_view id);

// What a rotation statement's signature, made with the old catalogue key,
// covers: SHA3-512 of its own domain tag and the new key's sha256 (32 bytes).
kio::Bytes RotationDigest(kio::ByteView new_key_sha256);

}  // namespace ksign
