// Whether a file is ours: the one test, with its rules named by what the
// file is used for, that every place asks before it reads, writes to or
// believes a file that lies where neighbours can put files.
#pragma once

#include "kio/error.h"

namespace kio {

// What a file is to be used for, each rule holding those before it:
enum class Use {
  // Read, and its bytes checked before they count (an earlier package file
  // to rebuild from, a file that is the download only if its SHA-256 says
  // so): a regular file of this user's. A neighbour's file, a huge sparse
  // one say, is not read at all.
  kRead,
  // Written to (a ".part"): with no other name besides, so that nothing is
  // written through a link that a neighbour made to a file of theirs.
  kWrite,
  // Believed without reading it again (a resume state, a package file whose
  // digests were taken as it was checked): writable by nobody else, so that
  // no one but this user can have changed it.
  kTrust,
};

// No error when the open file `fd` is ours for `use`; else the rule it
// breaks, in words: "not a regular file", "not this user's", "has other
// names", "writable by others", or the platform's error of fstat.
Error Ours(int fd, Use use);

}  // namespace kio
