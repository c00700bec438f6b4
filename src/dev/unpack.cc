// The unpack command: unpacks a package file into a folder named after it.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <tuple>
#include <utility>

#include "dev/dev.h"
#include "dev/interrupt.h"
#include "dev/live.h"
#include "dev/trust.h"
#include "kio/kio.h"
#include "kpkg/kpkg.h"
#include "ksc/ksc.h"
#include "ksign/ksign.h"

namespace {

// Payloads from this size on get a live line.
constexpr std::int64_t kLiveUnpack = std::int64_t{64} << 20;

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
  LiveLine live;
  std::string_view step;  // the step on the line
  auto start = std::chrono::steady_clock::now();
  std::string top;
  kio::Error err;
  {
    Interruptible interruptible;
    std::tie(top, err) = pkg.Unpack(path, scratch, [&](const kpkg::Progress& p) {
      // Only a payload this large takes long enough to be worth a line.
      if (p.payload >= kLiveUnpack) {
        if (p.step != step) start = std::chrono::steady_clock::now();
        live.Draw([&](std::size_t width) { return UnpackText(p, std::chrono::steady_clock::now() - start, width); },
                  std::exchange(step, p.step) != p.step);
      }
      return !Interrupted();
    });
  }
  live.Erase();
  if (Interrupted() && err.message() == "unpack stopped") {
    MarkFailed();
    std::printf(scratch.Remove() ? "unpack interrupted : nothing unpacked; the next unpack clears the scratch directory\n"
                                 : "unpack interrupted : nothing unpacked, scratch directory removed\n");
    return;
  }
  const std::string name = package_name(path);
  if (err) {
    MarkFailed();
    std::printf("%s\n", err.message().c_str());
    return;
  }
  // Nothing signed by a key the user does not trust leaves the scratch directory.
  auto [newly_trusted, refusal] = TrustUnpack(kTrustFile, name, pkg.Public);
  if (refusal) {
    MarkFailed();
    std::printf("%s\n", refusal.message().c_str());
    return;
  }
  // Never replaces anything: an existing folder of that name stays as it was.
  const std::string target = "./" + name + "/";
  if (scratch.Move(target)) {
    MarkFailed();
    std::printf("move fail : %s\n", kio::Visible(target).c_str());
  }
  scratch.Remove();
  const std::string shown = kio::Visible(name);
  std::printf("%s : phash=%s\n", shown.c_str(), kio::Bprint(ksc::Crc32hash(kio::AsBytes(pkg.Public))).c_str());
  if (!pkg.Public.empty()) {
    auto [key_hash, key_err] = ksign::KeySha256(pkg.Public);
    if (!key_err) std::printf("%s : key sha256=%s\n", shown.c_str(), kio::Bprint(key_hash).c_str());
  }
  if (newly_trusted) std::printf("%s : key now trusted\n", shown.c_str());
}
