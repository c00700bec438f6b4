#include "dev/catalogue.h"

#include <cmath>
#include <cstdio>

#include "dev/dev.h"
#include "dev/signed_catalogue.h"
#include "dev/trust.h"
#include "kcom/kcom.h"
#include "kdb/kdb.h"

namespace {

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

// The entries of one category, read from the text of its paragraph.
// Entries are numbered from 0 and end at the first missing name.
std::pair<std::vector<pkg_db>, kio::Error> get_pkg(const std::pair<std::string, kio::Error>& paragraph) {
  const auto& [text, err] = paragraph;
  if (err) return {{}, err};
  kdb::toolbox db = kdb::Initkdb();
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

}  // namespace

Catalogue ReadCatalogue(const std::string& base) {
  Catalogue catalogue;
  // Each signed response brings every paragraph that its signature covers,
  // so that each category is taken from a response verified on its own.
  const std::vector<kcom::PageTexts> pages =
      kcom::Gettxts(base + "list.html", {kCategoryIds.begin(), kCategoryIds.end()},
                    {std::string(kSignatureId), std::string(kCategoryIds[0]), std::string(kCategoryIds[1]),
                     std::string(kCategoryIds[2])});
  CatalogueTrust trust = CheckCatalogue(kTrustFile, base, pages);
  catalogue.refused = std::move(trust.refused);
  catalogue.note = std::move(trust.note);
  if (catalogue.refused) return catalogue;
  for (std::size_t c = 0; c < kCategoryIds.size(); ++c) {
    std::tie(catalogue.entries[c], catalogue.errors[c]) = get_pkg(pages[c].texts.front());
    for (pkg_db& entry : catalogue.entries[c]) entry.vouched = trust.vouched;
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

}  // namespace

bool ShowCatalogueLines(const Catalogue& catalogue, const std::string& base) {
  if (catalogue.refused) {
    MarkFailed();
    std::printf("%s\n", catalogue.refused.message().c_str());
    return false;
  }
  if (!catalogue.note.empty()) std::printf("%s\n", catalogue.note.c_str());
  if (catalogue.failed()) {
    MarkFailed();
    const std::string line = "web error : " + shown(catalogue.errors[0]) + " " + shown(catalogue.errors[1]) + " " +
                             shown(catalogue.errors[2]) + "\n";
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
