// A download's state (NAME.part.kdb) from anywhere: the reader must never
// crash, must take no more pieces than the download has, nor a piece whose
// numbers contradict one another, and a state it takes must read back the
// same once written again.
#include <cstdlib>
#include <string>

#include "pieces/state.h"

namespace {

bool Same(const pieces::Held& a, const pieces::Held& b) {
  return a.held == b.held && a.total == b.total && a.etag == b.etag && a.modified == b.modified &&
         a.done == b.done && a.reused == b.reused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pieces::Identity id;
  id.base = "http://host/";
  id.name = "app";
  id.count = 4;
  std::string why;
  const pieces::Pieces got = pieces::ReadState(std::string_view(reinterpret_cast<const char*>(data), size), id, why);
  if (!why.empty()) {
    if (!got.empty()) std::abort();
    return 0;
  }
  if (static_cast<std::int64_t>(got.size()) > id.count) std::abort();
  for (const pieces::Held& p : got) {
    if (p.held < 0 || (p.total >= 0 && p.held > p.total) || (p.done && p.total != p.held) || p.reused < 0 ||
        p.reused > p.held) {
      std::abort();
    }
  }
  const pieces::Pieces again = pieces::ReadState(pieces::StateText(id, got), id, why);
  if (!why.empty() || again.size() != got.size()) std::abort();
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (!Same(got[i], again[i])) std::abort();
  }
  return 0;
}
