// What lies below a directory held open: reached through the directory's
// descriptor and never through a link, so that no neighbour can redirect it
// by renaming or replacing a directory on the way. Names are listed, opened,
// and removed with everything under them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kio/error.h"
#include "kio/file.h"

namespace kio {

// Opens `name` below the directory `dir` with the open flags `flags` (and,
// for a file it creates, permission bits `perm`), never through a link in
// its last part: what lies below a directory we hold is reached through its
// descriptor, so no neighbour can redirect it by renaming or replacing the
// directory. Creating with O_EXCL also refuses a link or any other entry
// that already has the name.
std::pair<File, Error> OpenAt(const File& dir, std::string_view name, int flags, unsigned perm = 0);

// The names in the directory, "." and ".." left out, in the order the
// system gives them.
std::pair<std::vector<std::string>, Error> Names(const File& dir);

// Removes everything below the directory, keeping the directory itself.
// Links are removed, never followed. However deep the tree, it holds two
// descriptors of its own at most: the directory whose entries it removes and
// the one it steps to. The way back up through ".." is checked to lead to the
// directory it came from, so a tree moved meanwhile is never climbed out of.
Error RemoveBelow(const File& dir);

// Removes `name` below the directory `dir` with everything under it, as
// RemoveBelow does; a link or a file is removed itself, and a final "/"
// changes nothing. A missing name is no error; "." and ".." are refused.
Error RemoveAt(const File& dir, std::string_view name);

}  // namespace kio
