// The rollback command: the version that the last upgrade replaced goes back
// in place, by the same one-step exchange that the upgrade made.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "dev/dev.h"
#include "dev/installed.h"
#include "kio/kio.h"

void Rollback(Run& run, const std::string& name) {
  const auto fail = [&run](const std::string& line) {
    run.Fail();
    std::printf("%s\n", line.c_str());
  };
  // Checked as a download checks a catalogue name: it names one folder here.
  if (!ValidPackageName(name)) return fail("cannot roll back : invalid name");
  const std::string shown = kio::Visible(name);
  auto [here, here_err] = kio::Open(".", "r");
  if (here_err) throw kio::Fault("cannot open the program's folder : " + here_err.message());
  struct stat st {};
  const std::string kept = std::string(kPreviousDir) + "/" + name;
  if (::fstatat(here.fd(), kept.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return fail("no previous version : " + shown);
  }
  auto [previous, previous_err] = OpenPrevious(here, false);
  if (previous_err) {
    fail("cannot roll back : " + shown);
    kio::Cause("./" + std::string(kPreviousDir) + "/", previous_err.message());
    return;
  }
  // The one installed now becomes the previous one; without one installed,
  // the previous simply comes back.
  if (::renameat2(previous.fd(), name.c_str(), here.fd(), name.c_str(), RENAME_EXCHANGE) != 0 &&
      (errno != ENOENT || ::renameat2(previous.fd(), name.c_str(), here.fd(), name.c_str(), RENAME_NOREPLACE) != 0)) {
    const kio::Error err = kio::Errno(errno);
    fail("cannot roll back : " + shown);
    kio::Cause("rollback ./" + name + "/", err.message());
    return;
  }
  // Both folders' entries on disk: the rollback and its undo survive a crash.
  ::fsync(here.fd());
  ::fsync(previous.fd());
  auto [marker, marker_err] = ReadMarker(here, name);
  if (marker_err) {
    std::printf("%s : rolled back\n", shown.c_str());
  } else {
    std::printf("%s : rolled back to %s\n", shown.c_str(), VersionText(marker.version).c_str());
  }
}
