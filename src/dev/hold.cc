// The hold and unhold commands: a held package stays at its version when
// the packages are upgraded from a catalogue.
#include <cstdio>

#include "dev/dev.h"
#include "dev/installed.h"
#include "dev/state.h"
#include "kio/kio.h"

void Hold(Run& run, const std::string& name, bool hold) {
  const std::string command = hold ? "hold" : "unhold";
  const auto fail = [&run](const std::string& line) {
    run.Fail();
    std::printf("%s\n", line.c_str());
  };
  if (!ValidPackageName(name)) return fail("cannot " + command + " : invalid name");
  const std::string shown = kio::Visible(name);
  auto [here, here_err] = kio::Open(".", "r");
  if (here_err) throw kio::Fault("cannot open the program's folder : " + here_err.message());
  // Only what is installed can be held; a hold can go whatever is installed.
  auto [marker, marker_err] = ReadMarker(here, name);
  const bool installed = !marker_err && !marker.foreign;
  if (hold && !installed) return fail("cannot hold : " + shown + " is not installed");
  auto [held, held_err] = IsHeld(here, name);
  if (held_err || held != hold) {
    if (auto err = held_err ? held_err : SetHeld(here, name, hold)) {
      fail("cannot " + command + " : " + shown);
      kio::Cause(command + " " + name, err.message());
      return;
    }
    const std::string version = installed ? VersionText(marker.version) : "-";
    Note(run, here, Change{command, name, version, version, "ok"});
  }
  std::printf("%s : %s\n", shown.c_str(), hold ? "held" : "not held");
}
