/*
 * Hands failure causes to kio, dropping those whose key came before, even if their text differs.
 */
#include "transfer/report.h"

#include <cstdio>
#include <set>

#include "kio/kio.h"

namespace transfer {

void Report(std::string_view what, std::string_view cause) { kio::Cause(what, cause); }

void Report(std::string_view what, std::string_view cause, const std::string& once) {
  static std::set<std::string> said;
  // An empty key is not remembered, so its causes are written each time.
  if (!once.empty() && !said.insert(once).second) return;
  Report(what, cause);
}

}  // namespace transfer
