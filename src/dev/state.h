// The program's own state in the state folder: held packages and the
// history of changes to what is installed.
#pragma once

#include <string>
#include <utility>

#include "kio/kio.h"

// True when the package `name` is held: an upgrade from a catalogue leaves
// it as it is.
std::pair<bool, kio::Error> IsHeld(const kio::File& here, const std::string& name);

// One change of what is installed, as the history keeps it.
struct Change {
  std::string command;  // install, upgrade, downgrade, remove, rollback, hold, unhold
  std::string name;
  std::string from, to;  // versions as the listings show them; "-" for none
  std::string result;    // "ok", or what went wrong
};

// Appends `change` to the history, with the date and time, under a lock and
// synced, so that runs at the same moment lose no line.
kio::Error NoteChange(const kio::File& here, const Change& change);
