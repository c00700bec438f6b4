/*
 * Flushes standard output, then writes one escaped line.
 */
#include "dev/cause.h"

#include <cstdio>
#include <string>

#include "kio/kio.h"

void ReportCause(std::string_view what, std::string_view cause) {
  // Text still buffered would otherwise appear after the cause.
  std::fflush(stdout);
  const std::string line = "dev: " + kio::Visible(what) + ": " + kio::Visible(cause) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}
