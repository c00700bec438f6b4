// kpack keyid KEY.pem: the key sha256 that `dev unpack` prints for packages
// signed with the key, the value a trust file lists. The key may be the
// private key or its public half.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstdio>
#include <filesystem>

#include "kpack/command.h"
#include "kpack/fixture.h"
#include "kpack/keys.h"
#include "ksign/ksign.h"
#include "ksign/openssl_ptr.h"

namespace {

std::pair<std::string, kio::Error> key_id(const std::string& path) {
  if (!std::filesystem::is_regular_file(path)) return {"", kio::Error("no such file : " + path)};
  std::string pem = kpack::ReadText(path);
  // A private key stands for its public half, which is what packages carry.
  // One under a passphrase is not asked for: its public half names it as well.
  ksign::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT_MAX))));
  auto no_passphrase = [](char*, int, int, void*) { return 0; };
  ksign::KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  ERR_clear_error();
  if (key) {
    auto [public_pem, err] = kpack::PublicPem(key.get());
    if (err) return {"", err};
    pem = std::move(public_pem);
  }
  auto [digest, err] = ksign::KeySha256(pem);
  if (err) return {"", kio::Error("no key in " + path + " : " + err.message())};
  return {kio::Bprint(digest), kio::Error()};
}

int RunKeyid(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fputs("usage: kpack keyid KEY.pem\n", stderr);
    return 2;
  }
  auto [id, err] = key_id(args[0]);
  if (err) {
    std::fprintf(stderr, "kpack keyid: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("%s\n", id.c_str());
  return 0;
}

[[maybe_unused]] const bool kKeyid = kpack::Register(
    {"keyid", "KEY.pem  the key sha256 that `dev unpack` prints for this private or public key", RunKeyid});

}  // namespace
