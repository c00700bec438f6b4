// A package that takes no room on disk until it is unpacked, for tests of
// long unpacks (live lines, interrupts, kills) that must not write gigabytes
// to make their input.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "kio/kio.h"
#include "kpack/kpack.h"
#include "ksc/ksc.h"

namespace devtest {

// An unsigned package at `package`, of version `version` of `name`, whose
// tree is the one file NAME/zeros of `size` zero bytes, written sparse (its
// archive goes in `scratch`).
inline void SparsePackage(const std::filesystem::path& package, const std::filesystem::path& scratch,
                          const std::string& name, const std::string& version, std::int64_t size) {
  namespace fs = std::filesystem;
  const fs::path archive = scratch / (name + ".kzip");
  kpack::Chunk zeros;
  zeros.declared = static_cast<std::uint64_t>(size);
  ASSERT_FALSE(kpack::Write(kpack::Archive(name, {{name + "/zeros", zeros}}), archive.string()));
  kpack::Container pkg;
  pkg.subtype = kio::ToBytes("KPKG");
  const std::string info = "name = \"" + name + "\"\nversion = " + version + "\npkg0 = 0\n";
  pkg.reserved = ksc::Crc32hash(kio::AsBytes(info));
  pkg.reserved.resize(8, 0);  // the CRC of an empty signature document
  kpack::Chunk payload;
  payload.path = archive.string();
  payload.declared = static_cast<std::uint64_t>(fs::file_size(archive)) + static_cast<std::uint64_t>(size);
  pkg.chunks = {kpack::Text(info), kpack::Text(""), payload};
  ASSERT_FALSE(kpack::Write(pkg, package.string()));
  fs::resize_file(package, fs::file_size(package) + static_cast<std::uintmax_t>(size));
}

}  // namespace devtest
