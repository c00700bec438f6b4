#include "dev/trust.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "ksign/ksign.h"

namespace {

kio::Error problem(const std::string& what) { return kio::Error("trust file : " + kio::Visible(what)); }

kio::Error cannot(std::string_view what, const kio::Error& cause) {
  return kio::Error("cannot " + std::string(what) + " : " + cause.message());
}

// The whole file and its permission bits, or the problem; a file that is not
// there is reported as `missing`. What decides trust must be the user's own:
// the checks are made on the descriptor that is then read, and a link is
// never followed, so nothing can be swapped in between.
std::pair<std::string, kio::Error> read_file(const std::string& path, bool& missing, unsigned& mode) {
  missing = false;
  // Without O_NONBLOCK a pipe put in the file's place would hold the program
  // until someone writes to it; it is refused below, as anything but a file is.
  kio::File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    missing = errno == ENOENT;
    if (errno == ELOOP) return {"", kio::Error("a symbolic link")};
    return {"", cannot("read", kio::Errno(errno))};
  }
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return {"", cannot("read", kio::Errno(errno))};
  if (!S_ISREG(st.st_mode)) return {"", kio::Error("not a regular file")};
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return {"", kio::Error("owned by another user")};
  if ((st.st_mode & 022) != 0) return {"", kio::Error("writable by group or others")};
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

// The text value `name`, or false when it is there but not text.
bool text_of(const kdb::toolbox& doc, const std::string& name, std::string& out) {
  if (!doc.Keys.contains(name)) return true;
  const kdb::Data d = doc.Get(name).first;
  if (d.Kind != "str") return false;
  out = d.Str;
  return true;
}

kio::Error read_entries(Trust& trust) {
  const kdb::toolbox& doc = trust.doc;
  for (std::size_t i = 0;; ++i) {
    const std::string n = std::to_string(i);
    if (!doc.Keys.contains(n + ".name") && !doc.Keys.contains(n + ".key")) break;
    const kdb::Data name = doc.Get(n + ".name").first, key = doc.Get(n + ".key").first;
    if (name.Kind != "str") return kio::Error(n + ".name is not text");
    std::string hex = key.Kind == "str" ? Hex64(key.Str) : "";
    if (hex.empty()) return kio::Error(n + ".key is not 64 hex digits");
    std::string from;
    if (!text_of(doc, n + ".from", from)) return kio::Error(n + ".from is not text");
    trust.entries.push_back({name.Str, std::move(hex), std::move(from)});
  }
  for (std::size_t i = 0;; ++i) {
    const std::string n = "catalogue." + std::to_string(i);
    if (!doc.Keys.contains(n + ".url") && !doc.Keys.contains(n + ".key")) break;
    CataloguePin pin;
    const kdb::Data url = doc.Get(n + ".url").first, key = doc.Get(n + ".key").first;
    if (url.Kind != "str") return kio::Error(n + ".url is not text");
    pin.url = kio::NormalUrl(url.Str);
    pin.key = key.Kind == "str" ? Hex64(key.Str) : "";
    if (pin.key.empty()) return kio::Error(n + ".key is not 64 hex digits");
    if (!text_of(doc, n + ".id", pin.id) || (doc.Keys.contains(n + ".id") && !ksign::CatalogueId(pin.id)))
      return kio::Error(n + ".id is not a catalogue identity");
    if (!text_of(doc, n + ".digest", pin.digest)) return kio::Error(n + ".digest is not text");
    if (!pin.digest.empty()) {
      auto [bytes, hex_err] = kio::Bread(pin.digest);
      if (hex_err || bytes.size() != 64) return kio::Error(n + ".digest is not 128 hex digits");
      pin.digest = kio::Bprint(bytes);
    }
    if (doc.Keys.contains(n + ".serial")) {
      const kdb::Data serial = doc.Get(n + ".serial").first;
      if (serial.Kind != "int") return kio::Error(n + ".serial is not a whole number");
      pin.serial = serial.Int;
    }
    trust.catalogues.push_back(std::move(pin));
  }
  if (doc.Keys.contains("enforce")) {
    const kdb::Data enforce = doc.Get("enforce").first;
    if (enforce.Kind != "bool") return kio::Error("enforce is not True or False");
    trust.enforce = enforce.Bool;
  }
  return kio::Error();
}

// The key sha256 of a signer's public key and its verdict for `name`; a key
// that cannot be read is untrusted.
struct KeyVerdict {
  std::string key;
  Verdict verdict = Verdict::kOther;
  kio::Error err;
};
KeyVerdict judge_key(const Trust& trust, std::string_view name, std::string_view public_key) {
  auto [digest, key_err] = ksign::KeySha256(public_key);
  if (key_err) return {"", Verdict::kOther, kio::Error("untrusted key : " + kio::Visible(key_err.message()))};
  std::string key = kio::Bprint(digest);
  const Verdict verdict = Judge(trust, name, key);
  return {std::move(key), verdict, kio::Error()};
}

// Holds an exclusive lock on a folder while it lives. The lock is taken on the
// folder itself rather than on a lock file beside the trust file: it leaves
// nothing behind, and there is no file that a neighbour could plant in its place.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) {
      err_ = cannot("lock", kio::Errno(errno));
      return;
    }
    while (::flock(fd_.fd(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = cannot("lock", kio::Errno(errno));
        return;
      }
    }
  }
  const kio::Error& error() const { return err_; }
  int fd() const { return fd_.fd(); }

 private:
  kio::File fd_;  // closing it releases the lock
  kio::Error err_;
};

}  // namespace

kio::Error PutTrust(kdb::toolbox& doc, const std::string& name, const kdb::Value& value) {
  if (!doc.Keys.contains(name)) {
    if (auto err = doc.Read(name + " = 0")) return err;
  }
  return doc.Fix(name, value);
}

std::string CatalogueFrom(std::string_view id) { return "catalogue:" + std::string(id); }

std::string Hex64(std::string_view text) {
  auto [bytes, err] = kio::Bread(text);
  if (err || bytes.size() != 32) return "";
  return kio::Bprint(bytes);
}

std::pair<Trust, kio::Error> ReadTrust(const std::string& path) {
  bool missing = false;
  unsigned mode = 0600;
  auto [text, err] = read_file(path, missing, mode);
  if (missing) return {Trust(), kio::Error()};
  auto [trust, read_err] = err ? std::pair<Trust, kio::Error>(Trust(), err) : TrustFromText(text);
  trust.exists = true;
  trust.mode = mode;
  return {std::move(trust), read_err};
}

std::pair<Trust, kio::Error> TrustFromText(std::string_view text) {
  Trust trust;
  trust.exists = true;
  if (auto read_err = trust.doc.Read(text)) {
    std::string message = read_err.message();
    if (message.ends_with('\n')) message.pop_back();
    return {std::move(trust), kio::Error(message)};
  }
  kio::Error entries_err = read_entries(trust);
  return {std::move(trust), entries_err};
}

Verdict Judge(const Trust& trust, std::string_view name, std::string_view key) {
  for (const TrustEntry& e : trust.entries) {
    if ((e.name == name || e.name == "*") && e.key == key) return Verdict::kTrusted;
  }
  return listed(trust, name) ? Verdict::kOther : Verdict::kUnknown;
}

kio::Error AddTrust(Trust& trust, std::string_view name, std::string_view key, std::string_view from) {
  const std::string n = std::to_string(trust.entries.size());
  kdb::toolbox doc = trust.doc;
  kio::Error err = PutTrust(doc, n + ".name", name);
  if (!err) err = PutTrust(doc, n + ".key", key);
  if (!err && !from.empty()) err = PutTrust(doc, n + ".from", from);
  if (err) return err;
  trust.doc = std::move(doc);
  trust.entries.push_back({std::string(name), std::string(key), std::string(from)});
  return kio::Error();
}

kio::Error ChangeTrust(const std::string& path, const std::function<kio::Error(Trust&, bool& changed)>& change) {
  FolderLock lock(kio::FolderOf(path));
  if (lock.error()) return problem(lock.error().message());
  auto [trust, err] = ReadTrust(path);
  if (err) return problem(err.message());
  bool changed = false;
  if (auto change_err = change(trust, changed)) return change_err;
  if (!changed) return kio::Error();
  auto [text, write_err] = trust.doc.Write();
  if (!write_err) {
    if (auto replace_err = kio::ReplaceFile(path, text, trust.mode, true)) write_err = cannot("write", replace_err);
  }
  if (write_err) return problem(write_err.message());
  // The rename itself reaches the disk with the folder.
  ::fsync(lock.fd());
  return kio::Error();
}

std::pair<bool, kio::Error> TrustUnpack(const std::string& path, std::string_view name,
                                        std::string_view public_key) {
  bool unknown = false;
  // Read under the lock, as every change is made, and changed by nothing.
  kio::Error err = ChangeTrust(path, [&](Trust& trust, bool&) {
    if (!trust.enforce) return kio::Error();
    if (public_key.empty()) {
      // Stripping the signature must not get round a pin; a name that no key
      // was ever trusted for still opens unsigned.
      const bool pinned = std::any_of(trust.entries.begin(), trust.entries.end(),
                                      [name](const TrustEntry& e) { return e.name == name || e.name == "*"; });
      return pinned ? kio::Error("unsigned package") : kio::Error();
    }
    auto [key, verdict, key_err] = judge_key(trust, name, public_key);
    if (key_err) return key_err;
    if (verdict == Verdict::kOther) return kio::Error("untrusted key : " + key);
    unknown = verdict == Verdict::kUnknown;
    return kio::Error();
  });
  return {unknown && !err, err};
}

std::pair<bool, kio::Error> TrustFirstUse(const std::string& path, std::string_view name,
                                          std::string_view public_key) {
  bool added = false;
  kio::Error err = ChangeTrust(path, [&](Trust& trust, bool& changed) {
    if (!trust.enforce) return kio::Error();
    auto [key, verdict, key_err] = judge_key(trust, name, public_key);
    if (key_err) return key_err;
    if (verdict == Verdict::kOther) return kio::Error("untrusted key : " + key);
    if (verdict == Verdict::kTrusted) return kio::Error();
    if (auto add_err = AddTrust(trust, name, key, kFirstUse)) return problem(add_err.message());
    changed = added = true;
    return kio::Error();
  });
  return {added && !err, err};
}

std::pair<std::string, kio::Error> TrustCatalogueKey(const std::string& path, std::string_view name,
                                                     std::string_view key, std::string_view vouched_by) {
  std::string note;
  kio::Error err = ChangeTrust(path, [&](Trust& trust, bool& changed) {
    if (!trust.enforce) return kio::Error();
    std::vector<std::size_t> own;  // the name's entries
    for (std::size_t i = 0; i < trust.entries.size(); ++i) {
      if (trust.entries[i].name == name) own.push_back(i);
    }
    if (own.empty()) {
      const std::string_view from = vouched_by.empty() ? kFirstUse : vouched_by;
      if (auto add_err = AddTrust(trust, name, key, from)) return problem(add_err.message());
      changed = true;
      note = "key now trusted";
      return kio::Error();
    }
    for (std::size_t i : own) {
      if (trust.entries[i].key == key) return kio::Error();
    }
    // An unsigned catalogue vouches for nothing: the name keeps its keys.
    if (vouched_by.empty()) return kio::Error();
    for (std::size_t i : own) {
      const std::string& from = trust.entries[i].from;
      if (from == vouched_by) continue;
      const char* by = from == kByHand ? "by hand" : from == kFirstUse ? "on first use" : "by another catalogue";
      return kio::Error(kio::Visible(name) + " : key not replaced : pinned " + by);
    }
    // Every key of the name came from this catalogue: the new one takes their place.
    for (std::size_t i : own) {
      if (auto fix_err = trust.doc.Fix(std::to_string(i) + ".key", key)) return problem(fix_err.message());
      trust.entries[i].key = std::string(key);
    }
    changed = true;
    note = "key replaced";
    return kio::Error();
  });
  if (err) note.clear();
  return {note, err};
}
