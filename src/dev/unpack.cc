// The unpack command: a package file unpacked into a new folder named after
// it, next to the program.
#include <cstdio>

#include "dev/commit.h"
#include "dev/dev.h"
#include "dev/installed.h"
#include "dev/place.h"
#include "kio/kio.h"
#include "kpkg/kpkg.h"

void func0(Run& run, const std::string& path) {
  const std::string name = PackageName(path);
  // A folder whose name holds a control character could not be shown or
  // named back (a rollback refuses it): the package is refused before
  // anything is made.
  if (kio::HasControl(name)) {
    run.Fail();
    std::printf("invalid package\n");
    kio::Cause("unpack " + path, "the package name holds a control character");
    return;
  }
  kpkg::toolbox pkg;
  pkg.Osnum = OSnum;
  // Goes away with what is left in it on every way out of the command.
  kpkg::Scratch scratch;
  const kio::Error err = UnpackLive([&](const kpkg::Watch& watch) { return pkg.Unpack(path, scratch, watch).second; });
  if (err.is(kio::Error::Kind::kStopped) && StoppedByUser(run, scratch)) return;
  if (NoRoomForTree(run, name, scratch, err)) return;
  if (err) {
    run.Fail();
    std::printf("%s\n", err.message().c_str());
    return;
  }
  bool first_use = false;
  if (!ReadyToPlace(run, name, pkg, scratch, first_use)) return;
  // Never replaces anything: an existing folder of that name stays as it was,
  // and the folder of previous versions takes no package.
  const std::string target = "./" + name + "/";
  auto [here, here_err] = kio::Open(".", "r");
  if (here_err) throw kio::Fault("cannot open the program's folder : " + here_err.message());
  const Change change{"install", name, "-", VersionText(pkg.Version), "ok"};
  // From the tree's rename to its record and history line, a journal tells
  // the next run what a kill left undone.
  Journal journal;
  kio::Error move_err;
  if (!ReservedName(name)) {
    (void)journal.Begin(here, {change, scratch.name, scratch.top, ""});
    move_err = scratch.Move(target);
  }
  const bool placed = !ReservedName(name) && !move_err;
  if (!placed) MoveFailed(run, target, move_err);
  PrintResult(run, name, pkg, first_use, placed);
  if (placed) Placed(run, here, scratch, name, pkg, change);
  journal.End();
  scratch.Remove();
}
