#include "kpack/kpack.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

namespace kpack {

namespace fs = std::filesystem;

namespace {

// File contents are copied through one buffer of this size.
constexpr std::size_t kCopyBlock = std::size_t{1} << 20;

// The size that the chunk's data has: its bytes, or its file's size.
std::pair<std::uint64_t, kio::Error> DataSize(const Chunk& chunk) {
  if (chunk.path.empty()) return {chunk.data.size(), kio::Error()};
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(chunk.path, ec);
  if (ec) return {0, kio::Error(ec.message())};
  return {size, kio::Error()};
}

// Copies exactly `size` bytes of the file at `path` to `out`.
kio::Error CopyFile(const std::string& path, std::uint64_t size, kio::File& out, kio::Bytes& buffer) {
  auto [in, err] = kio::Open(path, "r");
  if (err) return err;
  std::uint64_t left = size;
  for (;;) {
    auto [n, rerr] = kio::ReadFull(in, buffer);
    if (rerr) return rerr;
    if (n > left) return kio::Error("file changed : " + path);
    if (auto [rest, werr] = kio::Write(out, kio::ByteView(buffer).first(n)); werr) return werr;
    left -= n;
    if (n < buffer.size()) break;
  }
  if (left != 0) return kio::Error("file changed : " + path);
  return in.Close();
}

}  // namespace

Chunk Text(std::string_view text) { return Chunk{kio::ToBytes(text), {}, {}}; }

kio::Error Write(const Container& container, std::string_view out) {
  auto [opened, err] = kio::Open(out, "w");
  if (err) return err;
  // A named variable, not the structured binding: older clang cannot capture those.
  kio::File file = std::move(opened);
  auto put = [&file](kio::ByteView bytes) { return kio::Write(file, bytes).second; };
  for (const kio::Bytes* part : {&container.cover, &container.magic, &container.subtype, &container.reserved}) {
    if (auto werr = put(*part)) return werr;
  }
  kio::Bytes buffer;
  for (const Chunk& chunk : container.chunks) {
    auto [size, serr] = DataSize(chunk);
    if (serr) return serr;
    if (auto werr = put(ksc::Encode(chunk.declared.value_or(size), 8))) return werr;
    if (chunk.path.empty()) {
      if (auto werr = put(chunk.data)) return werr;
      continue;
    }
    if (buffer.empty()) buffer.resize(kCopyBlock);
    if (auto cerr = CopyFile(chunk.path, size, file, buffer)) return cerr;
  }
  if (container.end_marker) {
    if (auto werr = put(kio::Bytes(8, 0xFF))) return werr;
  }
  if (auto werr = put(container.tail)) return werr;
  return file.Close();
}

Container Archive(std::string_view dirlist, std::vector<Entry> files) {
  Container archive;
  archive.subtype = kio::ToBytes("kzip");
  archive.reserved = ksc::Crc32hash(kio::AsBytes(dirlist));
  archive.reserved.resize(8, 0);
  archive.chunks.push_back(Text(dirlist));
  for (auto& [name, contents] : files) {
    archive.chunks.push_back(Text(name));
    archive.chunks.push_back(std::move(contents));
  }
  return archive;
}

std::pair<Container, kio::Error> Tree(std::string_view dir) {
  std::string dirlist;
  std::vector<Entry> files;
  // Depth first, children by name: every directory is listed after its
  // parent. Entries are gathered before descending, so one directory handle
  // is open at a time however deep the tree is.
  std::vector<std::string> pending{""};  // relative names, "" for the top
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const fs::path here = fs::path(dir) / rel;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(here, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return {Container(), kio::Error(ec.message())};
    std::sort(names.begin(), names.end());
    std::vector<std::string> subdirs;
    for (const std::string& name : names) {
      const std::string child = rel.empty() ? name : rel + "/" + name;
      const fs::file_status status = fs::symlink_status(here / name, ec);
      if (ec) return {Container(), kio::Error(ec.message())};
      if (fs::is_directory(status)) {
        if (!dirlist.empty()) dirlist += '\n';
        dirlist += child;
        subdirs.push_back(child);
      } else if (fs::is_regular_file(status)) {
        files.emplace_back(child, Chunk{{}, (here / name).string(), {}});
      } else {
        return {Container(), kio::Error("unsupported file : " + (here / name).string())};
      }
    }
    pending.insert(pending.end(), subdirs.rbegin(), subdirs.rend());
  }
  return {Archive(dirlist, std::move(files)), kio::Error()};
}

kio::Error Zip(std::string_view dir, std::string_view out) {
  auto [archive, err] = Tree(dir);
  if (err) return err;
  return Write(archive, out);
}

}  // namespace kpack
