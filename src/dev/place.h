// place: the steps that the unpack and upgrade commands share, from the
// package file to a tree in the scratch directory and from there, trusted
// and on disk, to its place under the package's name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dev/dev.h"
#include "dev/state.h"
#include "kio/kio.h"
#include "kpkg/kpkg.h"

// The package name: the file name up to its last "_" (app_dwn.webp is app).
std::string PackageName(const std::string& path);

// True, after printing the line that says so, when Ctrl-C or SIGTERM has
// stopped the command: the scratch directory goes, and nothing is unpacked.
bool StoppedByUser(Run& run, kpkg::Scratch& scratch);

// True, after the line that says so and its cause, when `err` is the disk
// reserve's refusal of the extraction into `scratch`: "NAME : could not be
// written (no space: 15.0 MiB needed, 1.9 MiB free beyond the reserve)".
// The scratch directory, with what it holds, goes with `scratch`.
bool NoRoomForTree(Run& run, const std::string& name, const kpkg::Scratch& scratch, const kio::Error& err);

// Runs `unpack`, which opens and extracts a package and tells how the
// extraction goes to the watch it is given, with the live line and with
// Ctrl-C and SIGTERM noted: the watch stops the extraction once either has
// come, and `unpack` then ends with the error "unpack stopped".
kio::Error UnpackLive(const std::function<kio::Error(const kpkg::Watch&)>& unpack);

// The trust step and the sync that every tree goes through before it is
// renamed into place, which its record, written beside it, shares. False, after the line that says why, when it may not;
// `first_use` tells whether the key is to be trusted once the tree is in place.
bool ReadyToPlace(Run& run, const std::string& name, const kpkg::toolbox& pkg, kpkg::Scratch& scratch,
                  bool& first_use);

// The result lines of an unpack: the name and fingerprint, the key, and a
// key that became trusted. A key is trusted on first use only for a tree
// that is `placed`: a package that never landed under its name vouches for
// nothing.
void PrintResult(Run& run, const std::string& name, const kpkg::toolbox& pkg, bool first_use, bool placed);

// What follows a tree put in place as the package folder `name` from
// `scratch`: the record of what was put there (the tree as Extract made it;
// ReadyToPlace wrote it beside the tree) and the history's line. A record
// that cannot be kept is an error line of the run; the tree stays in place.
void Placed(Run& run, const kio::File& here, const kpkg::Scratch& scratch, const std::string& name,
            const kpkg::toolbox& pkg, const Change& change);

// The line of a tree that could not be moved to `target`, and its cause
// when there is one.
void MoveFailed(Run& run, const std::string& target, const kio::Error& cause);

// How a package file is to be put in place.
struct Placing {
  // An older version may take the installed one's place.
  bool allow_downgrade = false;
  // Say what would be done, and with what result, and change nothing.
  bool dry_run = false;
  // When set, the package file is the one of the path's name in this
  // private folder, opened through it (see kpkg::toolbox::OpenPrivate)
  // with the digests taken as it was written, of `seen` bytes.
  const kio::File* fetched = nullptr;
  const std::vector<kpkg::PayloadDigest>* digests = nullptr;
  std::int64_t seen = 0;
  // When set, the last step of a change that put the tree in place, taken
  // before the change's journal goes (see dev/commit.h): the install's keeping
  // of the package file out of the private folder.
  std::function<void()> then;
  // When set, the package file is this one, already open and checked where
  // it lies (see kpkg::toolbox::OpenOurs), with `digests` and `seen` taken
  // as it was checked; it is taken from here.
  kio::File* kept = nullptr;
};

// The upgrade command's steps, which the install command takes too: the
// package file at `path` unpacked in place of the installed version of its
// package (named by the file), or as a new package when none is installed,
// when the versions allow it; the replaced version is kept for a rollback
// and each change goes to the history. A tree that the disk reserve stops
// is said as "NAME : could not be written (no space: …)". True when the new
// version is in place.
bool Place(Run& run, const std::string& path, const Placing& how);

// The line of a dry run that would put version `to` of `name` in place of
// version `*from` (null: of nothing): "would install : NAME V",
// "would upgrade : NAME from A to B" or "would downgrade : NAME from A to B".
std::string WouldLine(std::string_view name, const double* from, double to);

