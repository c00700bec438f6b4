// kpack catalogue OUTDIR [--piece-size BYTES] CATEGORY=PACKAGE...: a folder
// that a web server serves as it is to `dev download`. Each package is cut
// into the pieces NAME.0, NAME.1, ... and listed in the page list.html, in
// the paragraph of its category, with what its info document says and what
// the client checks: the number of pieces, the SHA-256 and size of the whole
// file and, for a signed package, the key sha256 of its signer. Beside the
// pieces, NAME.map is the package's chunk map (see src/kmap/kmap.h), which
// the entry declares by its size and SHA-256, so that the page's signature
// covers it too. With --key,
// a fourth paragraph, "signature", signs the three with the catalogue's key
// (see src/dev/signed_catalogue.h for what a client makes of it). A signed
// page names its catalogue: an identity given to the folder the first time
// it is signed and kept there, in OUTDIR/catalogue.kdb, so that every later
// page of the folder names the same catalogue, wherever it is served from,
// and has a higher serial than the page before it (see choose_serial).
//
// Publishing adds to what the folder's page lists: the packages named
// replace those of their names, the others stay (--drop takes one out).
// What would lock out the users of the page already there is refused before
// anything is written, unless asked for by name (see guard_signing and
// guard_version): an unsigned page over a signed one, another key without a
// statement of the one before it, a version that is not above the listed
// one or that reads back as another.
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <set>

#include "kcom/kcom.h"
#include "kdb/kdb.h"
#include "kmap/kmap.h"
#include "kpack/command.h"
#include "kpack/fixture.h"
#include "kpack/keys.h"
#include "kpack/kpack.h"
#include "kpack/published.h"
#include "kpack/version.h"
#include "ksc/ksc.h"
#include "ksign/ksign.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "OUTDIR [--piece-size BYTES] [--key KEY.pem [--expires DAYS] [--serial N] [--rotate-from OLD.pem]\n"
    "      [--new-key] [--id ID] | --unsigned] [--allow-downgrade] [--drop NAME]... [CATEGORY=PACKAGE...]\n"
    "      a catalogue folder to serve: each PACKAGE cut into pieces (8 MiB by\n"
    "      default) and listed in OUTDIR/list.html under CATEGORY (extension, common or independent),\n"
    "      several packages to a category allowed, in place of the package of its name that the page\n"
    "      already lists; the page's other packages stay, but those named by --drop. A version must be\n"
    "      above the one listed (or --allow-downgrade). --key signs the page with an RSA key of 2048 bits\n"
    "      or more: valid for DAYS days (default 30; under 7 is warned of), with serial N, which must\n"
    "      be above the serial of the signed page already in OUTDIR (default: seconds since the epoch,\n"
    "      or that page's serial + 1 when the clock is not past it), and with --rotate-from, a\n"
    "      statement signed by OLD.pem, the key of the page already there, that KEY.pem takes its place\n"
    "      (--new-key: another key without one, once that key is lost). A signed page names its\n"
    "      catalogue by an identity kept in OUTDIR/catalogue.kdb: made the first time, or ID (1 to 128\n"
    "      of A-Z a-z 0-9 ._:/@+-). --unsigned: an unsigned page over a signed one";
using kpack::kCategories;
constexpr std::int64_t kPieceSize = std::int64_t{8} << 20;
constexpr std::int64_t kExpiresDays = 30;
constexpr std::int64_t kMaxDays = 3660;  // ten years
// Packages are read and hashed through one buffer of this size.
constexpr std::size_t kBlock = std::size_t{1} << 20;

// One package given to publish: its file and its catalogue entry.
struct Listing : kpack::CatalogueEntry {
  std::string path;
};

// The first Unicode character of `text` at `at`, and where the next begins.
// The texts come from the kdb reader, which keeps only valid UTF-8.
std::pair<char32_t, std::size_t> next_char(std::string_view text, std::size_t at) {
  const auto b = static_cast<unsigned char>(text[at]);
  const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t i = 1; i < len && at + i < text.size(); ++i) c = (c << 6) | (text[at + i] & 0x3F);
  return {c, std::min(at + len, text.size())};
}

// An HTML parser turns NUL and the C1 controls into other characters,
// whether written as they are or as references: no page can carry them.
bool uncarriable(char32_t c) { return c == 0 || (c >= 0x80 && c <= 0x9F); }

// Characters that the parser keeps only when written as a reference: the
// other controls (CR would become LF) and the noncharacters.
bool by_reference(char32_t c) {
  return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || (c >= 0xFDD0 && c <= 0xFDEF) ||
         (c & 0xFFFE) == 0xFFFE;
}

// The text, to stand inside an HTML paragraph and come back from the parser
// exactly.
std::string html(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    auto [c, next] = next_char(text, at);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (by_reference(c)) {
      char ref[16];
      std::snprintf(ref, sizeof ref, "&#x%X;", static_cast<unsigned>(c));
      out += ref;
    } else {
      out.append(text.substr(at, next - at));
    }
    at = next;
  }
  return out;
}

kio::Error check_text(const Listing& l, const char* field, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto [c, next] = next_char(text, at);
    if (uncarriable(c)) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
      return kio::Error(l.path + " : its " + field + " holds " + code + ", which no catalogue page can carry");
    }
    at = next;
  }
  return kio::Error();
}

std::pair<kio::Bytes, kio::Error> read_chunk(kio::File& file, const ksc::toolbox& box, std::size_t i) {
  kio::Bytes data(static_cast<std::size_t>(box.Chunksize[i]));
  auto [n, err] = kio::ReadAt(file, box.Chunkpos[i] + 8, data);
  if (!err && n != data.size()) err = kio::Error("the file ended early");
  return {std::move(data), err};
}

// Fills the listing from the package's info and signature documents.
kio::Error describe(Listing& l) {
  const kio::Error not_package(l.path + " : not a package");
  auto box = ksc::Initksc();
  box.Indexing = true;
  box.Path = l.path;
  if (auto err = box.Readf()) return kio::Error(l.path + " : not a package : " + err.message());
  if (!kio::Bequal(box.Subtype, kio::AsBytes("KPKG")) || !box.Whole(0) || !box.Whole(1)) return not_package;
  auto [file, open_err] = kio::Open(l.path, "r");
  if (open_err) return kio::Error(l.path + " : " + open_err.message());
  auto [info, info_err] = read_chunk(file, box, 0);
  auto [signature, sig_err] = read_chunk(file, box, 1);
  if (info_err || sig_err) return kio::Error(l.path + " : " + (info_err ? info_err : sig_err).message());
  kio::Bytes crcs = ksc::Crc32hash(info);
  kio::Bytes crc1 = ksc::Crc32hash(signature);
  crcs.insert(crcs.end(), crc1.begin(), crc1.end());
  if (!kio::Bequal(crcs, box.Reserved)) return not_package;

  auto doc = kdb::Initkdb();
  if (auto err = doc.Read(kio::AsText(info))) return kio::Error(l.path + " : info document : " + err.message());
  l.name = doc.Get("name").first.Str;
  l.version = doc.Get("version").first.Float;
  l.release = doc.Get("release").first.Str;
  l.text = doc.Get("text").first.Str;
  if (l.name.empty() || l.name.find('/') != std::string::npos)
    return kio::Error(l.path + " : a package name without \"/\" is needed to serve its pieces");
  if (!std::isfinite(l.version)) return kio::Error(l.path + " : its version is not a finite number");
  for (auto [field, text] : {std::pair{"name", &l.name}, {"release", &l.release}, {"text", &l.text}}) {
    if (auto err = check_text(l, field, *text)) return err;
  }

  if (!signature.empty()) {
    auto sig_doc = kdb::Initkdb();
    sig_doc.Read(kio::AsText(signature));
    auto [digest, err] = ksign::KeySha256(sig_doc.Get("public").first.Str);
    if (err) return kio::Error(l.path + " : signer's key : " + err.message());
    l.key = kio::Bprint(digest);
  }
  return kio::Error();
}

// Cuts the package into OUTDIR/NAME.0, NAME.1, ... of `piece` bytes (the last
// may be shorter), hashing it and cutting it into chunks on the way, then
// writes its chunk map, OUTDIR/NAME.map.
kio::Error cut(Listing& l, const fs::path& outdir, std::int64_t piece) {
  auto [in, err] = kio::Open(l.path, "r");
  if (err) return kio::Error(l.path + " : " + err.message());
  ksign::Sha256 hash;
  kmap::Map map;
  kmap::Chunker chunker(map.params);
  kio::Bytes buffer(kBlock);
  kio::File out;
  std::string out_name;
  std::int64_t left = piece;  // room in the piece being written
  auto close = [&out, &out_name] {
    kio::Error cerr = out.Close();
    out = kio::File();
    return cerr ? kio::Error(out_name + " : " + cerr.message()) : cerr;
  };
  for (;;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kBlock));
    auto [n, rerr] = kio::ReadFull(in, std::span(buffer).first(want));
    if (rerr) return kio::Error(l.path + " : " + rerr.message());
    if (n == 0) break;
    if (!out) {
      out_name = (outdir / (l.name + "." + std::to_string(l.num++))).string();
      auto [opened, oerr] = kio::Open(out_name, "w");
      if (oerr) return kio::Error(out_name + " : " + oerr.message());
      out = std::move(opened);
    }
    const kio::ByteView got = kio::ByteView(buffer).first(n);
    if (auto [rest, werr] = kio::Write(out, got); werr) return kio::Error(out_name + " : " + werr.message());
    hash.Update(got);
    chunker.Update(got, map.chunks);
    l.size += static_cast<std::int64_t>(n);
    left -= static_cast<std::int64_t>(n);
    if (left == 0) {
      if (auto cerr = close()) return cerr;
      left = piece;
    }
    if (n < want) break;
  }
  if (out) {
    if (auto cerr = close()) return cerr;
  }
  l.sha256 = kio::Bprint(hash.Finish());
  chunker.Finish(map.chunks);
  map.size = static_cast<std::uint64_t>(l.size);
  const kio::Bytes file = kmap::Encode(map);
  const std::string map_name = (outdir / (l.name + ".map")).string();
  if (auto werr = kio::ReplaceFile(map_name, kio::AsText(file), 0644, true))
    return kio::Error(map_name + " : " + werr.message());
  l.map_size = static_cast<std::int64_t>(file.size());
  hash.Update(file);
  l.map_sha256 = kio::Bprint(hash.Finish());
  return kio::Error();
}

// The kdb text of one category's paragraph.
std::pair<std::string, kio::Error> paragraph(const std::vector<kpack::CatalogueEntry>& entries, std::string_view category) {
  auto doc = kdb::Initkdb();
  kio::Error err;
  std::int64_t i = 0;
  for (const kpack::CatalogueEntry& l : entries) {
    if (l.category != category) continue;
    const std::string k = std::to_string(i++) + ".";
    auto set = [&doc, &err, &k](const char* field, const kdb::Value& value) {
      if (err) return;
      doc.Read(k + field + " = 0");
      err = doc.Fix(k + field, value);
    };
    set("name", l.name);
    set("version", l.version);
    set("release", l.release);
    set("text", l.text);
    set("num", l.num);
    set("sha256", l.sha256);
    set("size", l.size);
    set("map_size", l.map_size);
    set("map_sha256", l.map_sha256);
    if (!l.key.empty()) set("key", l.key);
  }
  if (err) return {"", err};
  auto [text, werr] = doc.Write();
  // An empty paragraph would fail the whole listing; a line without "=" lists nothing.
  if (!werr && text.empty()) text = "no packages\n";
  return {std::move(text), werr};
}

// How the page is signed: the key files, the serial and the expiry time.
struct Signing {
  std::string key, rotate_from;
  std::string id;  // the catalogue's identity
  std::string page_id;  // the identity that the signed page already in the folder names, if any
  std::int64_t serial = -1;  // -1 until choose_serial picks the default
  std::int64_t days = kExpiresDays;
  std::int64_t now = 0;  // the time of signing
  // The statement of the folder's page, when the page is signed by the key
  // it vouches for again and --rotate-from makes no new one.
  std::optional<kpack::Rotation> carried;
};

std::pair<ksign::KeyPtr, kio::Error> signing_key(const std::string& path) {
  auto [key, err] = kpack::LoadPrivateKey(path);
  if (!err && EVP_PKEY_get_bits(key.get()) < 2048) err = kio::Error("a key of 2048 bits or more is needed : " + path);
  return {std::move(key), err};
}

// The kdb text of the signature paragraph over `texts`, the paragraphs as a
// page reader gives them back.
std::pair<std::string, kio::Error> signature_paragraph(const Signing& s, const std::array<std::string, 3>& texts) {
  auto [key, err] = signing_key(s.key);
  if (err) return {"", err};
  auto [pem, pem_err] = kpack::PublicPem(key.get());
  if (pem_err) return {"", pem_err};
  const std::int64_t serial = s.serial;
  const std::int64_t expires = s.now + s.days * 86400;
  auto [signature, sign_err] = kpack::Sign(key.get(), ksign::CatalogueDigest(s.id, serial, expires, {texts[0], texts[1], texts[2]}));
  if (sign_err) return {"", sign_err};

  auto doc = kdb::Initkdb();
  auto set = [&doc](const std::string& name, const kdb::Value& value) {
    doc.Read(name + " = 0");
    return doc.Fix(name, value);
  };
  err = set("id", s.id);
  if (!err) err = set("key", pem);
  if (!err) err = set("serial", serial);
  if (!err) err = set("expires", expires);
  if (!err) err = set("signature", signature);
  std::optional<kpack::Rotation> rotation = s.carried;
  if (!err && !s.rotate_from.empty()) {
    auto [old_key, old_err] = signing_key(s.rotate_from);
    if (old_err) return {"", old_err};
    auto [old_pem, old_pem_err] = kpack::PublicPem(old_key.get());
    auto [new_id, id_err] = ksign::KeySha256(pem);
    if (old_pem_err || id_err) return {"", old_pem_err ? old_pem_err : id_err};
    auto [statement, st_err] = kpack::Sign(old_key.get(), ksign::RotationDigest(new_id));
    if (st_err) return {"", st_err};
    rotation = kpack::Rotation{old_pem, statement};
  }
  if (!err && rotation) {
    err = set("rotation.from", rotation->from);
    if (!err) err = set("rotation.signature", rotation->signature);
  }
  if (err) return {"", err};
  return doc.Write();
}

// The identity of the catalogue in `outdir`: the one kept there, or, the
// first time, `wanted`, the one its signed page names (`page_id`: a folder
// whose file was lost), or a new random one, then kept. A folder keeps its
// identity: clients that pinned it refuse a page that names another.
std::pair<std::string, kio::Error> identity(const fs::path& outdir, const std::string& wanted,
                                            const std::string& page_id) {
  const std::string path = (outdir / "catalogue.kdb").string();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return {"", kio::Error(path + " : not a regular file")};
    auto doc = kdb::Initkdb();
    const kdb::Data id = doc.Read(kpack::ReadText(path)) ? kdb::Data() : doc.Get("id").first;
    if (id.Kind != "str" || !ksign::CatalogueId(id.Str)) return {"", kio::Error(path + " : no catalogue identity in it")};
    if (!wanted.empty() && wanted != id.Str)
      return {"", kio::Error(path + " : the catalogue is " + id.Str + ", not " + wanted +
                             "; remove the file to give the folder another identity (clients that pinned " + id.Str +
                             " then refuse its pages)")};
    return {id.Str, kio::Error()};
  }
  if (!wanted.empty() && !page_id.empty() && wanted != page_id)
    return {"", kio::Error((outdir / "list.html").string() + " : the page is of catalogue " + page_id + ", not " +
                           wanted + "; remove it to give the folder another identity (clients that pinned " +
                           page_id + " then refuse its pages)")};
  std::string id = !wanted.empty() ? wanted : page_id;
  if (id.empty()) {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) return {"", kpack::OpensslError("no random identity")};
    id = kio::Bprint(kio::ByteView(random, sizeof random));
  }
  auto doc = kdb::Initkdb();
  doc.Read("id = 0");
  if (auto err = doc.Fix("id", id)) return {"", err};
  auto [out, werr] = doc.Write();
  if (!werr) werr = kio::ReplaceFile(path, out, 0644, true);
  if (werr) return {"", kio::Error(path + " : " + werr.message())};
  return {id, kio::Error()};
}

// Sets the time of signing and the serial: never at or below the serial of
// the signed page already in the folder, `folder`, which clients may have
// pinned: they would refuse the new page as a rollback. A default serial that
// the clock has not moved past (two pages in one second, a clock behind)
// becomes that serial + 1.
kio::Error choose_serial(const kpack::Published& folder, Signing& s) {
  s.now = std::time(nullptr);
  if (folder.state != kpack::Published::State::kSigned) {
    if (s.serial < 0) s.serial = s.now;
    return kio::Error();
  }
  s.page_id = folder.id;
  if (s.serial < 0) {
    if (folder.serial == std::numeric_limits<std::int64_t>::max())
      return kio::Error(folder.page + " : its serial " + std::to_string(folder.serial) + " has no serial above it");
    s.serial = std::max(s.now, folder.serial + 1);
    return kio::Error();
  }
  if (s.serial <= folder.serial)
    return kio::Error("serial " + std::to_string(s.serial) + " is not above serial " + std::to_string(folder.serial) +
                      " of the page already in " + folder.page +
                      ": clients that saw that page would refuse this one as a rollback");
  return kio::Error();
}

// What the publisher allowed by name, that would otherwise be refused.
struct Allowed {
  bool unsigned_page = false;  // --unsigned
  bool new_key = false;        // --new-key
  bool downgrade = false;      // --allow-downgrade
};

// Whether the signing keeps the clients that pinned the signed page already
// in the folder: a page they check (signed, not stripped), by the key they
// pinned or one it vouched for by a rotation statement. Signed by that
// page's key again, the page keeps its statement (`carried`): clients still
// pinned to the key before it, that have not read a page since the
// rotation, follow the new page by it alone. Returns the refusal, or sets
// `warning` to what the publisher allowed by name.
kio::Error guard_signing(const kpack::Published& folder, Signing& s, const Allowed& allowed,
                         std::string& warning) {
  if (folder.state != kpack::Published::State::kSigned) return kio::Error();
  const std::string catalogue = folder.id.empty() ? "it" : "catalogue " + folder.id;
  if (s.key.empty()) {
    if (!allowed.unsigned_page)
      return kio::Error(folder.page + " is signed: every client that pinned " + catalogue +
                        " refuses an unsigned page (catalogue : signature missing); sign it with --key, or give "
                        "--unsigned to publish it unsigned all the same");
    warning = "the page is not signed, over a signed one: every client that pinned " + catalogue +
              " refuses it (catalogue : signature missing) until its user removes that catalogue's pin by hand";
    return kio::Error();
  }
  // A page that names no key that can be read pinned none.
  if (folder.key.empty()) return kio::Error();
  auto [key, err] = kpack::KeyId(s.key);
  if (err) return err;
  if (key == folder.key) {
    if (s.rotate_from.empty()) s.carried = folder.rotation;
    return kio::Error();
  }
  if (!s.rotate_from.empty()) {
    auto [old_key, old_err] = kpack::KeyId(s.rotate_from);
    if (old_err) return old_err;
    if (old_key == folder.key) return kio::Error();
    return kio::Error("--rotate-from " + s.rotate_from + " (key sha256 " + old_key +
                      ") is not the key of the page already in " + folder.page + " (key sha256 " + folder.key +
                      "): clients that pinned that key would refuse this page (catalogue : unknown key)");
  }
  if (!allowed.new_key)
    return kio::Error(s.key + " (key sha256 " + key + ") is not the key of the page already in " + folder.page +
                      " (key sha256 " + folder.key +
                      "): clients that pinned that key would refuse this page (catalogue : unknown key); give "
                      "--rotate-from with the old key, or --new-key if it is lost");
  warning = "the page is signed with a new key that no statement of the old one vouches for: every client that "
            "pinned " + catalogue + " sees \"catalogue : unknown key (sha256 " + key + " offered, " + folder.key +
            " pinned)\" until its user checks the new key with you and puts it in place of the old one in the "
            "catalogue's entries of their trust file (see \"A lost catalogue key\" in docs/trust.md)";
  return kio::Error();
}

// The SHA-256 of the file, as hex.
std::pair<std::string, kio::Error> file_sha256(const std::string& path) {
  auto [in, err] = kio::Open(path, "r");
  if (err) return {"", kio::Error(path + " : " + err.message())};
  ksign::Sha256 hash;
  kio::Bytes buffer(kBlock);
  for (std::size_t n = buffer.size(); n == buffer.size();) {
    auto [got, rerr] = kio::ReadFull(in, buffer);
    if (rerr) return {"", kio::Error(path + " : " + rerr.message())};
    n = got;
    hash.Update(kio::ByteView(buffer).first(n));
  }
  return {kio::Bprint(hash.Finish()), kio::Error()};
}

// Whether the package, cut in pieces of `piece` bytes, is in no more pieces
// than a client takes: it refuses the entry of a larger count as a whole,
// so a page that lists one would serve that package to nobody.
kio::Error guard_count(const Listing& l, std::int64_t piece) {
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(fs::file_size(l.path, ec));
  if (ec) return kio::Error(l.path + " : " + ec.message());
  const std::int64_t count = size / piece + (size % piece != 0 ? 1 : 0);
  if (kcom::Countable(count, size)) return kio::Error();
  const std::int64_t least = size / pieces::kMaxPieces + (size % pieces::kMaxPieces != 0 ? 1 : 0);
  return kio::Error(l.path + " : " + std::to_string(count) + " pieces of " + std::to_string(piece) +
                    " bytes, more than the " + std::to_string(pieces::kMaxPieces) +
                    " a client takes; use --piece-size " + std::to_string(least) + " or more");
}

// Whether the package may take the place of what the folder's page lists
// under its name: a version that reads back as itself, and one above the
// listed one (the same file again is no new version, and passes).
kio::Error guard_version(const kpack::Published& folder, const Listing& l, const Allowed& allowed) {
  if (std::string problem = kpack::VersionProblem(kpack::VersionText(l.version)); !problem.empty())
    return kio::Error(l.path + " : " + problem);
  if (allowed.downgrade) return kio::Error();
  for (const kpack::CatalogueEntry& e : folder.entries) {
    if (e.name != l.name || l.version > e.version) continue;
    if (l.version == e.version) {
      auto [sha256, err] = file_sha256(l.path);
      if (err) return err;
      if (sha256 == e.sha256) continue;
    }
    const std::string listed = kpack::VersionShown(e.version);
    return kio::Error(l.path + " : " + l.name + " " + kpack::VersionShown(l.version) + " is not above " + listed +
                      ", the version that " + folder.page + " lists: clients that have " + listed +
                      " would not take it; give it a higher version, or --allow-downgrade to publish it all the same");
  }
  return kio::Error();
}

// The value of a whole-number option, or nothing.
std::optional<std::int64_t> whole(const std::string& value) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < 0) return std::nullopt;
  return n;
}

int usage(const std::string& problem) {
  std::fprintf(stderr, "kpack catalogue: %s\nusage: kpack catalogue %.*s\n", problem.c_str(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

int RunCatalogue(const std::vector<std::string>& args) {
  if (args.empty()) return usage("no output folder");
  const fs::path outdir = args[0];
  std::int64_t piece = kPieceSize;
  Signing signing;
  Allowed allowed;
  std::vector<Listing> listings;
  std::set<std::string> dropped;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--unsigned" || arg == "--new-key" || arg == "--allow-downgrade") {
      (arg == "--unsigned" ? allowed.unsigned_page : arg == "--new-key" ? allowed.new_key : allowed.downgrade) = true;
      continue;
    }
    if (arg == "--drop") {
      if (i + 1 >= args.size()) return usage("no value for --drop");
      dropped.insert(args[++i]);
      continue;
    }
    if (arg == "--key" || arg == "--rotate-from" || arg == "--expires" || arg == "--serial" || arg == "--id") {
      if (i + 1 >= args.size()) return usage("no value for " + arg);
      const std::string& value = args[++i];
      if (arg == "--key") {
        signing.key = value;
      } else if (arg == "--rotate-from") {
        signing.rotate_from = value;
      } else if (arg == "--id") {
        if (!ksign::CatalogueId(value)) return usage("not a catalogue identity (1 to 128 of A-Z a-z 0-9 ._:/@+-) : " + value);
        signing.id = value;
      } else {
        const auto n = whole(value);
        if (!n) return usage("not a whole number for " + arg + " : " + value);
        // A page valid for centuries is a page that never expires; the
        // bound also keeps the expiry time well inside 64 bits.
        if (arg == "--expires" && *n > kMaxDays) return usage("--expires above " + std::to_string(kMaxDays) + " : " + value);
        (arg == "--serial" ? signing.serial : signing.days) = *n;
      }
      continue;
    }
    if (arg == "--piece-size") {
      if (i + 1 >= args.size()) return usage("no value for --piece-size");
      const std::string& value = args[++i];
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), piece);
      if (ec != std::errc() || end != value.data() + value.size() || piece <= 0)
        return usage("not a piece size : " + value);
      continue;
    }
    const std::size_t eq = arg.find('=');
    const std::string category = arg.substr(0, eq);
    if (eq == std::string::npos || std::ranges::find(kCategories, category) == std::end(kCategories))
      return usage("not CATEGORY=PACKAGE with a category of extension, common or independent : " + arg);
    Listing& l = listings.emplace_back();
    l.category = category;
    l.path = arg.substr(eq + 1);
  }

  if (signing.key.empty() && (!signing.rotate_from.empty() || signing.serial >= 0 || signing.days != kExpiresDays ||
                              !signing.id.empty() || allowed.new_key))
    return usage("--expires, --serial, --rotate-from, --new-key and --id need --key");
  if (!signing.key.empty() && allowed.unsigned_page) return usage("--unsigned and --key at once");

  auto fail = [](const kio::Error& err) {
    std::fprintf(stderr, "kpack catalogue: %s\n", err.message().c_str());
    return 1;
  };
  // Everything is decided before anything is written: a refusal leaves the
  // folder as it was.
  auto [folder, folder_err] = kpack::ReadPublished(outdir);
  if (folder_err)
    return fail(kio::Error(folder_err.message() + "; the page is not guessed at: remove it by hand to publish anew"));
  if (!signing.key.empty()) {
    if (auto err = choose_serial(folder, signing)) return fail(err);
  }
  std::string warning;
  if (auto err = guard_signing(folder, signing, allowed, warning)) return fail(err);
  std::set<std::string> names;
  for (Listing& l : listings) {
    if (auto err = describe(l)) return fail(err);
    if (!names.insert(l.name).second) return fail(kio::Error(l.path + " : a second package named " + l.name));
    if (dropped.contains(l.name)) return fail(kio::Error(l.path + " : " + l.name + " is given and dropped at once"));
    if (auto err = guard_version(folder, l, allowed)) return fail(err);
    if (auto err = guard_count(l, piece)) return fail(err);
  }
  for (const std::string& name : dropped) {
    if (std::ranges::none_of(folder.entries, [&name](const kpack::CatalogueEntry& e) { return e.name == name; }))
      return fail(kio::Error("--drop " + name + " : " + folder.page + " lists no package of that name"));
  }

  std::error_code ec;
  fs::create_directories(outdir, ec);
  if (ec) return fail(kio::Error(outdir.string() + " : " + ec.message()));
  for (Listing& l : listings) {
    if (auto err = cut(l, outdir, piece)) return fail(err);
  }
  // The page lists what the folder's page listed, each package given in
  // place of the one of its name, then the packages new to it.
  std::vector<kpack::CatalogueEntry> entries;
  std::set<std::string> placed;
  for (const kpack::CatalogueEntry& e : folder.entries) {
    if (dropped.contains(e.name) || !placed.insert(e.name).second) continue;
    const auto given = std::ranges::find(listings, e.name, &Listing::name);
    entries.push_back(given == listings.end() ? e : *given);
  }
  for (const Listing& l : listings) {
    if (!placed.contains(l.name)) entries.push_back(l);
  }

  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>catalogue</title></head><body>\n";
  std::array<std::string, 3> texts;  // as a page reader gives them back: the line feed after <p> stays
  for (std::size_t c = 0; c < texts.size(); ++c) {
    auto [text, err] = paragraph(entries, kCategories[c]);
    if (err) return fail(err);
    texts[c] = "\n" + text;
    page += "<h2>" + std::string(kCategories[c]) + "</h2>\n<p id=\"" + kCategories[c] + "\">" + html(texts[c]) + "</p>\n";
  }
  if (!signing.key.empty()) {
    auto [id, id_err] = identity(outdir, signing.id, signing.page_id);
    if (id_err) return fail(id_err);
    signing.id = id;
    auto [text, err] = signature_paragraph(signing, texts);
    if (err) return fail(err);
    page += "<p id=\"signature\">" + html(text) + "</p>\n";
  }
  page += "</body></html>\n";
  // Whole or not at all: a page cut short by a crash could read back with
  // no serial, or a lower one, and the next publish would go below it.
  const std::string list = (outdir / "list.html").string();
  if (auto err = kio::ReplaceFile(list, page, 0644, true)) return fail(kio::Error(list + " : " + err.message()));
  // The files of a dropped package go once no page lists them; a name that
  // reaches out of the folder (a page edited by hand) has none in it.
  for (const kpack::CatalogueEntry& e : folder.entries) {
    if (!dropped.contains(e.name) || e.name.find('/') != std::string::npos) continue;
    fs::remove(outdir / (e.name + ".map"), ec);
    for (std::int64_t i = 0; fs::remove(outdir / (e.name + "." + std::to_string(i)), ec); ++i) {
    }
  }
  if (!warning.empty()) std::fprintf(stderr, "kpack catalogue: warning: %s\n", warning.c_str());
  if (!signing.key.empty() && signing.days < kpack::kSignAgainDays) {
    std::fprintf(stderr,
                 "kpack catalogue: warning: the page is valid for %lld days, until %s; clients refuse it after "
                 "that moment: sign it again before then\n",
                 static_cast<long long>(signing.days), kio::Utc(signing.now + signing.days * 86400).c_str());
  }
  return 0;
}

[[maybe_unused]] const bool kCatalogue = kpack::Register({"catalogue", kUsage, RunCatalogue});

}  // namespace
