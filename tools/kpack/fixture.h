// Small helpers for tests and benchmarks that build fixtures with kpack: a
// scratch directory removed on scope exit, and whole-file text in and out.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace kpack {

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kpack-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // The path of `name` inside, as text.
  std::string operator/(std::string_view name) const { return (path / name).string(); }
};

inline void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a shell command prints on standard output.
inline std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buf[256];
  while (pipe && std::fgets(buf, sizeof buf, pipe)) out += buf;
  if (pipe) ::pclose(pipe);
  return out;
}

// Makes `base`.key (an RSA private key of 2048 bits) and `base`.pub (its
// public key), both PEM, with the openssl tool; false when that failed.
inline bool MakeKeyPair(const std::string& base) {
  return std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + base +
                      ".key' 2>/dev/null && openssl pkey -in '" + base + ".key' -pubout -out '" + base + ".pub'")
                         .c_str()) == 0;
}

// SHA-256 of the DER SubjectPublicKeyInfo in the PEM public key file `pub`,
// by the openssl tool: the key sha256 that dev prints.
inline std::string KeySha256Hex(const std::string& pub) {
  return ShellOutput("openssl pkey -pubin -in '" + pub + "' -outform DER | openssl dgst -sha256 -r").substr(0, 64);
}

}  // namespace kpack
