// report: the one line that gives the cause of a failure.
#pragma once

#include <string>
#include <string_view>

namespace transfer {

// Writes "dev: WHAT: CAUSE" on standard error, outside bytes made visible:
// the one line that gives the cause of a failure printed on standard output.
void Report(std::string_view what, std::string_view cause);
// The same for a cause that may be one of the run for a host (Job::once):
// that is written the first time only.
void Report(std::string_view what, std::string_view cause, const std::string& once);

}  // namespace transfer
