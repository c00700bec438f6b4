// The commands of the program, the run they share and the build settings
// they read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Operating-system number of this build: the payload that `unpack` picks.
inline constexpr std::int64_t OSnum = DEV_OSNUM;

// The catalogue base URL of a run that names none.
inline constexpr std::string_view kDefaultURL = "https://pkg.example.com/Vandoria_Sub0/data/";

// One run of the program: made at start-up, handed to the command that it
// runs, and read back at the end for the exit status.
struct Run {
  // Catalogue base URL, ending in "/"; `download URL` and `list URL` replace
  // it for the run.
  std::string URL{kDefaultURL};
  // Set by every path that prints an error line: the run then ends with exit
  // status 1, after the closing prompt, so that a script can tell a failed
  // command from one that did all it was asked.
  bool failed = false;
  void Fail() { failed = true; }
  // The original forms (unpack, the download dialogue, a command word the
  // program does not know) start with the start-up line and end at the
  // closing prompt; every other form prints results only.
  bool framed = false;
  // --dry-run: say what would be done, and with what result, and change
  // nothing.
  bool dry_run = false;
  // --allow-downgrade: an older version may take an installed one's place.
  bool allow_downgrade = false;
};

// The unpack command: unpacks the package at the absolute `path`.
void func0(Run& run, const std::string& path);

// The download command: lists the catalogue under the run's URL and
// downloads the packages whose numbers the user types; given `names`,
// downloads those packages without the dialogue.
void func1(Run& run, const std::vector<std::string>& names = {});

// The upgrade command: unpacks the package at the absolute `path` as the
// unpack command does, or, over an installed version of the same package,
// puts it in that version's place when it is newer (or, when
// `allow_downgrade`, older) and keeps the replaced one for a rollback.
void Upgrade(Run& run, const std::string& path, bool allow_downgrade);

// The install command: for each name, the download from the catalogue
// under the run's URL, then the placing as the upgrade command does it.
void Install(Run& run, const std::vector<std::string>& names);

// The upgrade command with a catalogue URL: every installed package (or each
// of `names`) that the catalogue offers in a higher version is installed;
// held packages are left as they are.
void UpgradeFrom(Run& run, const std::vector<std::string>& names);

// The remove command: the package folder `name` goes to the previous
// versions' folder, from which a rollback brings it back.
void Remove(Run& run, const std::string& name);

// The hold and unhold commands: a held package is left out of upgrades from
// a catalogue.
void Hold(Run& run, const std::string& name, bool hold);

// The verify command: each installed package (or each of `names`) compared
// with the record of what was put in place.
void Verify(Run& run, const std::vector<std::string>& names);

// The history command: one line for each change of what is installed.
void History(Run& run);

// The rollback command: puts the previous version of the package folder
// `name` back in its place; the version it replaces becomes the previous.
void Rollback(Run& run, const std::string& name);

// The list command: what is installed, and with a catalogue URL (which
// becomes the run's), which of it that catalogue offers in a higher version.
void List(Run& run, const std::string& url);

// The listing that the list command ends with: one line for each folder of
// the program's folder that holds a readable marker, sorted by folder name,
// leaving out (with a line on standard error) a folder whose folder or
// marker is another user's:
//   NAME <TAB> VERSION <TAB> RELEASE <TAB> DOWNLOAD
// with text from the markers made visible (a tab in a release shows as
// \x09, so the tab always separates fields). `newer` maps folder names to
// the version that a catalogue offers; when that version is higher than the
// installed one, the line ends with a fifth field "upgradable to VERSION".
// A held package's line ends with one field more, "held".
void ListInstalled(Run& run, const std::map<std::string, double>& newer = {});
