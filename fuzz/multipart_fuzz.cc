// A multipart/byteranges body from anywhere, in any split: the reader must
// never crash, must take or refuse a body alike however it arrives, must
// put every byte it gives within the total its parts declare, and must
// never take more than a little after the closing delimiter.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "pieces/plan.h"

namespace {

struct Read {
  bool ok = false, ended = false;
  std::int64_t total = 0;
  std::vector<std::pair<std::int64_t, std::string>> out;  // neighbours joined
  bool operator==(const Read&) const = default;
};

Read Feed(const std::string& body, std::size_t parts, std::size_t step) {
  pieces::Multipart reader("XB", parts);
  Read r;
  r.ok = true;
  const auto take = [&](std::int64_t at, kio::ByteView bytes) {
    if (at < 0 || bytes.empty()) std::abort();
    const std::string data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!r.out.empty() && r.out.back().first + static_cast<std::int64_t>(r.out.back().second.size()) == at) {
      r.out.back().second += data;
    } else {
      r.out.emplace_back(at, data);
    }
    return true;
  };
  std::size_t after_end = 0;
  for (std::size_t i = 0; i < body.size() && r.ok; i += step) {
    const std::size_t n = std::min(step, body.size() - i);
    const bool ended = reader.Ended();
    r.ok = reader.Feed(body.data() + i, n, take);
    if (ended && r.ok) after_end += n;
  }
  if (after_end > pieces::Multipart::kEpilogueCap) std::abort();
  r.ended = reader.Ended();
  r.total = reader.total();
  for (const auto& [at, data] : r.out) {
    if (r.total >= 0 && at + static_cast<std::int64_t>(data.size()) > r.total) std::abort();
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t parts = 1 + data[0] % 8, step = 1 + data[1] % 64;
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  if (!(Feed(body, parts, body.size() + 1) == Feed(body, parts, step))) std::abort();
  return 0;
}
