/*
 * Turns PEM files into key names and usable RSA keys, and signs messages with them through
 * OpenSSL. Errors come back as the second half of a pair, and OpenSSL's own are worded by
 * OpensslError, which relies on its error queue holding nothing stale. LoadPrivateKey supplies the
 * key that Sign takes, while KeyId goes through PublicPem so that both halves of a pair hash
 * alike.
 */
#include "kpack/keys.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "kpack/fixture.h"

#include "ksign/ksign.h"
#include "ksign/openssl_ptr.h"

namespace kpack {

kio::Error OpensslError(std::string_view what) {
  char text[256] = "";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return kio::Error(std::string(what) + (text[0] ? std::string(" : ") + text : ""));
}

std::pair<std::string, kio::Error> PublicPem(EVP_PKEY* key) {
  ksign::BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PUBKEY(bio.get(), key) != 1) return {"", OpensslError("cannot write the public key")};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the bio, so they are copied out before it is freed.
  return {std::string(data, static_cast<std::size_t>(len)), kio::Error()};
}

std::pair<std::string, kio::Error> KeyId(const std::string& path) {
  if (!std::filesystem::is_regular_file(path)) return {"", kio::Error("no such file : " + path)};
  std::string pem = ReadText(path);
  // A private key stands for its public half, which is what packages carry.
  // One under a passphrase is not asked for: its public half names it as well.
  ksign::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT_MAX))));
  // Answers with an empty passphrase; with a null callback OpenSSL would prompt at the terminal.
  auto no_passphrase = [](char*, int, int, void*) { return 0; };
  ksign::KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  // Failing to read a private key is normal for a public one, and its queued error would otherwise
  // surface in a later message.
  ERR_clear_error();
  if (key) {
    auto [public_pem, err] = PublicPem(key.get());
    if (err) return {"", err};
    pem = std::move(public_pem);
  }
  // Without a private key, pem is still the file's own text.
  auto [digest, err] = ksign::KeySha256(pem);
  if (err) return {"", kio::Error("no key in " + path + " : " + err.message())};
  return {kio::Bprint(digest), kio::Error()};
}

std::pair<ksign::KeyPtr, kio::Error> LoadPrivateKey(const std::string& path) {
  if (!std::filesystem::is_regular_file(path)) return {nullptr, kio::Error("no such file : " + path)};
  std::string pem = ReadText(path);
  ksign::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ksign::KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return {nullptr, OpensslError("no private key in " + path)};
  // Sign sets RSA padding, so other key types stop here.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return {nullptr, kio::Error("not an RSA key : " + path)};
  return {std::move(key), kio::Error()};
}

std::pair<kio::Bytes, kio::Error> Sign(EVP_PKEY* key, kio::ByteView message, int salt) {
  ksign::MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  std::size_t len = 0;
  kio::Bytes signature;
  // The first EVP_DigestSign, given no buffer, only reports the largest signature size.
  bool ok = ctx && EVP_DigestSignInit_ex(ctx.get(), &pctx, "SHA3-512", nullptr, nullptr, key, nullptr) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA3-512", nullptr) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) == 1;
  if (ok) {
    signature.resize(len);
    ok = EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) == 1;
    // Trims to the length actually written.
    signature.resize(len);
  }
  // PSS needs salt + 64 hash bytes + 2 to fit the modulus: 2048 bits (256 bytes) allow a salt up
  // to 190, 1024 bits only 62.
  if (!ok) return {{}, OpensslError("cannot sign (is the salt too long for the key?)")};
  return {signature, kio::Error()};
}

}  // namespace kpack
