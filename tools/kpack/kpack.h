// kpack: the writer side of the container formats. It writes chunk
// containers and directory archives for package authors, tests and
// benchmarks. Every part of a container is written exactly as given, so the
// same calls make sound files and deliberately broken ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kio/kio.h"
#include "ksc/ksc.h"

namespace kpack {

// One chunk: bytes held in memory, or, when `path` is set, the contents of
// that file, streamed in bounded blocks.
struct Chunk {
  kio::Bytes data;
  std::string path;
  // Size field to write in place of the true size (for broken containers).
  std::optional<std::uint64_t> declared;
};

// A chunk of the text's bytes.
Chunk Text(std::string_view text);

// A container file's parts, each written as given: any cover (even one that
// is not whole 512-byte blocks), magic, subtype and reserved bytes.
struct Container {
  kio::Bytes cover = ksc::Webpbase();
  kio::Bytes magic = kio::ToBytes("KSC5");
  kio::Bytes subtype = kio::Bytes(4, 0);
  kio::Bytes reserved = kio::Bytes(8, 0);
  std::vector<Chunk> chunks;
  bool end_marker = false;  // 8 bytes of 0xFF after the last chunk
  kio::Bytes tail;          // raw bytes at the very end
};

// Writes the container to `out` (created or emptied). A file chunk whose
// size changes while it is copied fails with "file changed : PATH".
kio::Error Write(const Container& container, std::string_view out);

// One file of an archive: its name in the archive and its contents.
using Entry = std::pair<std::string, Chunk>;

// An archive: subtype "kzip", the CRC of the directory list in the first four
// reserved bytes, chunk 0 the directory list, then name and contents of each
// file in turn.
Container Archive(std::string_view dirlist, std::vector<Entry> files);

// The archive of the tree under `dir` (the tree's contents, not `dir`
// itself): directories listed parents first, children by name in byte order;
// files in the same order, their contents streamed from disk when written.
// Anything but directories and regular files fails with
// "unsupported file : PATH".
std::pair<Container, kio::Error> Tree(std::string_view dir);

// Tree, then Write.
kio::Error Zip(std::string_view dir, std::string_view out);

}  // namespace kpack
