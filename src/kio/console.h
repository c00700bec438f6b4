// Questions to the person at the terminal: standard input is read through one
// buffered reader for the whole process, so that answers typed ahead or piped
// in wait for the question they answer.
#pragma once

#include <string>
#include <string_view>

namespace kio {

// Writes the prompt, flushes standard output, and reads one line through the
// one buffered reader of the process, so answers typed ahead or piped in are
// kept for the next call. The line end (LF, then a CR before it) is dropped.
// When `ended` is given it is set to true when standard input had ended before
// any byte of this answer was read.
std::string Input(std::string_view prompt, bool* ended = nullptr);

}  // namespace kio
