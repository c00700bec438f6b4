/*
 * Carries a package from extraction in a scratch directory towards its named folder, printing the
 * lines of each step. UnpackLive runs the extraction; ReadyToPlace checks the key, writes the
 * record and syncs the scratch directory; once the tree has its name, Placed moves the record and
 * notes the change, and PrintResult records a first-use key. The rename itself is left to the
 * caller. PackageName throws and UnpackLive returns its error, while the other steps that fail
 * print their own line and mark the shared Run as failed.
 */
#include "dev/place.h"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <tuple>
#include <utility>

#include "dev/installed.h"
#include "dev/interrupt.h"
#include "dev/live.h"
#include "dev/record.h"
#include "dev/trust.h"
#include "kio/kio.h"
#include "ksc/ksc.h"
#include "ksign/ksign.h"

namespace {

// Payloads from this size on get a live line.
constexpr std::int64_t kLiveUnpack = std::int64_t{64} << 20;

}  // namespace

// Both searches cover the whole path, so an underscore in a folder's name has to be ruled out:
// "a_b/app.webp" has its last one before the slash and throws. In "dir/my_app_1.webp" the slash is
// at 3 and the underscore at 10, which gives the six characters from 4, "my_app".
std::string PackageName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::size_t underscore = path.rfind('_');
  if (underscore == std::string::npos || (slash != std::string::npos && underscore < slash))
    throw kio::Fault("invalid package path : " + path);
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, underscore - start);
}

bool StoppedByUser(Run& run, kpkg::Scratch& scratch) {
  if (!Interrupted()) return false;
  run.Fail();
  // Remove returns an error, true when the directory could not be taken away, so the first text is
  // the one for a failed removal.
  std::printf(scratch.Remove() ? "unpack interrupted : nothing unpacked; the next unpack clears the scratch directory\n"
                               : "unpack interrupted : nothing unpacked, scratch directory removed\n");
  return true;
}

bool NoRoomForTree(Run& run, const std::string& name, const kpkg::Scratch& scratch, const kio::Error& err) {
  // Any other error is left unprinted: false tells the caller that it still has to report it.
  if (!err.is(kio::Error::Kind::kNoRoom)) return false;
  run.Fail();
  std::printf("%s : could not be written (%s)\n", kio::Visible(name).c_str(), err.message().c_str());
  kio::Cause("unpack " + name, "./" + scratch.name + "/: " + err.message());
  return true;
}

kio::Error UnpackLive(const std::function<kio::Error(const kpkg::Watch&)>& unpack) {
  LiveLine live;
  std::string_view step;  // the step on the line
  auto start = std::chrono::steady_clock::now();
  kio::Error err;
  {
    Interruptible interruptible;
    err = unpack([&](const kpkg::Progress& p) {
              // Only a payload this large takes long enough to be worth a line.
              if (p.payload >= kLiveUnpack) {
                // The clock restarts with each new step. The test has to come before the exchange
                // below, which overwrites `step`.
                if (p.step != step) start = std::chrono::steady_clock::now();
                live.Draw([&](std::size_t width) { return UnpackText(p, std::chrono::steady_clock::now() - start, width); },
                          std::exchange(step, p.step) != p.step);
              }
              // Outside the size test, so that a small package can be stopped as well.
              return !Interrupted();
            });
  }
  live.Erase();
  return err;
}

bool ReadyToPlace(Run& run, const std::string& name, const kpkg::toolbox& pkg, kpkg::Scratch& scratch,
                  bool& first_use) {
  // Nothing signed by a key the user does not trust leaves the scratch directory.
  kio::Error refusal;
  // `first_use` goes back to the caller and on to PrintResult, which records the key only when the
  // tree was placed.
  std::tie(first_use, refusal) = TrustUnpack(kTrustFile, name, pkg.Public);
  if (refusal) {
    run.Fail();
    std::printf("%s\n", refusal.message().c_str());
    return false;
  }
  // What is reported done is on disk: the tree reaches it before its name
  // does, and its record with it. A record not written here is written
  // once the tree is in place.
  (void)WriteRecord(scratch.dir, pkg.Tree);
  kio::Error err;
  {
    Interruptible interruptible;
    err = scratch.Sync();
  }
  // Asked before `err` is looked at, so a sync cut short by Ctrl-C is told as an interrupt and not
  // as an error.
  if (StoppedByUser(run, scratch)) return false;
  if (err) {
    run.Fail();
    std::printf("%s\n", err.message().c_str());
    return false;
  }
  return true;
}

void PrintResult(Run& run, const std::string& name, const kpkg::toolbox& pkg, bool first_use, bool placed) {
  const std::string shown = kio::Visible(name);
  std::printf("%s : phash=%s\n", shown.c_str(), kio::Bprint(ksc::Crc32hash(kio::AsBytes(pkg.Public))).c_str());
  if (!pkg.Public.empty()) {
    auto [key_hash, key_err] = ksign::KeySha256(pkg.Public);
    if (!key_err) std::printf("%s : key sha256=%s\n", shown.c_str(), kio::Bprint(key_hash).c_str());
  }
  if (!first_use || !placed) return;
  auto [added, err] = TrustFirstUse(kTrustFile, name, pkg.Public);
  if (err) {
    run.Fail();
    std::printf("%s\n", err.message().c_str());
    kio::Cause("unpack " + name, "the key was not recorded; the tree is in place");
  } else if (added) {
    std::printf("%s : key now trusted\n", shown.c_str());
  }
}

void Placed(Run& run, const kio::File& here, const kpkg::Scratch& scratch, const std::string& name,
            const kpkg::toolbox& pkg, const Change& change) {
  // A record that cannot be placed does not keep the change out of the history: Note runs either
  // way.
  if (auto err = PlaceRecord(here, scratch.dir, name, pkg.Tree)) {
    run.Fail();
    std::printf("%s : record not kept, verify cannot check it\n", kio::Visible(name).c_str());
    kio::Cause("record of ./" + name + "/", err.message());
  }
  Note(run, here, change);
}

void MoveFailed(Run& run, const std::string& target, const kio::Error& cause) {
  run.Fail();
  std::printf("move fail : %s\n", kio::Visible(target).c_str());
  if (cause) kio::Cause("move to " + target, cause.message());
}

std::string WouldLine(std::string_view name, const double* from, double to) {
  const std::string shown = kio::Visible(name);
  // Handled first, since the lines below read `*from`.
  if (from == nullptr) return "would install : " + shown + " " + VersionText(to);
  return std::string(to > *from ? "would upgrade : " : "would downgrade : ") + shown + " from " + VersionText(*from) +
         " to " + VersionText(to);
}

