// The record of what each install put in place, kept in the state folder
// so that verify can tell what has changed since: records/NAME for the
// installed version of NAME, previous/NAME for the one that .previous/NAME/
// holds, moved along with the trees.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kio/kio.h"
#include "ksc/ksc.h"
#include "kzip/kzip.h"

// Each directory and file below a package folder, as kpkg::toolbox::Tree
// gives it: paths relative to the folder, files with size and SHA-256.
using Record = std::vector<kzip::Made>;

// The text of a record: the line "dev record 1", then one line an entry,
//   TYPE MODE SIZE SHA256 PATH
// TYPE "d" or "f", MODE the permission bits in octal, SIZE in decimal,
// SHA256 64 lowercase hex digits ("-" for a directory), PATH last, so that
// it may hold spaces, with "%", control characters and DEL written "%XX".
std::string RecordText(const Record& record);

// A record's text read back. It lies in a folder of ours, but is read as
// any outside input is: every field is checked (a path in plain form, no
// path twice), a line is at most kMaxRecordLine bytes, a record at most
// kMaxRecordEntries entries and kMaxRecordBytes bytes; anything else is an
// error that says where. The caps are those of the trees a package can
// make: its directory list is at most ksc::kMaxHeld bytes, and each entry
// there takes at least 46 of them; each takes some 30 bytes more in a
// record. So reading one never takes more memory than installing the
// largest package did.
inline constexpr std::size_t kMaxRecordLine = 16384;
inline constexpr std::size_t kMaxRecordEntries = static_cast<std::size_t>(ksc::kMaxHeld) / 46;
inline constexpr std::size_t kMaxRecordBytes = std::size_t{128} << 20;
class RecordReader {
 public:
  // The next bytes of the text.
  kio::Error Feed(std::string_view block);
  // The record, once the text has ended.
  std::pair<Record, kio::Error> End();

 private:
  kio::Error Line(std::string_view line);
  std::string tail_;  // an unfinished line
  std::size_t lines_ = 0;
  std::size_t bytes_ = 0;  // fed so far
  Record record_;
};
std::pair<Record, kio::Error> ParseRecord(std::string_view text);

// Puts the record of the package folder `name` in place, durably: written
// to a new file, synced, renamed over the old record, the folder synced.
// A record that would take the disk reserve is not written (kio::Reserve).
kio::Error SaveRecord(const kio::File& here, const std::string& name, const Record& record);

// The record written to the new file "record" of the scratch directory
// `dir` beside the tree, with no sync of its own: the sync that puts the
// tree on disk before its rename (kpkg::Scratch::Sync) covers it too. On
// failure, the disk reserve's refusal included, no file is left.
kio::Error WriteRecord(const kio::File& dir, const Record& record);

// Puts the record of the package folder `name` in place once its tree is:
// the one that WriteRecord left in the scratch directory `dir`, synced
// since, is renamed over the old record and the folder synced; without one
// there, or when the state folder lies on another file system, SaveRecord
// writes `record`.
kio::Error PlaceRecord(const kio::File& here, const kio::File& dir, const std::string& name, const Record& record);

// The record of the installed package folder `name`, or of its previous
// version; nothing (and no error) when there is none.
std::pair<std::optional<Record>, kio::Error> LoadRecord(const kio::File& here, const std::string& name,
                                                        bool previous = false);

// The record that WriteRecord left in the scratch directory `dir`.
std::pair<Record, kio::Error> LoadScratchRecord(const kio::File& dir);

// The installed record of `name` becomes the previous one, as its tree
// goes to .previous/NAME/; without one, no previous record is left either.
kio::Error KeepRecord(const kio::File& here, const std::string& name);

// The installed and the previous record of `name` change places, as a
// rollback exchanges the trees (either may be missing).
kio::Error SwapRecords(const kio::File& here, const std::string& name);
