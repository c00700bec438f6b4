#include "kpack/published.h"

#include <array>

#include "page/page.h"
#include "kdb/kdb.h"
#include "ksign/ksign.h"

namespace kpack {

namespace fs = std::filesystem;

std::pair<Published, kio::Error> ReadPublished(const fs::path& outdir) {
  Published p;
  p.page = (outdir / "list.html").string();
  auto fail = [&p](const std::string& cause) { return std::pair(p, kio::Error(p.page + " : " + cause)); };
  std::error_code ec;
  const fs::file_status status = fs::status(p.page, ec);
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
    if (n < block.size()) break;
  }
  auto [text, text_err] = reader.Text("signature");
  if (text_err.is(kio::Error::Kind::kNoText)) {
    p.state = Published::State::kUnsigned;
    return {p, kio::Error()};
  }
  if (text_err) return fail("cannot be read as a page (" + text_err.message() + ")");

  auto doc = kdb::Initkdb();
  if (auto kdb_err = doc.Read(text)) {
    std::string cause = kdb_err.message();  // the reader's message ends with the line it names
    while (!cause.empty() && cause.back() == '\n') cause.pop_back();
    return fail("its signature paragraph is not kdb text : " + cause);
  }
  const kdb::Data id = doc.Get("id").first, serial = doc.Get("serial").first, expires = doc.Get("expires").first;
  if (serial.Kind != "int" || expires.Kind != "int")
    return fail("its signature paragraph has no serial or no expiry");
  p.state = Published::State::kSigned;
  // A page signed before catalogues had an identity names none, and no client
  // takes it; the serial it had still counts for those that pinned it.
  if (id.Kind == "str" && ksign::CatalogueId(id.Str)) p.id = id.Str;
  p.serial = serial.Int;
  p.expires = expires.Int;

  const kdb::Data key = doc.Get("key").first, signature = doc.Get("signature").first;
  std::string texts[3];
  bool readable = !p.id.empty() && key.Kind == "str" && signature.Kind == "bytes";
  for (std::size_t i = 0; i < 3 && readable; ++i) {
    auto [category, cat_err] = reader.Text(std::array{"extension", "common", "independent"}[i]);
    texts[i] = std::move(category);
    readable = !cat_err;
  }
  if (readable) {
    auto [good, verify_err] = ksign::Verify(
        key.Str, signature.Bytes, ksign::CatalogueDigest(p.id, p.serial, p.expires, {texts[0], texts[1], texts[2]}));
    p.verified = good && !verify_err;
  }
  reader.Forget();
  return {p, kio::Error()};
}

}  // namespace kpack
