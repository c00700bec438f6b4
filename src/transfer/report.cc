#include "transfer/report.h"

#include <cstdio>
#include <set>

#include "kio/kio.h"

namespace transfer {

void Report(std::string_view what, std::string_view cause) {
  // What was printed on standard output comes first, wherever both streams go.
  std::fflush(stdout);
  const std::string line = "dev: " + kio::Visible(what) + ": " + kio::Visible(cause) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void Report(std::string_view what, std::string_view cause, const std::string& once) {
  static std::set<std::string> said;
  if (!once.empty() && !said.insert(once).second) return;
  Report(what, cause);
}

}  // namespace transfer
