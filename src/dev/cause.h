// cause: the line on standard error that gives the cause of a failure whose
// fixed message went to standard output.
#pragma once

#include <string_view>

// Writes "dev: WHAT: CAUSE" on standard error, with text from outside made
// visible, after what was printed on standard output, so that the two keep
// their order wherever both streams go.
void ReportCause(std::string_view what, std::string_view cause);
