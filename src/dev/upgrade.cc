// The upgrade command: a package file unpacked in place of the installed
// version of its package, which is kept for a rollback.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include "dev/commit.h"
#include "dev/dev.h"
#include "dev/installed.h"
#include "dev/place.h"
#include "dev/record.h"
#include "dev/state.h"
#include "kio/kio.h"
#include "kpkg/kpkg.h"

void Upgrade(Run& run, const std::string& path, bool allow_downgrade) {
  Placing how;
  how.allow_downgrade = allow_downgrade;
  how.dry_run = run.dry_run;
  Place(run, path, how);
}

bool Place(Run& run, const std::string& path, const Placing& how) {
  const bool allow_downgrade = how.allow_downgrade;
  // An upgrade that stops before it changes anything, with one line.
  const auto refuse = [&run](const std::string& line, bool failed = true) {
    if (failed) run.Fail();
    std::printf("%s\n", line.c_str());
    return false;
  };
  const std::string name = PackageName(path);
  const std::string target = "./" + name + "/", shown = kio::Visible(target);
  if (!ValidPackageName(name)) return refuse("cannot upgrade : invalid name");

  // What is installed decides before anything is unpacked.
  auto [here, here_err] = kio::Open(".", "r");
  if (here_err) throw kio::Fault("cannot open the program's folder : " + here_err.message());
  auto [found, marker_err] = InstalledAt(here, name);
  // Not a structured binding: the lambda below takes it, which clang does not allow one.
  const std::optional<Marker> installed = std::move(found);
  if (marker_err) {
    refuse("cannot upgrade : " + shown + " holds no package");
    kio::Cause(target + std::string(kpkg::kMarker), marker_err.message());
    return false;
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
  const kio::Error err = UnpackLive([&](const kpkg::Watch& watch) {
    // As for any unpack, what earlier ones left goes first, whatever the
    // package turns out to be; a dry run leaves even that.
    if (!how.dry_run) {
      if (auto make_err = scratch.Make()) return make_err;
    }
    if (auto open_err = how.kept != nullptr      ? pkg.OpenOurs(std::move(*how.kept), path, *how.digests, how.seen)
                        : how.fetched != nullptr ? pkg.OpenPrivate(*how.fetched, path.substr(path.rfind('/') + 1),
                                                                   *how.digests, how.seen)
                                                 : pkg.Open(path)) {
      return open_err;
    }
    // The package's info, once read, and what is installed decide before
    // anything is made.
    if (!decide()) return kio::Error();
    if (how.dry_run) {
      verdict = WouldLine(name, installed ? &installed->version : nullptr, pkg.Version);
      verdict_fails = false;
      return kio::Error();
    }
    return pkg.Extract(scratch, watch).second;
  });
  if (!verdict.empty()) return refuse(verdict, verdict_fails);
  if (err.is(kio::Error::Kind::kStopped) && StoppedByUser(run, scratch)) return false;
  if (NoRoomForTree(run, name, scratch, err)) return false;
  if (err) return refuse(err.message());
  bool first_use = false;
  if (!ReadyToPlace(run, name, pkg, scratch, first_use)) return false;

  // From the tree's rename to the last step after it, a journal tells the
  // next run what a kill left undone.
  Commit commit;
  commit.change = {"install", name, "-", VersionText(pkg.Version), ""};
  if (installed) {
    commit.change.command = pkg.Version > installed->version ? "upgrade" : "downgrade";
    commit.change.from = VersionText(installed->version);
  }
  commit.scratch = scratch.name;
  commit.top = scratch.top;
  if (how.fetched != nullptr) commit.fetched = path.substr(path.rfind('/') + 1);
  Journal journal;
  const auto done = [&] {
    if (how.then) how.then();
    journal.End();
  };
  if (!installed) {
    // No version yet: the unpack's own move, which replaces nothing.
    (void)journal.Begin(here, commit);
    const kio::Error move_err = scratch.Move(target);
    if (move_err) MoveFailed(run, target, move_err);
    PrintResult(run, name, pkg, first_use, !move_err);
    if (!move_err) {
      Placed(run, here, scratch, name, pkg, Change{commit.change.command, name, "-", commit.change.to, "ok"});
      done();
    } else {
      journal.End();
      Note(run, here, {"install", name, "-", VersionText(pkg.Version), "move fail"});
    }
    scratch.Remove();
    return !move_err;
  }
  auto [previous, previous_err] = OpenPrevious(here, true);
  if (previous_err) {
    refuse("cannot upgrade : ./" + std::string(kPreviousDir) + "/ cannot hold the installed version");
    kio::Cause("./" + std::string(kPreviousDir) + "/", previous_err.message());
    return false;
  }
  // One exchange puts the new version in place of the old: at no moment is
  // the folder empty, half of either or a mix. The old one is then kept as
  // the previous version, in place of any older one, again by exchange.
  bool replaced = false;
  kio::Error keep_err;
  // An exchange, unlike a move, would put a top entry that is a file in the
  // folder's place.
  struct stat top {};
  const bool is_dir =
      ::fstatat(scratch.dir.fd(), scratch.top.c_str(), &top, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(top.st_mode);
  kio::Error exchange_err;
  if (is_dir) {
    (void)journal.Begin(here, commit);
    exchange_err = scratch.Exchange(target);
  }
  if (!is_dir || exchange_err) {
    journal.End();
    MoveFailed(run, target, exchange_err);
  } else {
    replaced = true;
    keep_err = scratch.Keep(previous, name);
  }
  PrintResult(run, name, pkg, first_use, replaced);
  // The line and the history say the change as its journal does.
  Change change = commit.change;
  if (!replaced) {
    scratch.Remove();
    change.result = "move fail";
    Note(run, here, change);
    return false;
  }
  std::printf("%s : %sd from %s to %s\n", kio::Visible(name).c_str(), change.command.c_str(), change.from.c_str(),
              change.to.c_str());
  if (keep_err) {
    refuse(kio::Visible(name) + " : previous version not kept");
    kio::Cause("keep " + target, keep_err.message());
  } else if (auto record_err = KeepRecord(here, name)) {
    // The previous tree is kept, but verify cannot check it once it is back.
    refuse(kio::Visible(name) + " : record of the previous version not kept");
    kio::Cause("keep the record of " + target, record_err.message());
  }
  change.result = keep_err ? "previous version not kept" : "ok";
  Placed(run, here, scratch, name, pkg, change);
  done();
  // The version replaced goes with the scratch directory, once the record
  // of the one in place has come out of it.
  scratch.Remove();
  return true;
}
