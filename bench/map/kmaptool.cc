// kmaptool: the chunk map's side of bench/map/run.
//
//   kmaptool map FILE OUT.map       the map of FILE, as kpack catalogue cuts it
//   kmaptool missing OLD.map NEW.map
//       "BYTES CHUNKS": how many bytes and chunks of NEW's that OLD has no
//       chunk of (by SHA-256): the least an upgrade from OLD could fetch
#include <cstdio>
#include <set>
#include <string>

#include "kio/kio.h"
#include "kmap/kmap.h"

namespace {

std::pair<kmap::Map, kio::Error> Load(const std::string& path) {
  auto [file, err] = kio::Open(path, "r");
  if (err) return {kmap::Map(), err};
  kio::Bytes bytes(64 << 20);
  auto [n, rerr] = kio::ReadFull(file, bytes);
  if (rerr) return {kmap::Map(), rerr};
  bytes.resize(n);
  return kmap::Decode(bytes);
}

int Fail(const std::string& what, const kio::Error& err) {
  std::fprintf(stderr, "kmaptool: %s: %s\n", what.c_str(), err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 4 ? argv[1] : "";
  if (command == "map") {
    auto [map, err] = kmap::OfFile(argv[2]);
    if (err) return Fail(argv[2], err);
    if (auto werr = kio::ReplaceFile(argv[3], kio::AsText(kmap::Encode(map)), 0644, false)) return Fail(argv[3], werr);
    return 0;
  }
  if (command == "missing") {
    auto [before, berr] = Load(argv[2]);
    if (berr) return Fail(argv[2], berr);
    auto [now, nerr] = Load(argv[3]);
    if (nerr) return Fail(argv[3], nerr);
    std::set<std::array<std::uint8_t, 32>> have;
    for (const kmap::Chunk& c : before.chunks) have.insert(c.sha256);
    std::uint64_t bytes = 0, chunks = 0;
    for (const kmap::Chunk& c : now.chunks) {
      if (have.count(c.sha256)) continue;
      bytes += c.length;
      ++chunks;
    }
    std::printf("%llu %llu\n", static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(chunks));
    return 0;
  }
  std::fputs("usage: kmaptool map FILE OUT.map | kmaptool missing OLD.map NEW.map\n", stderr);
  return 2;
}
