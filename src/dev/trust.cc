#include "dev/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "ksign/ksign.h"

namespace {

kio::Error problem(const std::string& what) { return kio::Error("trust file : " + kio::Visible(what)); }

kio::Error cannot(std::string_view what, const kio::Error& cause) {
  return kio::Error("cannot " + std::string(what) + " : " + cause.message());
}

// The whole file and its permission bits, or the problem; a file that is not
// there is reported as `missing`.
std::pair<std::string, kio::Error> read_file(const std::string& path, bool& missing, unsigned& mode) {
  missing = false;
  // Without O_NONBLOCK a pipe put in the file's place would hold the program
  // until someone writes to it; it is refused below, as anything but a file is.
  kio::File file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    missing = errno == ENOENT;
    return {"", cannot("read", kio::Errno(errno))};
  }
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return {"", cannot("read", kio::Errno(errno))};
  if (!S_ISREG(st.st_mode)) return {"", kio::Error("not a regular file")};
  mode = st.st_mode & 0777;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", cannot("read", kio::Errno(errno))};
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return {std::move(text), kio::Error()};
}

// Whether the name has an entry of its own; "*" always counts as listed.
bool listed(const Trust& trust, std::string_view name) {
  return name == "*" || std::any_of(trust.entries.begin(), trust.entries.end(),
                                    [name](const TrustEntry& e) { return e.name == name; });
}

}  // namespace

std::string Hex64(std::string_view text) {
  auto [bytes, err] = kio::Bread(text);
  if (err || bytes.size() != 32) return "";
  return kio::Bprint(bytes);
}

std::pair<Trust, kio::Error> ReadTrust(const std::string& path) {
  Trust trust;
  bool missing = false;
  auto [text, err] = read_file(path, missing, trust.mode);
  if (missing) return {std::move(trust), kio::Error()};
  trust.on = true;
  if (err) return {std::move(trust), err};
  trust.doc = kdb::Initkdb();
  if (auto read_err = trust.doc.Read(text)) {
    std::string message = read_err.message();
    if (message.ends_with('\n')) message.pop_back();
    return {std::move(trust), kio::Error(message)};
  }
  for (std::size_t i = 0;; ++i) {
    const std::string name_key = std::to_string(i) + ".name", key_key = std::to_string(i) + ".key";
    if (!trust.doc.Keys.contains(name_key) && !trust.doc.Keys.contains(key_key)) break;
    const kdb::Data name = trust.doc.Get(name_key).first, key = trust.doc.Get(key_key).first;
    if (name.Kind != "str") return {std::move(trust), kio::Error(name_key + " is not text")};
    std::string hex = key.Kind == "str" ? Hex64(key.Str) : "";
    if (hex.empty()) return {std::move(trust), kio::Error(key_key + " is not 64 hex digits")};
    trust.entries.push_back({name.Str, std::move(hex)});
  }
  return {std::move(trust), kio::Error()};
}

Verdict Judge(const Trust& trust, std::string_view name, std::string_view key) {
  for (const TrustEntry& e : trust.entries) {
    if ((e.name == name || e.name == "*") && e.key == key) return Verdict::kTrusted;
  }
  return listed(trust, name) ? Verdict::kOther : Verdict::kUnknown;
}

kio::Error AddTrust(Trust& trust, const std::string& path, std::string_view name, std::string_view key) {
  const std::string n = std::to_string(trust.entries.size());
  kdb::toolbox doc = trust.doc;
  kio::Error err = doc.Read(n + ".name = 0\n" + n + ".key = 0");
  if (!err) err = doc.Fix(n + ".name", name);
  if (!err) err = doc.Fix(n + ".key", key);
  auto [text, write_err] = doc.Write();
  if (!err) err = write_err;
  if (err) return err;

  // mkstemp makes the new file with a name of its own (O_EXCL), so nothing
  // that a neighbour placed beside the trust file is written through.
  std::string temp = path + ".XXXXXX";
  kio::File file(::mkstemp(temp.data()));
  if (!file) return cannot("write", kio::Errno(errno));
  auto fail = [&temp](const kio::Error& cause) {
    ::unlink(temp.c_str());
    return cannot("write", cause);
  };
  if (::fchmod(file.fd(), trust.mode) != 0) return fail(kio::Errno(errno));
  if (auto [rest, werr] = kio::Write(file, kio::AsBytes(text)); werr) return fail(werr);
  if (::fsync(file.fd()) != 0) return fail(kio::Errno(errno));
  if (auto cerr = file.Close()) return fail(cerr);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(kio::Errno(errno));
  // The rename itself reaches the disk with the directory.
  const std::string dir = std::filesystem::path(path).parent_path().string();
  kio::File dir_fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) ::fsync(dir_fd.fd());

  trust.doc = std::move(doc);
  trust.entries.push_back({std::string(name), std::string(key)});
  return kio::Error();
}

std::pair<bool, kio::Error> TrustUnpack(const std::string& path, std::string_view name,
                                        std::string_view public_key) {
  auto [trust, err] = ReadTrust(path);
  if (!trust.on) return {false, kio::Error()};
  if (err) return {false, problem(err.message())};
  if (public_key.empty()) return {false, kio::Error("unsigned package")};
  auto [digest, key_err] = ksign::KeySha256(public_key);
  if (key_err) return {false, kio::Error("untrusted key : " + kio::Visible(key_err.message()))};
  const std::string key = kio::Bprint(digest);
  switch (Judge(trust, name, key)) {
    case Verdict::kTrusted:
      return {false, kio::Error()};
    case Verdict::kOther:
      return {false, kio::Error("untrusted key : " + key)};
    case Verdict::kUnknown:
      break;
  }
  if (auto add_err = AddTrust(trust, path, name, key)) return {false, problem(add_err.message())};
  return {true, kio::Error()};
}

std::pair<bool, kio::Error> TrustCatalogueKey(const std::string& path, std::string_view name,
                                              std::string_view key) {
  auto [trust, err] = ReadTrust(path);
  if (!trust.on) return {false, kio::Error()};
  if (err) return {false, problem(err.message())};
  if (listed(trust, name)) return {false, kio::Error()};
  if (auto add_err = AddTrust(trust, path, name, key)) return {false, problem(add_err.message())};
  return {true, kio::Error()};
}
