// What is installed in the program's folder: each package folder's version
// marker, the names a package folder may have, and the previous versions
// that an upgrade keeps for a rollback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kio/kio.h"

// The folder, in the program's folder, that holds the version each upgrade
// replaced, as PREVIOUS/NAME/. No package lands there: unpack and upgrade
// refuse this name, so no package can plant a "previous version" of another
// for a rollback to put in place.
inline constexpr std::string_view kPreviousDir = ".previous";

// The folder, in the program's folder, of the program's own state: what
// each install put in place, the held packages, the history of changes and
// the downloads of installs under way. Reserved like the previous
// versions' folder, so that no package name reaches it.
inline constexpr std::string_view kStateDir = ".state";

// A version marker as read back: the fields the listing shows.
struct Marker {
  std::string name;
  double version = 0;
  std::string release;
  std::string download;  // YYYYMMDD
  // The folder or the marker belongs to another user than this one or root:
  // a neighbour who can write the program's folder may have planted it.
  bool foreign = false;
};

// A version as the listings show it: "%.4f", infinities as "+Inf" and
// "-Inf", not-a-number as "NaN".
std::string VersionText(double version);

// The marker of the folder `name` below `dir`. Anyone who can write the
// program's folder may have made that folder, so only a regular file of at
// most kMaxMarker bytes, reached through no link, is read, and it must be
// kdb text with a text "name" and a float "version"; anything else is an
// error that says what is wrong.
inline constexpr std::int64_t kMaxMarker = std::int64_t{1} << 20;
std::pair<Marker, kio::Error> ReadMarker(const kio::File& dir, const std::string& name);

// What is installed under `name` in `here`, by the rule the listing
// follows: nothing when there is no such entry, its marker when the folder
// holds one of ours; otherwise the error that says why it holds no package
// (no marker that can be read, or a folder or marker that is another
// user's, which a neighbour may have planted). Every command that acts on
// an installed version reads it here.
std::pair<std::optional<Marker>, kio::Error> InstalledAt(const kio::File& here, const std::string& name);

// The package folders here, sorted by name: each folder (not a reserved
// name) that holds a readable marker, with that marker. Those whose folder
// or marker is another user's are among them, marked `foreign`, for the
// caller to leave out, with a word or without.
struct Installed {
  std::string name;
  Marker marker;
};
std::pair<std::vector<Installed>, kio::Error> InstalledFolders(const kio::File& here);

// True for a name that names no package folder: empty, ".", "..", the
// folder of previous versions or the state folder.
bool ReservedName(std::string_view name);

// True for a name that a package folder may have: not reserved, and with
// neither "/" nor a control character, so that it names one folder here
// and reads back as it is shown. Unpack, upgrade and rollback take no other.
bool ValidPackageName(std::string_view name);

// The folder of previous versions, held by descriptor: made private (0700)
// when `make` is set and it is missing, and used only while it is a real
// directory of this user that nobody else may write, so that only what an
// upgrade put there is ever rolled back.
std::pair<kio::File, kio::Error> OpenPrevious(const kio::File& here, bool make);

// The state folder, held by descriptor, under the same rules as the folder
// of previous versions.
std::pair<kio::File, kio::Error> OpenState(const kio::File& here, bool make);

// The folder `sub` of the state folder (records, held, ...), held by
// descriptor, both under the same rules as the folder of previous versions.
std::pair<kio::File, kio::Error> OpenStateFolder(const kio::File& here, std::string_view sub, bool make);

// The folder, in the state folder, of the downloads of installs under way:
// what lands there is fetched, hashed and extracted with nobody else able
// to enter the folder, so the digest taken as it arrived holds for it. It
// outlives the run, so that a download cut short resumes its pieces.
inline constexpr std::string_view kFetchDir = "fetch";

// The fetch folder in `state`, made when missing, held by descriptor, and
// used only while it is a real directory of this user that nobody else may
// enter (0700), as an unpack's scratch directory is.
std::pair<kio::File, kio::Error> OpenFetch(const kio::File& state);
