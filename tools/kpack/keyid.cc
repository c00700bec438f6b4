// kpack keyid KEY.pem: the key sha256 that `dev unpack` prints for packages
// signed with the key, the value a trust file lists. The key may be the
// private key or its public half.
#include <cstdio>

#include "kpack/command.h"
#include "kpack/keys.h"

namespace {

int RunKeyid(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fputs("usage: kpack keyid KEY.pem\n", stderr);
    return 2;
  }
  auto [id, err] = kpack::KeyId(args[0]);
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
