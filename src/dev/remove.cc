// The remove command: an installed package goes to the previous versions'
// folder, in place of any older one there, with its record, so that a
// rollback brings it back.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "dev/dev.h"
#include "dev/installed.h"
#include "dev/record.h"
#include "dev/state.h"
#include "kio/kio.h"
#include "kpkg/kpkg.h"

void Remove(Run& run, const std::string& name) {
  const auto fail = [&run](const std::string& line) {
    run.Fail();
    std::printf("%s\n", line.c_str());
  };
  if (!ValidPackageName(name)) return fail("cannot remove : invalid name");
  const std::string shown = kio::Visible(name), target = "./" + name + "/";
  auto [here, here_err] = kio::Open(".", "r");
  if (here_err) throw kio::Fault("cannot open the program's folder : " + here_err.message());
  // Only a package folder of ours goes: what a neighbour planted would come
  // back as installed at the next rollback.
  auto [marker, marker_err] = InstalledAt(here, name);
  if (marker_err) {
    fail("cannot remove : " + kio::Visible(target) + " holds no package");
    kio::Cause(target + std::string(kpkg::kMarker), marker_err.message());
    return;
  }
  if (!marker) return fail("cannot remove : " + shown + " is not installed");
  const std::string version = VersionText(marker->version);
  struct stat st {};
  // A dry run makes nothing, the folder of previous versions included.
  const bool have_previous = ::fstatat(here.fd(), kPreviousDir.data(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  auto [previous, previous_err] =
      run.dry_run && !have_previous ? std::pair<kio::File, kio::Error>() : OpenPrevious(here, !run.dry_run);
  if (previous_err) {
    fail("cannot remove : ./" + std::string(kPreviousDir) + "/ cannot hold " + kio::Visible(target));
    kio::Cause("./" + std::string(kPreviousDir) + "/", previous_err.message());
    return;
  }
  if (run.dry_run) {
    std::printf("%s : would remove %s\n", shown.c_str(), version.c_str());
    return;
  }
  // An older previous version goes first, into a scratch directory that goes
  // with it; at no moment is the installed tree anywhere but under a name
  // of its own.
  kpkg::Scratch scratch;
  kio::Error err = scratch.Make();
  if (!err && ::renameat(previous.fd(), name.c_str(), scratch.dir.fd(), "older") != 0 && errno != ENOENT) {
    err = kio::Errno(errno);
  }
  if (!err && ::renameat2(here.fd(), name.c_str(), previous.fd(), name.c_str(), RENAME_NOREPLACE) != 0) {
    err = kio::Errno(errno);
  }
  if (!err && (::fsync(here.fd()) != 0 || ::fsync(previous.fd()) != 0)) err = kio::Errno(errno);
  scratch.Remove();
  if (err) {
    fail("cannot remove : " + shown);
    kio::Cause("remove " + target, err.message());
    Note(run, here, Change{"remove", name, version, version, "not removed"});
    return;
  }
  std::printf("%s : removed %s\n", shown.c_str(), version.c_str());
  const kio::Error record_err = KeepRecord(here, name);
  if (record_err) {
    fail(shown + " : record not kept, verify cannot check it");
    kio::Cause("keep the record of " + target, record_err.message());
  }
  Note(run, here, Change{"remove", name, version, "-", record_err ? "record not kept" : "ok"});
}
