// kpkg: unpacking a package file. A package is a chunk container of subtype
// "KPKG": chunk 0 the info document, chunk 1 the signature document (empty
// when unsigned), chunk 2 + d the archive of payload d for the d-th entry of
// the info document's OS list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kio/kio.h"
#include "kpkg/digest.h"
#include "kzip/kzip.h"

namespace kpkg {

// Name of the version marker written beside the extracted top entry.
inline constexpr std::string_view kMarker = "_QX7_VERSION.txt";

// The scratch directory of one unpack: made fresh in the working directory
// under a new name ("temp675." and six random characters), private to this
// user (0700), checked to be ours and held by descriptor from its making to
// its removal. Nobody else can enter it, and everything below it is reached
// through the descriptor, never through a name that a neighbour could
// replace. It goes away with everything in it when the value does, never
// following a link; should that fail, it is in no later unpack's way, and the
// next unpack clears it.
struct Scratch {
  std::string name;   // relative to `parent`; empty when none is made
  kio::File parent;   // the working directory it was made in
  kio::File dir;
  std::string top;    // the extracted top entry, relative to `dir`

  Scratch() = default;
  Scratch(Scratch&&) = default;
  Scratch& operator=(Scratch&& other) noexcept;
  ~Scratch() { Remove(); }

  // Makes a new scratch directory in place of the one held (which goes),
  // once what earlier unpacks left in the working directory is cleared: their
  // scratch directories, when ours and not in use.
  kio::Error Make();

  // Puts the extracted tree on disk before it is renamed into place, so
  // that a power cut after the rename finds whole files under its names. One
  // syncfs of the scratch directory's file system: it writes the same data
  // as an fsync of each file and folder, and for a tree of many small files
  // it costs a small part of theirs (one journal commit, not one per file).
  kio::Error Sync() const;

  // Moves the extracted top entry to `target` (relative to `parent`),
  // replacing nothing that is there, then syncs `parent` so that the
  // rename is on disk too.
  kio::Error Move(const std::string& target) const;

  // Exchanges the extracted top entry with what `target` (relative to
  // `parent`) names, in one step, then syncs `parent`: whoever looks at
  // `target` sees either the one or the other, whole, at every moment, a
  // crash included. What `target` named is then in the scratch directory
  // as `top`.
  kio::Error Exchange(const std::string& target) const;

  // Moves what is at `top` to `name` below the directory `into` (on the
  // same file system), in one step: to a free name, or exchanged with what
  // is there, which then lies at `top` and goes with the scratch directory.
  // Syncs `into` afterwards.
  kio::Error Keep(const kio::File& into, const std::string& name) const;

  // Removes the directory with everything in it; its name goes too while it
  // still names this directory.
  kio::Error Remove();
};

// How far an unpack has got, for a live display: the step ("copy",
// "verify" or "extract"), the bytes of it done and in all, and the size of
// the payload.
struct Progress {
  std::string_view step;
  std::int64_t done = 0;
  std::int64_t total = 0;
  std::int64_t payload = 0;
};
// Told as each step of an extraction begins and moves on: with each block
// copied, hashed or extracted and each directory and file made. False stops
// the extraction there.
using Watch = std::function<bool(const Progress&)>;

// The record Open, Extract and Unpack work on: `Osnum` goes in, the rest
// comes out.
struct toolbox {
  std::string Public;   // the signer's public-key text; empty when unsigned
  std::string Spare;    // unused
  std::string Name;     // from the info document
  double Version = 0;
  std::string Text;
  std::string Release;
  std::string Date;     // local date of unpacking, YYYYMMDD
  std::int64_t Osnum = 0;
  // What Extract put in the tree of its top entry, for a record of what was
  // installed: each directory and file below the top entry (the version
  // marker included), with its path relative to the top entry, in the order
  // made; the files with the SHA-256 of the bytes as they were written. One
  // entry a path, no contents.
  std::vector<kzip::Made> Tree;

  // Reads the package at `path` as far as the choice of its payload: the
  // container's index, the info and signature documents (each checked
  // against its CRC), and the payload for `Osnum`, which must lie wholly in
  // the file. Fills `Name`, `Version`, `Text`, `Release` and `Date`; nothing
  // is made on disk. The package stays open, through one descriptor, for
  // Extract. Info and signature documents longer than ksc::kMaxHeld are
  // refused ("invalid package"); a package with no payload for this system
  // gives "OSnotsupportPKG".
  kio::Error Open(std::string_view path);

  // Open of the package file `name` in the folder `dir`, a private folder of
  // this user's that nobody else can enter (0700), such as the one a
  // download fetched it into: the file, reached through `dir` and no link,
  // must be this user's, with one name, writable by nobody else and as long
  // as the bytes that `digests` were taken over. Nobody else can then have
  // changed it since, so the digest of the chosen payload, when among
  // `digests`, is trusted as the signature's message: Extract verifies the
  // signature with it, and extracts where the payload lies, without a copy
  // and without a second read. Without it, the payload is hashed where it
  // lies, still without a copy.
  kio::Error OpenPrivate(const kio::File& dir, const std::string& name, const std::vector<PayloadDigest>& digests,
                         std::int64_t seen);

  // OpenPrivate of a package file already open as `package` (named `path`
  // for the messages), wherever it lies: one of this user's that nobody else
  // can write (kio::Ours, Use::kTrust), so that nobody else can have changed
  // it since `digests` were taken over its `seen` bytes through this very
  // descriptor. Such as the package file that a download kept, checked
  // against the catalogue where it lies.
  kio::Error OpenOurs(kio::File package, std::string_view path, const std::vector<PayloadDigest>& digests,
                      std::int64_t seen);

  // Extracts the payload that Open chose into the directory "temp" of
  // `scratch` (made first when it holds none) and writes the version marker
  // beside the first extracted entry by name. Returns that entry's absolute
  // path (ending in "/" for a directory). A signed payload is first copied
  // into the scratch directory and its signature verified, so that the
  // payload verified is the one extracted: both steps read the same open
  // scratch file. An unsigned one, with nothing to verify, is extracted
  // where it lies in the package (no "copy" step), and its tree written out
  // in the background as it is made. An error of the platform while copying
  // the payload or writing the marker ends it with its text, and "unpack
  // stopped" tells that `watch` asked to stop. A copy or a tree that would
  // take the disk reserve is refused before it is written, with an error of
  // kind kNoRoom (kio::Reserve); the scratch directory goes with the value. Each Extract needs an Open of
  // its own before it.
  std::pair<std::string, kio::Error> Extract(Scratch& scratch, const Watch& watch = nullptr);

  // Makes `scratch` anew, then opens and extracts the package at `path`.
  // Out-fields keep what the steps before a failure set.
  std::pair<std::string, kio::Error> Unpack(std::string_view path, Scratch& scratch, const Watch& watch = nullptr);

 private:
  // What Open found, for Extract.
  kio::File package_;          // the package's one descriptor
  kio::Bytes info_;            // chunk 0, which the payload's signature covers
  std::string public_;         // the signature document's key text
  kio::Bytes signature_;       // the payload's signature; empty for an unsigned package
  bool signed_ = false;
  bool private_ = false;       // opened by OpenPrivate: nobody else can change it
  kio::Bytes digest_;          // of the chosen payload, taken as the file was written; or empty
  std::int64_t payload_at_ = 0;
  std::int64_t payload_size_ = 0;

  std::pair<std::string, kio::Error> extract_into(Scratch& scratch, const Watch& watch);
  kio::Error open_file(kio::File package, std::string_view path);
};

}  // namespace kpkg
