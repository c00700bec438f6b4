#include "ksign/ksign.h"
#include "ksign/openssl_ptr.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <string>

namespace ksign {

namespace {


void free_openssl(void* p) { OPENSSL_free(p); }
using OsslBytes = std::unique_ptr<unsigned char, Deleter<void, free_openssl>>;

// The text of the oldest error that OpenSSL queued on this thread, and the
// queue emptied, so that no error outlives the call that caused it.
std::string take_openssl_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string text(fallback);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

MdPtr fetch_md(const char* name) { return MdPtr(EVP_MD_fetch(nullptr, name, nullptr)); }

// The body of the first complete PEM block of the text: a line "-----BEGIN
// LABEL-----", lines of base64, and the line "-----END LABEL-----" as the next
// line that starts with dashes. A block that is not complete, or whose body
// does not decode, is passed over in favour of the next.
std::pair<kio::Bytes, kio::Error> first_pem_block(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    std::size_t line_end = text.find('\n', at);
    if (line_end == std::string_view::npos) break;
    std::string_view begin_line = text.substr(at, line_end - at);
    if (begin_line.ends_with('\r')) begin_line.remove_suffix(1);
    if (!begin_line.ends_with(kDashes) || begin_line.size() < kBegin.size() + kDashes.size()) continue;
    std::string_view label = begin_line.substr(kBegin.size(), begin_line.size() - kBegin.size() - kDashes.size());
    std::size_t end_at = text.find("\n-----", line_end);
    if (end_at == std::string_view::npos) break;
    std::string end_line = "-----END " + std::string(label) + "-----";
    if (text.substr(end_at + 1, end_line.size()) != end_line) continue;
    std::string_view block = text.substr(at, end_at + 1 + end_line.size() - at);
    BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(std::min<std::size_t>(block.size(), INT_MAX))));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    int ok = bio ? PEM_read_bio(bio.get(), &name, &header, &data, &len) : 0;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OsslBytes body(data);
    if (ok == 1) {
      ERR_clear_error();
      return {kio::Bytes(data, data + len), kio::Error()};
    }
  }
  ERR_clear_error();
  return {{}, kio::Error("no PEM block in the key text")};
}

// The public key of the first PEM block, parsed as a DER SubjectPublicKeyInfo.
std::pair<KeyPtr, kio::Error> load_key(std::string_view text) {
  auto [der, err] = first_pem_block(text);
  if (err) return {nullptr, err};
  const unsigned char* p = der.data();
  KeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return {nullptr, kio::Error(take_openssl_error("invalid public key"))};
  if (p != der.data() + der.size()) return {nullptr, kio::Error("trailing data after public key")};
  return {std::move(key), kio::Error()};
}

// Why the RSA key cannot stand behind a signature, or no error when it can.
// A modulus under 2048 bits can be factored, and with an exponent that is
// even, below 65537 or of 2^256 or more the key is none that sound tools
// make; with e = 1 every message is its own signature, so anyone can sign.
kio::Error weak_rsa_key(const EVP_PKEY* key) {
  if (EVP_PKEY_get_bits(key) < 2048) return kio::Error("RSA key shorter than 2048 bits");
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    return kio::Error(take_openssl_error("RSA key without a public exponent"));
  }
  const BnPtr exponent(e);
  const bool below = BN_num_bits(e) <= 64 && BN_get_word(e) < 65537;
  if (!BN_is_odd(e) || below || BN_num_bits(e) > 256) return kio::Error("RSA public exponent not allowed");
  return kio::Error();
}

}  // namespace

struct HashState {
  const char* name;
  MdCtxPtr ctx{EVP_MD_CTX_new()};
  MdPtr md = fetch_md(name);
  explicit HashState(const char* algorithm) : name(algorithm) { start(); }
  void start() {
    if (!ctx || !md || EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1)
      throw kio::Fault(std::string(name) + " is not available");
  }
  void update(kio::ByteView data) { EVP_DigestUpdate(ctx.get(), data.data(), data.size()); }
  kio::Bytes finish(std::size_t size) {
    kio::Bytes digest(size);
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    digest.resize(len);
    start();
    return digest;
  }
};

Sha3::Sha3() : state_(std::make_unique<HashState>("SHA3-512")) {}
Sha3::~Sha3() = default;
void Sha3::Update(kio::ByteView data) { state_->update(data); }
kio::Bytes Sha3::Finish() { return state_->finish(kSize); }
void Sha3::Assign(const Sha3& other) {
  if (EVP_MD_CTX_copy_ex(state_->ctx.get(), other.state_->ctx.get()) != 1)
    throw kio::Fault("SHA3-512 state cannot be copied");
}

Sha256::Sha256() : state_(std::make_unique<HashState>("SHA256")) {}
Sha256::~Sha256() = default;
void Sha256::Update(kio::ByteView data) { state_->update(data); }
kio::Bytes Sha256::Finish() { return state_->finish(kSize); }
void Sha256::Assign(const Sha256& other) {
  if (EVP_MD_CTX_copy_ex(state_->ctx.get(), other.state_->ctx.get()) != 1)
    throw kio::Fault("SHA256 state cannot be copied");
}

std::pair<bool, kio::Error> Verify(std::string_view public_key, kio::ByteView signature,
                                   kio::ByteView data) {
  auto [key, err] = load_key(public_key);
  if (err) return {false, err};
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return {false, kio::Error("not an RSA public key")};
  if (auto weak = weak_rsa_key(key.get())) return {false, weak};

  Sha3 hasher;
  hasher.Update(data);
  kio::Bytes digest = hasher.Finish();

  // OpenSSL takes a signature shorter than the modulus when its number is the
  // same; a signature is the modulus length exactly, or it is no signature.
  if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.get()))) return {false, kio::Error()};

  MdPtr md = fetch_md("SHA3-512");
  KeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  bool ok = md && ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO) == 1 &&
            EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  ERR_clear_error();
  return {ok, kio::Error()};
}

std::pair<kio::Bytes, kio::Error> KeySha256(std::string_view public_key) {
  auto [key, err] = load_key(public_key);
  if (err) return {{}, err};
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key.get(), &der);
  OsslBytes owned(der);
  if (len <= 0) return {{}, kio::Error(take_openssl_error("cannot encode public key"))};
  kio::Bytes digest(32);
  unsigned int out = 0;
  MdPtr md = fetch_md("SHA256");
  if (!md || EVP_Digest(der, static_cast<std::size_t>(len), digest.data(), &out, md.get(), nullptr) != 1)
    return {{}, kio::Error(take_openssl_error("SHA-256 is not available"))};
  return {digest, kio::Error()};
}

}  // namespace ksign
