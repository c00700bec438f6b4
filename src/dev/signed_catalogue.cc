#include "dev/signed_catalogue.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>

#include "dev/trust.h"
#include "kdb/kdb.h"
#include "ksign/ksign.h"

namespace {

// The signature paragraph of one response, as read and verified.
struct Signed {
  std::string key;  // key sha256, 64 lowercase hex digits
  std::int64_t serial = 0;
  std::int64_t expires = 0;
  std::string rotated_from;  // key sha256 of the old key whose statement vouches for this one, or empty
};

kio::Error refuse(std::string_view why) { return kio::Error("catalogue : " + std::string(why)); }

// The cause on standard error, the fixed line on standard output.
kio::Error bad(std::string_view cause) {
  kcom::Report("catalogue signature", std::string(cause));
  return refuse("bad signature");
}

// Reads and verifies the signature paragraph `text` over the three paragraphs
// that follow it in `texts`.
std::pair<Signed, kio::Error> verify(const std::string& text, const kcom::PageTexts& response) {
  const auto& texts = response.texts;
  Signed s;
  auto doc = kdb::Initkdb();
  if (auto err = doc.Read(text)) return {s, bad("not kdb text")};
  const kdb::Data key = doc.Get("key").first, serial = doc.Get("serial").first;
  const kdb::Data expires = doc.Get("expires").first, signature = doc.Get("signature").first;
  if (key.Kind != "str" || serial.Kind != "int" || expires.Kind != "int" || signature.Kind != "bytes")
    return {s, bad("key, serial, expires or signature missing")};
  for (std::size_t i = 2; i <= 4; ++i) {
    if (texts[i].second) return {s, bad("a paragraph that the signature covers is missing")};
  }
  auto [digest, key_err] = ksign::KeySha256(key.Str);
  if (key_err) return {s, bad(key_err.message())};
  const kio::Bytes message =
      ksign::CatalogueDigest(serial.Int, expires.Int, {texts[2].first, texts[3].first, texts[4].first});
  auto [good, verify_err] = ksign::Verify(key.Str, signature.Bytes, message);
  if (verify_err) return {s, bad(verify_err.message())};
  if (!good) return {s, bad("the signature does not match the page")};
  s.key = kio::Bprint(digest);
  s.serial = serial.Int;
  s.expires = expires.Int;

  // A rotation statement that does not verify vouches for nothing; it is not
  // an error by itself, as a client that pinned the new key never needs it.
  const kdb::Data from = doc.Get("rotation.from").first, from_sig = doc.Get("rotation.signature").first;
  if (from.Kind == "str" && from_sig.Kind == "bytes") {
    auto [old_digest, old_err] = ksign::KeySha256(from.Str);
    auto [vouched, rot_err] = ksign::Verify(from.Str, from_sig.Bytes, ksign::RotationDigest(digest));
    if (!old_err && !rot_err && vouched) s.rotated_from = kio::Bprint(old_digest);
  }
  return {s, kio::Error()};
}

const CataloguePin* pin_for(const Trust& trust, const std::string& base) {
  for (const CataloguePin& pin : trust.catalogues) {
    if (pin.url == base) return &pin;
  }
  return nullptr;
}

// Whether the page, signed as `s`, may be taken from `base` given the pin:
// the pinned key or one that it vouched for, and no serial older than one seen.
kio::Error judge(const CataloguePin* pin, const Signed& s) {
  if (pin == nullptr) return kio::Error();
  if (pin->key != s.key && pin->key != s.rotated_from) return refuse("unknown key");
  if (s.serial < pin->serial) return refuse("rollback");
  return kio::Error();
}

}  // namespace

CatalogueTrust CheckCatalogue(const std::string& trust_path, const std::string& base,
                              const std::vector<kcom::PageTexts>& responses) {
  CatalogueTrust result;
  auto [trust, trust_err] = ReadTrust(trust_path);
  if (trust_err) {
    result.refused = kio::Error("trust file : " + kio::Visible(trust_err.message()));
    return result;
  }
  if (!trust.enforce) return result;
  const CataloguePin* pin = pin_for(trust, base);

  std::optional<Signed> first;  // of the first signed response
  const kcom::PageTexts* first_texts = nullptr;
  bool unsigned_seen = false;
  for (const kcom::PageTexts& response : responses) {
    // The page of an earlier response again, byte for byte, has its very
    // paragraphs, and verified as that one did.
    if (response.same != kcom::PageTexts::kNotSame) continue;
    const auto& texts = response.texts;
    const auto& [text, err] = texts[1];
    if (err && err.message() != "text find fail") continue;  // the fetch failed
    if (err) {
      unsigned_seen = true;
      continue;
    }
    // Another page with the same paragraphs verifies as the first did.
    if (first_texts != nullptr && std::equal(texts.begin() + 1, texts.end(), first_texts->texts.begin() + 1)) {
      continue;
    }
    auto [s, verify_err] = verify(text, response);
    if (verify_err) {
      result.refused = verify_err;
      return result;
    }
    if (first && (s.key != first->key || s.serial != first->serial)) {
      // Categories from two pages would be a mix that no one signed.
      result.refused = refuse("changed while read");
      return result;
    }
    if (!first) {
      first = s;
      first_texts = &response;
    }
  }
  if (!first) {
    // A page whose key is pinned comes signed: stripping the paragraph is no way round it.
    if (pin != nullptr && unsigned_seen) result.refused = refuse("signature missing");
    return result;
  }
  if (unsigned_seen) {
    result.refused = refuse("signature missing");
    return result;
  }
  if (auto err = judge(pin, *first)) {
    result.refused = err;
    return result;
  }
  if (first->expires <= static_cast<std::int64_t>(std::time(nullptr))) {
    result.refused = refuse("expired");
    return result;
  }

  // Under the lock, against the file as it is now: another run may have seen
  // a newer page meanwhile.
  std::string note;
  kio::Error err = ChangeTrust(trust_path, [&](Trust& now, bool& changed) {
    if (!now.enforce) return kio::Error();
    const CataloguePin* current = pin_for(now, base);
    if (auto judge_err = judge(current, *first)) return judge_err;
    std::string n;
    if (current == nullptr) {
      n = "catalogue." + std::to_string(now.catalogues.size());
      if (auto read_err = now.doc.Read(n + ".url = 0\n" + n + ".key = 0\n" + n + ".serial = 0")) return read_err;
      if (auto fix_err = now.doc.Fix(n + ".url", base)) return fix_err;
      note = "catalogue : key now trusted";
    } else {
      n = "catalogue." + std::to_string(current - now.catalogues.data());
      if (current->key == first->key && current->serial == first->serial) return kio::Error();
      if (current->key != first->key) note = "catalogue : key rotated";
    }
    if (auto fix_err = now.doc.Fix(n + ".key", first->key)) return fix_err;
    if (auto fix_err = now.doc.Fix(n + ".serial", first->serial)) return fix_err;
    changed = true;
    return kio::Error();
  });
  if (err) {
    result.refused = err;
    return result;
  }
  result.vouched = true;
  result.note = std::move(note);
  return result;
}
