// The download command: lists the catalogue's three categories as one
// numbered list and downloads the packages whose numbers the user types.
#include <malloc.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dev/dev.h"
#include "dev/interrupt.h"
#include "dev/live.h"
#include "dev/trust.h"
#include "kcom/kcom.h"
#include "kdb/kdb.h"
#include "kio/kio.h"

std::string URL = "https://pkg.example.com/Vandoria_Sub0/data/";

namespace {

// One catalogue entry; `num` is the number of pieces on the server. The
// last fields are what the catalogue may declare about the package file.
struct pkg_db {
  std::string name;
  double version = 0;
  std::string release;
  std::string text;
  std::int64_t num = 0;
  std::int64_t size = -1;  // length in bytes; -1 when not declared
  std::string sha256;      // of the whole file, lowercase hex; empty when not declared
  std::string key;         // key sha256 of the publisher's signing key; empty when not declared
  std::string invalid;     // the first of them that is declared but malformed
};

// Reads the declared size, hash and key of entry `key` ("3."). A value that
// is there but malformed is never taken as not declared: the entry is marked,
// and is not downloaded.
void read_declared(const kdb::toolbox& db, const std::string& key, pkg_db& entry) {
  auto hex = [&](const char* field, std::string& out) {
    if (!db.Keys.contains(key + field) || !entry.invalid.empty()) return;
    const kdb::Data d = db.Get(key + field).first;
    out = d.Kind == "str" ? Hex64(d.Str) : "";
    if (out.empty()) entry.invalid = std::string("invalid ") + field;
  };
  hex("sha256", entry.sha256);
  if (db.Keys.contains(key + "size") && entry.invalid.empty()) {
    const kdb::Data d = db.Get(key + "size").first;
    if (d.Kind == "int" && d.Int >= 0) entry.size = d.Int;
    else entry.invalid = "invalid size";
  }
  hex("key", entry.key);
}

// The entries of one category, read from the paragraph `id` of the catalogue
// page. Entries are numbered from 0 and end at the first missing name.
std::pair<std::vector<pkg_db>, kio::Error> get_pkg(const std::string& id) {
  kdb::toolbox db = kdb::Initkdb();
  auto [text, err] = kcom::Gettxt(URL + "list.html", id);
  if (err) return {{}, err};
  if (auto read_err = db.Read(text)) return {{}, read_err};
  std::size_t count = 0;
  while (db.Keys.contains(std::to_string(count) + ".name")) ++count;
  std::vector<pkg_db> list(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string key = std::to_string(i) + ".";
    list[i].name = db.Get(key + "name").first.Str;
    list[i].version = db.Get(key + "version").first.Float;
    list[i].release = db.Get(key + "release").first.Str;
    list[i].text = db.Get(key + "text").first.Str;
    list[i].num = db.Get(key + "num").first.Int;
    read_declared(db, key, list[i]);
  }
  return {std::move(list), kio::Error()};
}

// "%.4f", with infinities as "+Inf" and "-Inf" and not-a-number as "NaN".
std::string four_decimals(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.4f", v);
  return std::string(buf, static_cast<std::size_t>(n));
}

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The text of a category's error as the "web error" line shows it. A kdb
// error quotes a line of the catalogue, which is made visible, and ends with
// a line feed of its own, which stays.
std::string shown(const kio::Error& err) {
  std::string text = err.str();
  const bool line_feed = !text.empty() && text.back() == '\n';
  if (line_feed) text.pop_back();
  return kio::Visible(text) + (line_feed ? "\n" : "");
}

// The categories are read one after another, each into memory of about the
// same size. While they are read, memory that one category frees stays with
// the program for the next, rather than going back to the system to be
// faulted in again (first touches were a third of a long listing's time).
// Afterwards what is free goes back, and the allocator keeps the settings
// that its own sliding rule reaches once large blocks have been freed
// (setting them ends that rule): blocks under 32 MiB come from the heap, so
// that a transfer's receive buffer is reused rather than mapped, faulted in
// and unmapped for every piece, and more than 64 MiB free at the heap's top
// goes back.
class KeepFreedMemory {
 public:
  KeepFreedMemory() {
    ::mallopt(M_MMAP_THRESHOLD, kLargest);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  ~KeepFreedMemory() {
    ::mallopt(M_TRIM_THRESHOLD, 2 * kLargest);
    ::malloc_trim(0);
  }
  KeepFreedMemory(const KeepFreedMemory&) = delete;
  KeepFreedMemory& operator=(const KeepFreedMemory&) = delete;

 private:
  static constexpr int kLargest = 32 << 20;  // the sliding rule's upper bound
};

}  // namespace

void func1() {
  std::optional<KeepFreedMemory> keep(std::in_place);
  auto [ext, ext_err] = get_pkg("extension");
  auto [com, com_err] = get_pkg("common");
  auto [ind, ind_err] = get_pkg("independent");
  keep.reset();
  double progress = 0.0;

  struct Category {
    const std::vector<pkg_db>& entries;
    std::string_view tag;
  };
  const std::array<Category, 3> categories = {{{ext, "ext"}, {com, "com"}, {ind, "ind"}}};

  if (ext_err || com_err || ind_err) {
    MarkFailed();
    print("web error : " + shown(ext_err) + " " + shown(com_err) + " " + shown(ind_err) + "\n");
    if (!URL.ends_with('/')) {
      std::fflush(stdout);
      std::fprintf(stderr,
                   "dev: hint: the base URL %s has no final \"/\", so the catalogue was looked for at %s\n",
                   kio::Visible(URL).c_str(), kio::Visible(URL + "list.html").c_str());
    }
  } else {
    constexpr std::size_t kPrintChunk = 64 << 10;
    std::string out;
    out.reserve(kPrintChunk + 4096);
    std::int64_t number = 0;
    for (const auto& [entries, tag] : categories) {
      for (const pkg_db& e : entries) {
        out += kio::PadLeft(std::to_string(number++), 2);
        out += ' ';
        out += kio::PadLeft(kio::Visible(e.name), 15);
        out += "  ";
        out += tag;
        out += '@';
        out += four_decimals(e.version);
        out += ' ';
        out += kio::Visible(e.release);
        out += "  ";
        out += kio::Visible(e.text);
        out += '\n';
        if (out.size() >= kPrintChunk) {  // a long listing is never held whole
          print(out);
          out.clear();
        }
      }
    }
    print(out);
  }

  for (;;) {
    bool ended = false;
    std::string answer = kio::Input("Download Num [-1, N] : ", &ended);
    if (ended) return;  // nothing more will be typed
    std::int64_t n = kio::ParseInt(answer);
    if (n < 0) return;
    const pkg_db* entry = nullptr;
    for (const auto& category : categories) {
      const auto size = static_cast<std::int64_t>(category.entries.size());
      if (n < size) {
        entry = &category.entries[static_cast<std::size_t>(n)];
        break;
      }
      n -= size;
    }
    if (entry == nullptr) return;
    // A name with "/" would leave the program's directory; one with a NUL
    // byte would name another file than the one shown, and one with a
    // control character (or bytes that are not UTF-8) could not be shown as
    // it is, on the terminal or as a file name.
    if (entry->name.find('/') != std::string::npos || kio::HasControl(entry->name)) {
      MarkFailed();
      print("cannot download : invalid name\n");
      continue;
    }
    if (!entry->invalid.empty()) {
      MarkFailed();
      print("cannot download : " + entry->invalid + "\n");
      continue;
    }
    const std::string path = "./" + entry->name + "_dwn.webp";
    LiveLine live;
    DownloadLine line(entry->name, std::chrono::steady_clock::now());
    std::int64_t piece = -1;  // the piece on the line
    kio::Error err;
    {
      Interruptible interruptible;
      err = kcom::Download(URL, entry->name, entry->num, path, progress,
                           [&](const kcom::Transfer& t) {
                             if (t.done) {
                               live.Erase();  // before any line that the end of the download brings
                             } else {
                               line.Add(t, std::chrono::steady_clock::now());
                               // Each new piece is shown, however quick.
                               live.Draw([&](std::size_t width) { return line.Text(width); },
                                         std::exchange(piece, t.piece) != t.piece);
                             }
                             return !Interrupted();
                           },
                           kcom::Expect{entry->size, entry->sha256});
    }
    live.Erase();
    if (Interrupted() && err.message() == "download stopped") {
      print("download interrupted : the next download of " + kio::Visible(entry->name) + " resumes it\n");
      return;
    }
    if (err) MarkFailed();
    print(err ? err.message() + "\n" : "download : " + path + "\n");
    if (!err && !entry->key.empty()) {
      auto [added, trust_err] = TrustCatalogueKey(kTrustFile, entry->name, entry->key);
      if (trust_err) {
        MarkFailed();
        print(trust_err.message() + "\n");
      }
      if (added) print(kio::Visible(entry->name) + " : key now trusted\n");
    }
    // An interrupt that came as the download ended still ends the command.
    if (Interrupted()) return;
  }
}
