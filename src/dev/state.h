// The program's own state in the state folder: held packages and the
// history of changes to what is installed.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "dev/dev.h"
#include "kio/kio.h"

// True when the package `name` is held: an upgrade from a catalogue leaves
// it as it is. A hold is the empty file held/NAME of the state folder.
std::pair<bool, kio::Error> IsHeld(const kio::File& here, const std::string& name);

// Holds the package `name`, or lets it go, on disk before it returns.
// Holding a held package, or letting go one that is not, changes nothing.
kio::Error SetHeld(const kio::File& here, const std::string& name, bool hold);

// One change of what is installed, as the history keeps it.
struct Change {
  std::string command;  // install, upgrade, downgrade, remove, rollback, hold, unhold
  std::string name;
  std::string from, to;  // versions as the listings show them; "-" for none
  std::string result;    // "ok", or what went wrong
};

// The longest line of the history, its line feed included: far more than
// any change needs (a name is at most a folder name), and all that the
// history command shows of a line.
inline constexpr std::size_t kHistoryLine = 4096;

// Appends `change` to the history, with the date and time, under a lock and
// synced, so that runs at the same moment lose no line. The line is
//   YYYY-MM-DD HH:MM:SS UTC <TAB> COMMAND <TAB> NAME <TAB> FROM <TAB> TO <TAB> RESULT
// with each field made visible, so that a tab in none of them splits it,
// and cut to kHistoryLine. A line that would take the disk reserve is not
// written (kio::Reserve).
kio::Error NoteChange(const kio::File& here, const Change& change);

// NoteChange, and when the history cannot take the line, an error line of
// the run: the change is made, but the history misses it.
void Note(Run& run, const kio::File& here, const Change& change);

// The history file of the state folder, opened for reading when it is a
// regular file of ours; no file (and no error) when there is no history yet.
std::pair<kio::File, kio::Error> OpenHistory(const kio::File& here);
