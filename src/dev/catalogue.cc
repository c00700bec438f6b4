#include "dev/catalogue.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <set>

#include "dev/dev.h"
#include "dev/download.h"
#include "dev/signed_catalogue.h"
#include "dev/trust.h"
#include "kcom/kcom.h"
#include "kdb/kdb.h"
#include "kio/kio.h"

namespace {

// The fields of an entry ("3.name", ...), in the order they are taken.
enum Field { kName, kVersion, kRelease, kText, kNum, kSha256, kSize, kKey, kMapSize, kMapSha256, kFields };
constexpr std::array<std::string_view, kFields> kFieldNames = {"name", "version", "release", "text",     "num",
                                                               "sha256", "size", "key", "map_size", "map_sha256"};

// The largest chunk map a catalogue may declare: that of a package of some
// 100 GiB, far more than any entry needs, and all that a download holds of it.
constexpr std::int64_t kMapSizeBound = std::int64_t{64} << 20;

// Where each field of an entry is stored in the document, or -1.
using Positions = std::array<std::int64_t, kFields>;

// The fields that every entry has, read as kdb::toolbox::At gives them (a
// field of another kind, or none, reads as empty or zero), straight from the
// document's storage: a long catalogue has hundreds of thousands of them,
// and a whole kdb::Data for each cost more than the reading of its text.
int code(const kdb::toolbox& db, const Positions& at, Field f) { return at[f] < 0 ? -1 : db.Kinds[at[f]] & 15; }
std::string str_field(const kdb::toolbox& db, const Positions& at, Field f) {
  return code(db, at, f) == kdb::kStr ? kio::AsText(db.Blobs[db.Values[at[f]]]) : std::string();
}
double float_field(const kdb::toolbox& db, const Positions& at, Field f) {
  return code(db, at, f) == kdb::kFloat ? db.Floats[db.Values[at[f]]] : 0.0;
}
std::int64_t int_field(const kdb::toolbox& db, const Positions& at, Field f) {
  return code(db, at, f) == kdb::kInt ? db.Values[at[f]] : 0;
}

// Reads the declared size, hash and key of an entry. A value that is there
// but malformed is never taken as not declared: the entry is marked, and is
// not downloaded.
void read_declared(const kdb::toolbox& db, const Positions& at, pkg_db& entry) {
  auto hex = [&](Field f, std::string& out) {
    if (at[f] < 0 || !entry.invalid.empty()) return;
    const kdb::Data d = db.At(at[f]);
    out = d.Kind == "str" ? Hex64(d.Str) : "";
    if (out.empty()) entry.invalid = "invalid " + std::string(kFieldNames[f]);
  };
  hex(kSha256, entry.sha256);
  if (at[kSize] >= 0 && entry.invalid.empty()) {
    const kdb::Data d = db.At(at[kSize]);
    if (d.Kind == "int" && d.Int >= 0) entry.size = d.Int;
    else entry.invalid = "invalid size";
  }
  hex(kKey, entry.key);
  if (at[kMapSize] >= 0 && entry.invalid.empty()) {
    const kdb::Data d = db.At(at[kMapSize]);
    if (d.Kind == "int" && d.Int >= 0 && d.Int <= kMapSizeBound) entry.map_size = d.Int;
    else entry.invalid = "invalid map_size";
  }
  hex(kMapSha256, entry.map_sha256);
  // The count of pieces comes from outside and sizes what a download holds
  // for them; an empty file is in none, as the original form downloads it.
  if (entry.invalid.empty() && !kcom::Countable(entry.num, entry.size)) entry.invalid = "invalid num";
}

// The entry number of a name's first component as std::to_string writes it
// ("0", "17"; never "017" or "+1"), below `bound`; or -1.
std::int64_t entry_number(std::string_view digits, std::size_t bound) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return -1;
  std::size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n >= bound) return -1;
  }
  return static_cast<std::int64_t>(n);
}

// What a listing takes of a catalogue. A page at the page limit could hold
// millions of tiny entries, each of which costs far more in memory than its
// bytes of text (its stored name and value, then its entry of the list), so
// a category's document may hold at most kDocumentEntries entries (counted
// by the line feeds and semicolons that end them, before any is stored) and
// the three categories at most kListedEntries entries of the list together.
// A real catalogue, of five or so values to an entry, stays far below both.
constexpr std::size_t kDocumentEntries = 1'000'000;
constexpr std::size_t kListedEntries = 400'000;

// Whether `text` holds at least `bound` bytes that are one of `ends`. Each
// is found by memchr, which passes over the bytes between in wide steps, and
// the count stops at the bound: a line is some thirty bytes, and a byte at a
// time cost more than the rest of the reading's walk.
bool ends_at_least(std::string_view text, std::initializer_list<char> ends, std::size_t bound) {
  std::size_t count = 0;
  for (const char end : ends) {
    for (const char *p = text.data(), *last = text.data() + text.size(); count < bound; ++p, ++count) {
      p = static_cast<const char*>(std::memchr(p, end, static_cast<std::size_t>(last - p)));
      if (p == nullptr) break;
    }
  }
  return count >= bound;
}

// The entries of one category, read from the text of its paragraph, which
// is given back as soon as it is read; `listed` counts the entries that the
// categories before it took. Entries are numbered from 0 and end at the
// first missing name.
std::pair<std::vector<pkg_db>, kio::Error> get_pkg(std::string_view id, std::pair<std::string, kio::Error> paragraph,
                                                   std::size_t& listed) {
  auto& [text, err] = paragraph;
  if (err) return {{}, err};
  const auto too_many = [&](const std::string& what) {
    kio::Cause("catalogue " + std::string(id), what);
    return std::pair<std::vector<pkg_db>, kio::Error>({}, kio::Error("parse fail"));
  };
  // Every entry but the last ends with a line feed or a semicolon (one in a
  // value counts too, which can only overcount).
  if (ends_at_least(text, {'\n', ';'}, kDocumentEntries)) {
    return too_many("more than " + std::to_string(kDocumentEntries) + " entries in the category's text");
  }
  kdb::toolbox db = kdb::Initkdb();
  if (auto read_err = db.Read(text)) {
    std::string cause = read_err.message();
    if (cause.ends_with('\n')) cause.pop_back();
    kio::Cause("catalogue " + std::string(id), kio::Visible(cause));
    return {{}, read_err};
  }
  std::string().swap(text);
  const std::size_t room = kListedEntries - listed;
  // One walk over the stored names finds every field: a long catalogue's
  // names, looked up one by one, would each cost a miss of the cache. An
  // entry has at least its name, so no number reaches the count of names;
  // none beyond the room left is kept, as the list could not take it.
  std::vector<Positions> found;
  for (const auto [name, p] : db.Keys) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) continue;
    const auto f = std::find(kFieldNames.begin(), kFieldNames.end(), name.substr(dot + 1));
    const std::int64_t i = entry_number(name.substr(0, dot), db.Keys.size());
    if (f == kFieldNames.end() || i < 0 || static_cast<std::size_t>(i) > room) continue;
    if (static_cast<std::size_t>(i) >= found.size()) {
      Positions none;
      none.fill(-1);
      found.resize(static_cast<std::size_t>(i) + 1, none);
    }
    found[static_cast<std::size_t>(i)][f - kFieldNames.begin()] = p;
  }
  std::size_t count = 0;
  while (count < found.size() && found[count][kName] >= 0) ++count;
  if (count > room) {
    return too_many("more than " + std::to_string(kListedEntries) + " entries in the catalogue's categories");
  }
  listed += count;
  std::vector<pkg_db> list(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Positions& at = found[i];
    list[i].name = str_field(db, at, kName);
    list[i].version = float_field(db, at, kVersion);
    list[i].release = str_field(db, at, kRelease);
    list[i].text = str_field(db, at, kText);
    list[i].num = int_field(db, at, kNum);
    read_declared(db, at, list[i]);
  }
  return {std::move(list), kio::Error()};
}

}  // namespace

void SayCause(const kcom::Notice& notice) {
  static std::set<std::string> said;
  if (!notice.once.empty() && !said.insert(notice.once).second) return;
  kio::Cause(notice.what, notice.cause);
}

Catalogue ReadCatalogue(const std::string& base, bool record) {
  Catalogue catalogue;
  // Each signed response brings every paragraph that its signature covers,
  // so that each category is taken from a response verified on its own.
  std::vector<CatalogueResponse> pages;
  for (kcom::PageTexts& page :
       kcom::Gettxts(base + "list.html", {kCategoryIds.begin(), kCategoryIds.end()},
                     {std::string(kSignatureId), std::string(kCategoryIds[0]), std::string(kCategoryIds[1]),
                      std::string(kCategoryIds[2])},
                     SayCause)) {
    // The texts come in the order of the ids asked for: the category's own,
    // then those above (all of them, unless the page is an earlier one's again).
    CatalogueResponse& r = pages.emplace_back();
    catalogue.failures[pages.size() - 1] = page.failure;
    auto& t = page.texts;
    r.same = page.same;
    r.own = std::move(t[0]);
    if (t.size() == 5) {
      r.signature = std::move(t[1]);
      r.extension = std::move(t[2]);
      r.common = std::move(t[3]);
      r.independent = std::move(t[4]);
    }
  }
  CatalogueTrust trust = CheckCatalogue(kTrustFile, base, pages, record);
  catalogue.refused = std::move(trust.refused);
  catalogue.note = std::move(trust.note);
  if (catalogue.refused) {
    // What kept the page is still said, but none of it is used.
    for (std::size_t c = 0; c < kCategoryIds.size(); ++c) catalogue.errors[c] = pages[c].own.second;
    return catalogue;
  }
  // Only each category's own text is read from here on: the others go back
  // now, and each own text once its document is read.
  for (CatalogueResponse& page : pages) page.signature = page.extension = page.common = page.independent = {};
  std::size_t listed = 0;
  for (std::size_t c = 0; c < kCategoryIds.size(); ++c) {
    std::tie(catalogue.entries[c], catalogue.errors[c]) =
        get_pkg(kCategoryIds[c], std::move(pages[c].own), listed);
    for (pkg_db& entry : catalogue.entries[c]) entry.vouched_by = trust.vouched_by;
  }
  return catalogue;
}

namespace {

// The text of a category's error as the "web error" line shows it. A kdb
// error quotes a line of the catalogue, which is made visible, and ends with
// a line feed of its own, which stays.
std::string shown(const kio::Error& err) {
  std::string text = err.str();
  const bool line_feed = !text.empty() && text.back() == '\n';
  if (line_feed) text.pop_back();
  return kio::Visible(text) + (line_feed ? "\n" : "");
}

// A failed fetch of the page in plain words, as a failed download is said,
// with what kept any response named where a person would act on it.
std::string fetch_words(const kcom::PageFailure& f, const kio::Error& err) {
  using transfer::Outcome;
  using transfer::Unreached;
  using Trouble = kcom::Notice::Trouble;
  kcom::Notice said;
  said.status = f.status;
  said.tries = f.tries;
  switch (f.outcome) {
    case Outcome::kStatus:
      said.trouble = Trouble::kStatus;
      break;
    case Outcome::kBody:
      said.trouble = Trouble::kBody;
      break;
    case Outcome::kSink:
      return "not a catalogue page";  // longer than any page is read
    case Outcome::kNoResponse:
      switch (f.unreached) {
        case Unreached::kUnknownHost:
          return "unknown host";
        case Unreached::kCertificate:
          return "certificate not trusted";
        case Unreached::kRedirect:
          return "redirect not followed";
        case Unreached::kRefused:
        case Unreached::kTimedOut:
        case Unreached::kOther:
          break;
      }
      {
        const char* why = f.unreached == Unreached::kRefused    ? " (connection refused)"
                          : f.unreached == Unreached::kTimedOut ? " (timed out)"
                                                                : "";
        return std::string("no answer from the server") + why +
               (f.tries > 1 ? ", gave up after " + std::to_string(f.tries) + " tries" : "");
      }
    case Outcome::kOk:
    case Outcome::kStopped:
      break;
  }
  return PlainWords(said, err);
}

// Why the catalogue could not be read, in plain words, for one line. A page
// that was not had, or not read, fails its three fetches alike: the first
// failure says it. A page read without any category is no catalogue;
// otherwise each category that failed is named.
std::string trouble_words(const Catalogue& catalogue) {
  using Kind = kio::Error::Kind;
  for (std::size_t c = 0; c < kCategoryIds.size(); ++c) {
    const kio::Error& err = catalogue.errors[c];
    if (catalogue.failures[c].unreadable) return "not a catalogue page";
    if (err.is(Kind::kNoPage)) return fetch_words(catalogue.failures[c], err);
  }
  if (std::all_of(catalogue.errors.begin(), catalogue.errors.end(),
                  [](const kio::Error& e) { return e.is(Kind::kNoText); })) {
    return "not a catalogue page";
  }
  std::string words;
  for (std::size_t c = 0; c < kCategoryIds.size(); ++c) {
    const kio::Error& err = catalogue.errors[c];
    if (!err) continue;
    if (!words.empty()) words += ", ";
    words += err.is(Kind::kNoText) ? "no " + std::string(kCategoryIds[c]) + " paragraph"
                                   : std::string(kCategoryIds[c]) + " not readable";
  }
  return words;
}

}  // namespace

bool ShowCatalogueLines(Run& run, const Catalogue& catalogue, const std::string& base) {
  // The forms beyond the dialogue say a pinned catalogue that could not be
  // fetched as any other: by what kept it.
  const bool plain = !run.framed;
  if (catalogue.refused && !(plain && catalogue.refused.is(kio::Error::Kind::kNoPage))) {
    run.Fail();
    std::printf("%s\n", catalogue.refused.message().c_str());
    return false;
  }
  if (!catalogue.note.empty()) std::printf("%s\n", catalogue.note.c_str());
  if (catalogue.failed()) {
    run.Fail();
    const std::string line = plain ? "catalogue : " + trouble_words(catalogue) + "\n"
                                   : "web error : " + shown(catalogue.errors[0]) + " " +
                                         shown(catalogue.errors[1]) + " " + shown(catalogue.errors[2]) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (!base.ends_with('/')) {
      std::fflush(stdout);
      std::fprintf(stderr,
                   "dev: hint: the base URL %s has no final \"/\", so the catalogue was looked for at %s\n",
                   kio::Visible(base).c_str(), kio::Visible(base + "list.html").c_str());
    }
  }
  return true;
}

const pkg_db* FindByName(const Catalogue& catalogue, std::string_view name) {
  const pkg_db* best = nullptr;
  for (const auto& entries : catalogue.entries) {
    for (const pkg_db& e : entries) {
      if (e.name == name && (best == nullptr || e.version > best->version)) best = &e;
    }
  }
  return best;
}
