#include "kpkg/kpkg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "kdb/kdb.h"
#include "ksc/ksc.h"
#include "ksign/ksign.h"
#include "kzip/kzip.h"

namespace kpkg {

namespace {

namespace fs = std::filesystem;

// Payloads are copied in blocks of this size, whatever their size.
constexpr std::int64_t kBlock = 10485760;
// The payload is hashed in smaller reads, which stay in the processor's cache
// between the read and the hash.
constexpr std::size_t kHashBlock = std::size_t{1} << 20;

constexpr const char* kScratchPayload = "./temp675/temp.webp";
constexpr const char* kScratchTree = "./temp675/temp";

// Removes the scratch directory ("./temp675", or "./temp674" when `spare`)
// with everything in it and makes it again, empty.
void dirinit(bool spare) {
  const char* dir = spare ? "./temp674" : "./temp675";
  std::error_code ec;
  fs::remove_all(dir, ec);
  ::mkdir(dir, 0777);
}

std::string today() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return text;
}

kio::Bytes read_chunk(kio::File& file, const ksc::toolbox& box, std::size_t i) {
  file.Seek(box.Chunkpos[i] + 8);
  return kio::Read(file, box.Chunksize[i]).first;
}

// The one buffer of kBlock bytes, made when first needed and not filled: the
// kernel copies the payload where it can and the hash reads kHashBlock at a
// time, so most of it is never touched, and untouched pages take no memory.
std::span<std::uint8_t> block(std::unique_ptr<std::uint8_t[]>& buffer) {
  if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kBlock);
  return {buffer.get(), static_cast<std::size_t>(kBlock)};
}

// SHA3-512 of chunk 0 followed by the scratch payload, read back in blocks so
// that a payload of any size is hashed in bounded memory.
kio::Bytes signed_digest(kio::ByteView info, std::unique_ptr<std::uint8_t[]>& buffer) {
  ksign::Sha3 hasher;
  hasher.Update(info);
  auto [file, err] = kio::Open(kScratchPayload, "r");
  if (!err) {
    for (std::size_t got = 1; got > 0;) {
      const std::span<std::uint8_t> buf = block(buffer).first(kHashBlock);
      got = kio::ReadFull(file, buf).first;
      hasher.Update(buf.first(got));
    }
  }
  return hasher.Finish();
}

// The first entry of the directory by name (byte order), or empty text.
std::string first_entry(const char* dir) {
  std::error_code ec;
  std::string first;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (first.empty() || name < first) first = std::move(name);
  }
  return first;
}

void write_marker(const toolbox& pkg, const std::string& path) {
  auto doc = kdb::Initkdb();
  doc.Read("name = 0\nversion = 0\ntext = 0\nrelease = 0\ndownload = 0");
  doc.Fix("name", pkg.Name);
  doc.Fix("version", pkg.Version);
  doc.Fix("text", pkg.Text);
  doc.Fix("release", pkg.Release);
  doc.Fix("download", pkg.Date);
  auto [text, err] = doc.Write();
  auto [file, open_err] = kio::Open(path, "w");
  if (!open_err) kio::Write(file, kio::AsBytes(text));
}

}  // namespace

std::pair<std::string, kio::Error> toolbox::Unpack(std::string_view path) {
  const kio::Error invalid("invalid package");
  dirinit(false);

  auto box = ksc::Initksc();
  box.Indexing = true;
  box.Path = std::string(path);
  box.Readf();
  if (!kio::Bequal(box.Subtype, kio::AsBytes("KPKG"))) return {"", invalid};
  // A cut-short download must never get as far as extraction.
  if (!box.Whole(0) || !box.Whole(1)) return {"", invalid};

  kio::Bytes info, signature;
  {
    auto [file, err] = kio::Open(box.Path, "r");
    info = read_chunk(file, box, 0);
    signature = read_chunk(file, box, 1);
  }
  kio::Bytes crcs = ksc::Crc32hash(info);
  kio::Bytes crc1 = ksc::Crc32hash(signature);
  crcs.insert(crcs.end(), crc1.begin(), crc1.end());
  if (!kio::Bequal(crcs, box.Reserved)) return {"", invalid};

  auto info_doc = kdb::Initkdb();
  info_doc.Read(kio::AsText(info));
  auto sign_doc = kdb::Initkdb();
  if (!signature.empty()) sign_doc.Read(kio::AsText(signature));

  Name = info_doc.Get("name").first.Str;
  Version = info_doc.Get("version").first.Float;
  Text = info_doc.Get("text").first.Str;
  Release = info_doc.Get("release").first.Str;
  Date = today();

  std::vector<std::int64_t> os_list;
  for (std::size_t i = 0;; ++i) {
    auto [data, locator] = info_doc.Get("pkg" + std::to_string(i));
    if (locator.empty()) break;
    os_list.push_back(data.Int);
  }
  // A payload for every system wins over one made for this system.
  auto chosen = std::find(os_list.begin(), os_list.end(), 0);
  if (chosen == os_list.end()) chosen = std::find(os_list.begin(), os_list.end(), Osnum);
  if (chosen == os_list.end()) return {"", kio::Error("OSnotsupportPKG")};
  const std::size_t d = static_cast<std::size_t>(chosen - os_list.begin());
  if (!box.Whole(d + 2)) return {"", invalid};

  std::unique_ptr<std::uint8_t[]> buffer;
  {
    auto [from, from_err] = kio::Open(box.Path, "r");
    auto [to, to_err] = kio::Open(kScratchPayload, "w");
    if (!from_err && !to_err) {
      (void)kio::CopyRange(from, box.Chunkpos[d + 2] + 8, to, box.Chunksize[d + 2], kBlock, buffer);
    }
  }

  Public.clear();
  if (!signature.empty()) {
    kio::Bytes digest = signed_digest(info, buffer);
    std::string index = "pkg" + std::to_string(d);
    kio::Bytes payload_signature = sign_doc.Get(index).first.Bytes;
    Public = sign_doc.Get("public").first.Str;
    if (!ksign::Verify(Public, payload_signature, digest).first) return {"", kio::Error("invalid sign")};
  }
  buffer.reset();

  if (auto err = kzip::Unzip(kScratchPayload, kScratchTree, true)) return {"", err};

  std::string top = first_entry(kScratchTree);
  if (top.empty()) return {"", kio::Error("empty package")};
  std::string result = kio::Abs(std::string(kScratchTree) + "/" + top);
  write_marker(*this, result + std::string(kMarker));
  return {result, kio::Error()};
}

}  // namespace kpkg
