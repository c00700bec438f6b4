// Paths as text: made absolute and cleaned the way a shell user reads them,
// the folder that holds a path, and that folder's entries put on disk; and
// a URL in the one form that every spelling of it shares.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kio/error.h"

namespace kio {

// The path made absolute against the working directory and cleaned as text:
// repeated "/" folded, "." dropped, ".." removed with the component before it,
// no final "/" but for the root. An empty path gives the working directory.
// When the working directory cannot be had, the path is only cleaned and the
// platform's error is returned with it.
std::pair<std::string, Error> Absolute(std::string_view path);

// Absolute, lexically cleaned path with "/" separators, ending in "/" for a
// directory. A path that cannot be opened for reading is a Fault.
std::string Abs(std::string_view path);

// The folder that holds `path`: its parent as text, "." for a bare name.
std::string FolderOf(std::string_view path);

// Writes the entries of the folder that holds `path` to disk, so that a
// rename into it survives a crash; a folder that cannot be opened is left.
void SyncFolderOf(std::string_view path);

// The URL in one form for every spelling that names the same resource, so
// that text compared is resource compared: the scheme and the host in lower
// case, the scheme's default port (80, 443) dropped, an empty path made
// "/", repeated "/" folded and "." and ".." resolved in the path (a final
// "/" kept, as "." and ".." at the end leave one), %-escapes of unreserved
// characters (letters, digits, "-", ".", "_", "~") decoded and every other
// escape's hex digits in upper case. The query and fragment keep their
// text but for the escapes. Text that is not "SCHEME://..." is returned as
// it is.
std::string NormalUrl(std::string_view url);

}  // namespace kio
