// The terminal's two ways of speaking outside the result lines: questions to
// the person at it (standard input is read through one buffered reader for
// the whole process, so that answers typed ahead or piped in wait for the
// question they answer), and the cause of a failure on standard error.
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

// Writes "dev: WHAT: CAUSE" on standard error, with text from outside made
// visible, after what was printed on standard output, so that the two keep
// their order wherever both streams go: the one line that gives the cause of
// a failure whose fixed message went to standard output.
void Cause(std::string_view what, std::string_view cause);

}  // namespace kio
