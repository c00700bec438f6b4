/*
 * Turns a catalogue page into a Published record, either from list.html on disk or from paragraph
 * texts the caller already holds. ReadPublished streams the file through the page reader and hands
 * the four texts to ReadParagraphs, which kpack status also calls for a served page. There the
 * category entries are parsed first, then the signature paragraph, and last the signature is
 * checked over those same category texts. Text that does not parse ends the read with an error
 * naming the page, while a signature that does not match only leaves verified false.
 */
#include "kpack/published.h"

#include <array>

#include "page/page.h"
#include "kdb/kdb.h"
#include "ksign/ksign.h"

namespace kpack {

namespace fs = std::filesystem;

namespace {

// The entries of one category's paragraph, numbered from 0 up to the first
// missing name, as clients read them.
kio::Error read_entries(const std::string& text, const char* category, std::vector<CatalogueEntry>& entries) {
  auto doc = kdb::Initkdb();
  if (auto err = doc.Read(text)) {
    std::string cause = err.message();  // the reader's message ends with the line it names
    while (!cause.empty() && cause.back() == '\n') cause.pop_back();
    return kio::Error("its " + std::string(category) + " paragraph is not kdb text : " + cause);
  }
  // The first gap ends the list: with 0.name, 1.name and 3.name present, two entries are read and
  // 3 is never looked at. Only the name decides this; errors from looking up the other fields are
  // dropped.
  for (std::int64_t i = 0;; ++i) {
    const std::string k = std::to_string(i) + ".";
    const kdb::Data name = doc.Get(k + "name").first;
    if (name.Kind.empty()) return kio::Error();
    CatalogueEntry& e = entries.emplace_back();
    e.category = category;
    e.name = name.Str;
    e.version = doc.Get(k + "version").first.Float;
    e.release = doc.Get(k + "release").first.Str;
    e.text = doc.Get(k + "text").first.Str;
    e.num = doc.Get(k + "num").first.Int;
    e.sha256 = doc.Get(k + "sha256").first.Str;
    e.size = doc.Get(k + "size").first.Int;
    e.key = doc.Get(k + "key").first.Str;
    e.map_size = doc.Get(k + "map_size").first.Int;
    e.map_sha256 = doc.Get(k + "map_sha256").first.Str;
  }
}

}  // namespace

std::pair<Published, kio::Error> ReadParagraphs(const std::string& where, const PageParagraphs& t) {
  Published p;
  p.page = where;
  // Captures p by reference and copies it when called, so a failed result still carries whatever
  // was filled in by then, such as entries of earlier categories.
  auto fail = [&p](const std::string& cause) { return std::pair(p, kio::Error(p.page + " : " + cause)); };
  for (std::size_t c = 0; c < 3; ++c) {
    const auto& [text, err] = t.categories[c];
    // A missing paragraph lists nothing and is no error here, but its error stays in t.categories
    // and keeps the page from being verified below.
    if (err.is(kio::Error::Kind::kNoText)) continue;
    if (err) return fail("cannot be read as a page (" + err.message() + ")");
    if (auto entries_err = read_entries(text, kCategories[c], p.entries)) return fail(entries_err.message());
  }
  const auto& [text, text_err] = t.signature;
  if (text_err.is(kio::Error::Kind::kNoText)) {
    // The entries are already in p, so an unsigned page still reports its packages.
    p.state = Published::State::kUnsigned;
    return {p, kio::Error()};
  }
  if (text_err) return fail("cannot be read as a page (" + text_err.message() + ")");

  auto doc = kdb::Initkdb();
  if (auto kdb_err = doc.Read(text)) {
    std::string cause = kdb_err.message();
    while (!cause.empty() && cause.back() == '\n') cause.pop_back();
    return fail("its signature paragraph is not kdb text : " + cause);
  }
  const kdb::Data id = doc.Get("id").first, serial = doc.Get("serial").first, expires = doc.Get("expires").first;
  // Checked before the state is set, so a kSigned page has both numbers.
  if (serial.Kind != "int" || expires.Kind != "int")
    return fail("its signature paragraph has no serial or no expiry");
  p.state = Published::State::kSigned;
  // A page signed before catalogues had an identity names none, and no client
  // takes it; the serial it had still counts for those that pinned it.
  if (id.Kind == "str" && ksign::CatalogueId(id.Str)) p.id = id.Str;
  p.serial = serial.Int;
  p.expires = expires.Int;

  const kdb::Data key = doc.Get("key").first, signature = doc.Get("signature").first;
  if (key.Kind == "str") {
    // A key that cannot be hashed leaves p.key empty, which also rules out a rotation and the
    // signature check.
    if (auto [digest, key_err] = ksign::KeySha256(key.Str); !key_err) {
      p.key = kio::Bprint(digest);
      const kdb::Data from = doc.Get("rotation.from").first, statement = doc.Get("rotation.signature").first;
      if (from.Kind == "str" && statement.Kind == "bytes") {
        // The old key must have signed the digest of the page's present key; otherwise the
        // statement is left out without an error.
        auto [vouched, rot_err] = ksign::Verify(from.Str, statement.Bytes, ksign::RotationDigest(digest));
        if (!rot_err && vouched) p.rotation = Rotation{from.Str, statement.Bytes};
      }
    }
  }
  // A non-empty p.key implies that key.Str was a string, so the check below can use it.
  bool readable = !p.id.empty() && !p.key.empty() && signature.Kind == "bytes";
  for (const auto& category : t.categories) readable = readable && !category.second;
  if (readable) {
    // The digest takes the three texts in kCategories order, along with the id, serial and expiry
    // read above.
    auto [good, verify_err] =
        ksign::Verify(key.Str, signature.Bytes,
                      ksign::CatalogueDigest(p.id, p.serial, p.expires,
                                             {t.categories[0].first, t.categories[1].first, t.categories[2].first}));
    p.verified = good && !verify_err;
  }
  return {p, kio::Error()};
}

std::pair<Published, kio::Error> ReadPublished(const fs::path& outdir) {
  Published p;
  p.page = (outdir / "list.html").string();
  auto fail = [&p](const std::string& cause) { return std::pair(p, kio::Error(p.page + " : " + cause)); };
  std::error_code ec;
  const fs::file_status status = fs::status(p.page, ec);
  // Tested before ec, because a missing file can set ec as well; a folder without a page is the
  // normal kNone result, not a failure.
  if (status.type() == fs::file_type::not_found) return {p, kio::Error()};
  if (ec) return fail(ec.message());
  if (!fs::is_regular_file(status)) return fail("not a regular file");

  auto [file, err] = kio::Open(p.page, "r");
  if (err) return fail(err.message());
  // The client's own limits: a page it would refuse is refused here too.
  const page::Limit limits;
  page::PageReader reader(limits);
  reader.Start();
  kio::Bytes block(std::size_t{1} << 20);
  for (;;) {
    auto [n, read_err] = kio::ReadFull(file, block);
    if (read_err) return fail(read_err.message());
    if (!reader.Add(kio::AsText(kio::ByteView(block).first(n)))) return fail("longer than a client reads");
    // A short block marks the end of the file. A page of exactly 2 MiB takes a third read, which
    // returns 0 bytes and ends the loop.
    if (n < block.size()) break;
  }
  PageParagraphs texts;
  texts.signature = reader.Text("signature");
  // Index c must follow kCategories, since ReadParagraphs names categories and builds the digest
  // by position.
  for (std::size_t c = 0; c < 3; ++c) texts.categories[c] = reader.Text(kCategories[c]);
  reader.Forget();
  return ReadParagraphs(p.page, texts);
}

}  // namespace kpack
