// The unpack and upgrade commands: a package file unpacked into a folder
// named after it, as a new folder or in place of an installed version.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "dev/dev.h"
#include "dev/installed.h"
#include "dev/interrupt.h"
#include "dev/live.h"
#include "dev/trust.h"
#include "kcom/kcom.h"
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

// True, after printing the line that says so, when Ctrl-C or SIGTERM has
// stopped the command: the scratch directory goes, and nothing is unpacked.
bool stopped_by_user(kpkg::Scratch& scratch) {
  if (!Interrupted()) return false;
  MarkFailed();
  std::printf(scratch.Remove() ? "unpack interrupted : nothing unpacked; the next unpack clears the scratch directory\n"
                               : "unpack interrupted : nothing unpacked, scratch directory removed\n");
  return true;
}

// Unpacks the package at `path` into `scratch`, with the live line and with
// Ctrl-C and SIGTERM noted. `proceed`, when given, is asked once, as soon as
// the package's info has been read and before anything is copied; false from
// it ends the unpack there, with the error "unpack stopped".
kio::Error unpack(kpkg::toolbox& pkg, const std::string& path, kpkg::Scratch& scratch,
                  const std::function<bool()>& proceed) {
  LiveLine live;
  std::string_view step;  // the step on the line
  auto start = std::chrono::steady_clock::now();
  bool asked = !proceed;
  kio::Error err;
  {
    Interruptible interruptible;
    err = pkg.Unpack(path, scratch, [&](const kpkg::Progress& p) {
              if (!std::exchange(asked, true) && !proceed()) return false;
              // Only a payload this large takes long enough to be worth a line.
              if (p.payload >= kLiveUnpack) {
                if (p.step != step) start = std::chrono::steady_clock::now();
                live.Draw([&](std::size_t width) { return UnpackText(p, std::chrono::steady_clock::now() - start, width); },
                          std::exchange(step, p.step) != p.step);
              }
              return !Interrupted();
            }).second;
  }
  live.Erase();
  return err;
}

// The trust step and the sync that every tree goes through before it is
// renamed into place. False, after the line that says why, when it may not;
// `first_use` tells whether the key is to be trusted once the tree is in place.
bool ready_to_place(const std::string& name, const kpkg::toolbox& pkg, kpkg::Scratch& scratch, bool& first_use) {
  // Nothing signed by a key the user does not trust leaves the scratch directory.
  kio::Error refusal;
  std::tie(first_use, refusal) = TrustUnpack(kTrustFile, name, pkg.Public);
  if (refusal) {
    MarkFailed();
    std::printf("%s\n", refusal.message().c_str());
    return false;
  }
  // What is reported done is on disk: the tree reaches it before its name does.
  kio::Error err;
  {
    Interruptible interruptible;
    err = scratch.Sync();
  }
  if (stopped_by_user(scratch)) return false;
  if (err) {
    MarkFailed();
    std::printf("%s\n", err.message().c_str());
    return false;
  }
  return true;
}

// The result lines of an unpack: the name and fingerprint, the key, and a
// key that became trusted. A key is trusted on first use only for a tree
// that is `placed`: a package that never landed under its name vouches for
// nothing.
void print_result(const std::string& name, const kpkg::toolbox& pkg, bool first_use, bool placed) {
  const std::string shown = kio::Visible(name);
  std::printf("%s : phash=%s\n", shown.c_str(), kio::Bprint(ksc::Crc32hash(kio::AsBytes(pkg.Public))).c_str());
  if (!pkg.Public.empty()) {
    auto [key_hash, key_err] = ksign::KeySha256(pkg.Public);
    if (!key_err) std::printf("%s : key sha256=%s\n", shown.c_str(), kio::Bprint(key_hash).c_str());
  }
  if (!first_use || !placed) return;
  auto [added, err] = TrustFirstUse(kTrustFile, name, pkg.Public);
  if (err) {
    MarkFailed();
    std::printf("%s\n", err.message().c_str());
    kcom::Report("unpack " + name, "the key was not recorded; the tree is in place");
  } else if (added) {
    std::printf("%s : key now trusted\n", shown.c_str());
  }
}

void move_failed(const std::string& target, const kio::Error& cause) {
  MarkFailed();
  std::printf("move fail : %s\n", kio::Visible(target).c_str());
  if (cause) kcom::Report("move to " + target, cause.message());
}

// An upgrade that stops before it changes anything, with one line.
void refuse(const std::string& line, bool failed = true) {
  if (failed) MarkFailed();
  std::printf("%s\n", line.c_str());
}

}  // namespace

void func0(const std::string& path) {
  const std::string name = package_name(path);
  // A folder whose name holds a control character could not be shown or
  // named back (a rollback refuses it): the package is refused before
  // anything is made.
  if (kio::HasControl(name)) {
    MarkFailed();
    std::printf("invalid package\n");
    kcom::Report("unpack " + path, "the package name holds a control character");
    return;
  }
  kpkg::toolbox pkg;
  pkg.Osnum = OSnum;
  // Goes away with what is left in it on every way out of the command.
  kpkg::Scratch scratch;
  const kio::Error err = unpack(pkg, path, scratch, nullptr);
  if (err.is(kio::Error::Kind::kStopped) && stopped_by_user(scratch)) return;
  if (err) {
    MarkFailed();
    std::printf("%s\n", err.message().c_str());
    return;
  }
  bool first_use = false;
  if (!ready_to_place(name, pkg, scratch, first_use)) return;
  // Never replaces anything: an existing folder of that name stays as it was,
  // and the folder of previous versions takes no package.
  const std::string target = "./" + name + "/";
  bool placed = false;
  if (ReservedName(name)) {
    move_failed(target, kio::Error());
  } else if (auto move_err = scratch.Move(target)) {
    move_failed(target, move_err);
  } else {
    placed = true;
  }
  scratch.Remove();
  print_result(name, pkg, first_use, placed);
}

void Upgrade(const std::string& path, bool allow_downgrade) {
  const std::string name = package_name(path);
  const std::string target = "./" + name + "/", shown = kio::Visible(target);
  if (!ValidPackageName(name)) return refuse("cannot upgrade : invalid name");

  // What is installed decides before anything is unpacked.
  auto [here, here_err] = kio::Open(".", "r");
  if (here_err) throw kio::Fault("cannot open the program's folder : " + here_err.message());
  std::optional<Marker> installed;
  struct stat st {};
  if (::fstatat(here.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    auto [marker, marker_err] = ReadMarker(here, name);
    if (marker_err) {
      refuse("cannot upgrade : " + shown + " holds no package");
      kcom::Report(target + std::string(kpkg::kMarker), marker_err.message());
      return;
    }
    installed = std::move(marker);
  }

  kpkg::toolbox pkg;
  pkg.Osnum = OSnum;
  kpkg::Scratch scratch;
  std::string verdict;  // the line of an upgrade that the versions end
  bool verdict_fails = true;
  const auto decide = [&] {
    if (!installed) return true;
    const std::string installed_version = VersionText(installed->version), version = VersionText(pkg.Version);
    // The info name, not the file name, says which package a folder holds.
    if (pkg.Name != installed->name) {
      verdict = "cannot upgrade : " + shown + " holds " + kio::Visible(installed->name) + ", not " + kio::Visible(pkg.Name);
    } else if (pkg.Version == installed->version) {
      verdict = "already installed : " + kio::Visible(name) + " " + version;
      verdict_fails = false;
    } else if (!(pkg.Version > installed->version) && !allow_downgrade) {
      verdict = "cannot upgrade : " + kio::Visible(name) + " " + version + " is older than the installed " +
                installed_version + " (--allow-downgrade)";
    }
    return verdict.empty();
  };
  const kio::Error err = unpack(pkg, path, scratch, decide);
  if (!verdict.empty()) return refuse(verdict, verdict_fails);
  if (err.is(kio::Error::Kind::kStopped) && stopped_by_user(scratch)) return;
  if (err) return refuse(err.message());
  bool first_use = false;
  if (!ready_to_place(name, pkg, scratch, first_use)) return;

  if (!installed) {
    // No version yet: the unpack's own move, which replaces nothing.
    const kio::Error move_err = scratch.Move(target);
    if (move_err) move_failed(target, move_err);
    scratch.Remove();
    print_result(name, pkg, first_use, !move_err);
    return;
  }
  auto [previous, previous_err] = OpenPrevious(here, true);
  if (previous_err) {
    refuse("cannot upgrade : ./" + std::string(kPreviousDir) + "/ cannot hold the installed version");
    kcom::Report("./" + std::string(kPreviousDir) + "/", previous_err.message());
    return;
  }
  // One exchange puts the new version in place of the old: at no moment is
  // the folder empty, half of either or a mix. The old one is then kept as
  // the previous version, in place of any older one, again by exchange.
  bool replaced = false;
  kio::Error keep_err;
  // An exchange, unlike a move, would put a top entry that is a file in the
  // folder's place.
  struct stat top {};
  if (::fstatat(scratch.dir.fd(), scratch.top.c_str(), &top, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(top.st_mode)) {
    move_failed(target, kio::Error());
  } else if (auto exchange_err = scratch.Exchange(target)) {
    move_failed(target, exchange_err);
  } else {
    replaced = true;
    keep_err = scratch.Keep(previous, name);
  }
  scratch.Remove();
  print_result(name, pkg, first_use, replaced);
  if (!replaced) return;
  std::printf("%s : %s from %s to %s\n", kio::Visible(name).c_str(),
              pkg.Version > installed->version ? "upgraded" : "downgraded", VersionText(installed->version).c_str(),
              VersionText(pkg.Version).c_str());
  if (keep_err) {
    refuse(kio::Visible(name) + " : previous version not kept");
    kcom::Report("keep " + target, keep_err.message());
  }
}
