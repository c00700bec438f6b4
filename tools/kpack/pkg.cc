// kpack pkg OUT [OPTIONS] [OS]=PATH...: a package, the file `dev unpack`
// reads. Chunk 0 is the info document, chunk 1 the signature document (empty
// unless --key is given), chunk 2 + d the archive of the d-th payload.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "kdb/kdb.h"
#include "kpack/command.h"
#include "kpack/fixture.h"
#include "kpack/keys.h"
#include "kpack/kpack.h"
#include "kpack/version.h"
#include "ksign/ksign.h"
#include "ksign/openssl_ptr.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "OUT [OPTIONS] [OS]=PATH...  a package with one payload per OS=PATH, in order: OS is the\n"
    "      operating-system number it is for (0: every system; empty: no OS entry is written, the\n"
    "      --info text has it), PATH a directory (archived; its first entry by name must be a\n"
    "      folder) or an archive file (stored as it is).\n"
    "      --info FILE    kdb text that the info document starts from\n"
    "      --name TEXT  --version NUMBER  --text TEXT  --release TEXT   info fields\n"
    "      --key FILE     RSA private key (PEM) that signs every payload\n"
    "      --public FILE  text stored as the signer's key (default: the PEM of the key's public half)\n"
    "      --salt N       PSS salt length in bytes (default 64)";

struct Payload {
  std::optional<std::int64_t> os;  // none: the info text names it
  std::string path;
};

struct Options {
  std::string out, info_base, key_file, public_file;
  std::optional<std::string> name, text, release;
  std::optional<double> version;
  std::string version_text;  // as given to --version
  int salt = 64;
  std::vector<Payload> payloads;
};

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::pair<Options, kio::Error> parse(const std::vector<std::string>& args) {
  Options o;
  if (args.empty()) return {o, kio::Error("no output file")};
  o.out = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.starts_with("--")) {
      if (i + 1 >= args.size()) return {o, kio::Error("no value for " + arg)};
      const std::string& value = args[++i];
      if (arg == "--info") {
        if (!fs::is_regular_file(value)) return {o, kio::Error("no such file : " + value)};
        o.info_base = kpack::ReadText(value);
      } else if (arg == "--name") {
        o.name = value;
      } else if (arg == "--text") {
        o.text = value;
      } else if (arg == "--release") {
        o.release = value;
      } else if (arg == "--version") {
        if (!(o.version = number<double>(value))) return {o, kio::Error("not a number : " + value)};
        o.version_text = value;
      } else if (arg == "--key") {
        o.key_file = value;
      } else if (arg == "--public") {
        o.public_file = value;
      } else if (arg == "--salt") {
        auto salt = number<int>(value);
        if (!salt || *salt < 0) return {o, kio::Error("not a salt length : " + value)};
        o.salt = *salt;
      } else {
        return {o, kio::Error("unknown option " + arg)};
      }
      continue;
    }
    std::size_t eq = arg.find('=');
    if (eq == std::string::npos) return {o, kio::Error("not OS=PATH : " + arg)};
    Payload p{std::nullopt, arg.substr(eq + 1)};
    if (eq > 0 && !(p.os = number<std::int64_t>(std::string_view(arg).substr(0, eq))))
      return {o, kio::Error("not an OS number : " + arg)};
    o.payloads.push_back(std::move(p));
  }
  return {o, kio::Error()};
}

// `base`, then each field, as a kdb text: an entry read again later takes
// the later value, so the options win over the base text.
std::pair<std::string, kio::Error> info_text(const Options& o) {
  auto doc = kdb::Initkdb();
  if (auto err = doc.Read(o.info_base)) return {"", err};
  auto set = [&doc](const std::string& key, const kdb::Value& value) {
    doc.Read(key + " = 0");
    return doc.Fix(key, value);
  };
  kio::Error err;
  if (o.name && !err) err = set("name", *o.name);
  if (o.version && !err) err = set("version", *o.version);
  if (o.text && !err) err = set("text", *o.text);
  if (o.release && !err) err = set("release", *o.release);
  for (std::size_t d = 0; d < o.payloads.size() && !err; ++d) {
    if (o.payloads[d].os) err = set("pkg" + std::to_string(d), *o.payloads[d].os);
  }
  if (err) return {"", err};
  return doc.Write();
}

// A version that clients would read as another number than the one
// written is refused: as given to --version, or, in the --info text, as
// its number's own shortest text (the text itself is not kept by the reader).
kio::Error check_version(const Options& o) {
  std::string problem;
  if (o.version) {
    problem = kpack::VersionProblem(o.version_text);
  } else {
    auto doc = kdb::Initkdb();
    const kdb::Data version = doc.Read(o.info_base) ? kdb::Data() : doc.Get("version").first;
    if (version.Kind == "float") problem = kpack::VersionProblem(kpack::VersionText(version.Float));
  }
  return problem.empty() ? kio::Error() : kio::Error(problem);
}

// The signature that `dev unpack` checks: the signed message is SHA3-512 of
// the info document followed by the payload, signed as kpack::Sign signs.
std::pair<kio::Bytes, kio::Error> sign_payload(EVP_PKEY* key, std::string_view info, const std::string& payload,
                                              int salt) {
  ksign::Sha3 hasher;
  hasher.Update(kio::AsBytes(info));
  auto [file, err] = kio::Open(payload, "r");
  if (err) return {{}, err};
  kio::Bytes buffer(std::size_t{1} << 20);
  for (std::size_t got = buffer.size(); got == buffer.size();) {
    auto [n, read_err] = kio::ReadFull(file, buffer);
    if (read_err) return {{}, read_err};
    got = n;
    hasher.Update(kio::ByteView(buffer).first(n));
  }
  return kpack::Sign(key, hasher.Finish(), salt);
}

std::pair<std::string, kio::Error> signature_text(const std::string& public_key,
                                                 const std::vector<kio::Bytes>& signatures) {
  std::string tmpl = "public = 0";
  for (std::size_t d = 0; d < signatures.size(); ++d) tmpl += "\npkg" + std::to_string(d) + " = 0";
  auto doc = kdb::Initkdb();
  kio::Error err = doc.Read(tmpl);
  if (!err) err = doc.Fix("public", public_key);
  for (std::size_t d = 0; d < signatures.size() && !err; ++d) err = doc.Fix("pkg" + std::to_string(d), signatures[d]);
  if (err) return {"", err};
  return doc.Write();
}

// `dev unpack` puts in place the top entry of a payload's tree, the first
// by name, and only a folder can be put in place: a tree whose first entry
// is a file makes a package that never unpacks.
kio::Error check_top(const std::string& dir) {
  std::string first;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (first.empty() || name < first) first = name;
  }
  if (ec) return kio::Error(dir + " : " + ec.message());
  if (first.empty() || fs::is_directory(fs::symlink_status(fs::path(dir) / first, ec))) return kio::Error();
  return kio::Error("top entry is not a folder : " + (fs::path(dir) / first).string() +
                    " (unpack puts the first entry by name in place: put the tree in one folder)");
}

kio::Error make_package(const Options& o, std::vector<std::string>& archives) {
  // Directories are archived beside the package first: the archive is what
  // is signed and stored.
  for (std::size_t d = 0; d < o.payloads.size(); ++d) {
    const std::string& path = o.payloads[d].path;
    if (!fs::is_directory(path)) {
      archives.push_back(path);
      continue;
    }
    if (auto err = check_top(path)) return err;
    archives.push_back(o.out + ".payload" + std::to_string(d));
    if (auto err = kpack::Zip(path, archives.back())) return err;
  }
  auto [info, info_err] = info_text(o);
  if (info_err) return info_err;

  std::string signature;
  if (!o.key_file.empty()) {
    auto [key, key_err] = kpack::LoadPrivateKey(o.key_file);
    if (key_err) return key_err;
    auto [public_key, public_err] = kpack::PublicPem(key.get());
    if (public_err) return public_err;
    if (!o.public_file.empty()) {
      if (!fs::is_regular_file(o.public_file)) return kio::Error("no such file : " + o.public_file);
      public_key = kpack::ReadText(o.public_file);
    }
    std::vector<kio::Bytes> signatures;
    for (const std::string& archive : archives) {
      auto [sig, sig_err] = sign_payload(key.get(), info, archive, o.salt);
      if (sig_err) return sig_err;
      signatures.push_back(std::move(sig));
    }
    auto [text, text_err] = signature_text(public_key, signatures);
    if (text_err) return text_err;
    signature = std::move(text);
  }

  kpack::Container package;
  package.subtype = kio::ToBytes("KPKG");
  package.reserved = ksc::Crc32hash(kio::AsBytes(info));
  kio::Bytes crc1 = ksc::Crc32hash(kio::AsBytes(signature));
  package.reserved.insert(package.reserved.end(), crc1.begin(), crc1.end());
  package.chunks = {kpack::Text(info), kpack::Text(signature)};
  for (const std::string& archive : archives) package.chunks.push_back(kpack::Chunk{{}, archive, {}});
  return kpack::Write(package, o.out);
}

int RunPkg(const std::vector<std::string>& args) {
  auto [options, err] = parse(args);
  if (err) {
    std::fprintf(stderr, "kpack pkg: %s\nusage: kpack pkg %.*s\n", err.message().c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  if (auto version_err = check_version(options)) {
    std::fprintf(stderr, "kpack pkg: %s\n", version_err.message().c_str());
    return 1;
  }
  std::vector<std::string> archives;
  err = make_package(options, archives);
  for (std::size_t d = 0; d < archives.size(); ++d) {
    std::error_code ec;
    if (archives[d] != options.payloads[d].path) fs::remove(archives[d], ec);
  }
  if (err) {
    std::fprintf(stderr, "kpack pkg: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}

[[maybe_unused]] const bool kPkg = kpack::Register({"pkg", kUsage, RunPkg});

}  // namespace
