// The unpack command: unpacks a package file into a folder named after it.
#include <cstdio>

#include "dev/dev.h"
#include "dev/trust.h"
#include "kio/kio.h"
#include "kpkg/kpkg.h"
#include "ksc/ksc.h"
#include "ksign/ksign.h"

namespace {

// The package name: the file name up to its last "_" (app_dwn.webp is app).
std::string package_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t underscore = path.rfind('_');
  if (underscore == std::string::npos || (slash != std::string::npos && underscore < slash))
    throw kio::Fault("invalid package path : " + path);
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, underscore - start);
}

}  // namespace

void func0(const std::string& path) {
  kpkg::toolbox pkg;
  pkg.Osnum = OSnum;
  // Goes away with what is left in it on every way out of the command.
  kpkg::Scratch scratch;
  auto [top, err] = pkg.Unpack(path, scratch);
  const std::string name = package_name(path);
  if (err) {
    std::printf("%s\n", err.message().c_str());
    return;
  }
  // Nothing signed by a key the user does not trust leaves the scratch directory.
  auto [newly_trusted, refusal] = TrustUnpack(kTrustFile, name, pkg.Public);
  if (refusal) {
    std::printf("%s\n", refusal.message().c_str());
    return;
  }
  // Never replaces anything: an existing folder of that name stays as it was.
  const std::string target = "./" + name + "/";
  if (scratch.Move(target)) std::printf("move fail : %s\n", kio::Visible(target).c_str());
  scratch.Remove();
  const std::string shown = kio::Visible(name);
  std::printf("%s : phash=%s\n", shown.c_str(), kio::Bprint(ksc::Crc32hash(kio::AsBytes(pkg.Public))).c_str());
  if (!pkg.Public.empty()) {
    auto [key_hash, key_err] = ksign::KeySha256(pkg.Public);
    if (!key_err) std::printf("%s : key sha256=%s\n", shown.c_str(), kio::Bprint(key_hash).c_str());
  }
  if (newly_trusted) std::printf("%s : key now trusted\n", shown.c_str());
}
