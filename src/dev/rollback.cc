// The rollback command: the version that the last upgrade replaced (or that
// remove put aside) goes back in place, by the same one-step exchange that
// the upgrade made; its record of what was installed goes with it.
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
  // The versions before and after, for the lines and the history.
  const auto version = [](const kio::File& dir, const std::string& folder) {
    auto [marker, err] = ReadMarker(dir, folder);
    return err ? std::string("-") : VersionText(marker.version);
  };
  const std::string from = version(here, name), to = version(previous, name);
  const std::string result = to == "-" ? "" : " to " + to;
  if (run.dry_run) {
    std::printf("%s : would roll back%s\n", shown.c_str(), result.c_str());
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
  std::printf("%s : rolled back%s\n", shown.c_str(), result.c_str());
  const kio::Error record_err = SwapRecords(here, name);
  if (record_err) {
    fail(shown + " : record not moved, verify cannot check it");
    kio::Cause("rollback the record of ./" + name + "/", record_err.message());
  }
  Note(run, here, Change{"rollback", name, from, to, record_err ? "record not moved" : "ok"});
}
