#include "dev/signed_catalogue.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>

#include "dev/trust.h"
#include "kdb/kdb.h"
#include "kio/kio.h"
#include "ksign/ksign.h"

namespace {

using Kind = kio::Error::Kind;

// The signature paragraph of one response, as read and verified.
struct Signed {
  std::string id;      // the catalogue's identity
  std::string key;     // key sha256, 64 lowercase hex digits
  std::int64_t serial = 0;
  std::int64_t expires = 0;
  std::string digest;  // the signed digest, 128 lowercase hex digits: what the page says, whole
  std::string rotated_from;  // key sha256 of the old key whose statement vouches for this one, or empty
};

// A refusal: the fixed line on standard output, and its cause on standard
// error with the page's URL.
kio::Error refuse(const std::string& url, std::string_view line, std::string_view cause,
                  Kind kind = Kind::kFailed) {
  kio::Cause("catalogue", url + ": " + std::string(cause));
  return kio::Error("catalogue : " + std::string(line), kind);
}

// Reads and verifies the signature paragraph `text` over the three
// paragraphs that it covers in the response.
std::pair<Signed, kio::Error> verify(const std::string& url, const std::string& text,
                                     const CatalogueResponse& response) {
  auto bad = [&url](std::string_view cause) {
    return std::pair(Signed(), refuse(url, "bad signature", "the signature paragraph: " + std::string(cause)));
  };
  auto doc = kdb::Initkdb();
  if (auto err = doc.Read(text)) return bad("not kdb text");
  const kdb::Data id = doc.Get("id").first, key = doc.Get("key").first, serial = doc.Get("serial").first;
  const kdb::Data expires = doc.Get("expires").first, signature = doc.Get("signature").first;
  if (key.Kind != "str" || serial.Kind != "int" || expires.Kind != "int" || signature.Kind != "bytes")
    return bad("key, serial, expires or signature missing");
  // Pages signed before catalogues had an identity name none: the publisher signs again.
  if (id.Kind != "str" || !ksign::CatalogueId(id.Str))
    return bad("no catalogue identity (a page signed by an earlier kpack: publish it again)");
  for (const Paragraph* covered : {&response.extension, &response.common, &response.independent}) {
    if (covered->second) return bad("a paragraph that the signature covers cannot be read");
  }
  auto [digest, key_err] = ksign::KeySha256(key.Str);
  if (key_err) return bad(key_err.message());
  const kio::Bytes message =
      ksign::CatalogueDigest(id.Str, serial.Int, expires.Int,
                             {response.extension.first, response.common.first, response.independent.first});
  auto [good, verify_err] = ksign::Verify(key.Str, signature.Bytes, message);
  if (verify_err) return bad(verify_err.message());
  if (!good) return bad("the signature does not match the page");
  Signed s;
  s.id = id.Str;
  s.key = kio::Bprint(digest);
  s.serial = serial.Int;
  s.expires = expires.Int;
  s.digest = kio::Bprint(message);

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

// Below, `base` is a base URL as kio::NormalUrl gives it, as the pins' are.

// Whether `pin` speaks for the page signed as `s` at `base`: an entry of
// its identity, or an entry of an earlier version at this URL.
bool speaks_for(const CataloguePin& pin, const std::string& base, const Signed& s) {
  return pin.id == s.id || (pin.id.empty() && pin.url == base);
}

const CataloguePin* pin_at(const Trust& trust, const std::string& base) {
  for (const CataloguePin& pin : trust.catalogues) {
    if (pin.url == base) return &pin;
  }
  return nullptr;
}

// Whether the page, signed as `s`, may be taken at `base` given what the
// trust file pins: the URL's own catalogue, its key or one that it vouched
// for, and no serial older than one seen, nor one seen with other content.
kio::Error judge(const Trust& trust, const std::string& base, const Signed& s) {
  const std::string url = base + "list.html";
  if (const CataloguePin* at = pin_at(trust, base); at != nullptr && !at->id.empty() && at->id != s.id) {
    return refuse(url, "another catalogue (" + s.id + " offered, " + at->id + " pinned)",
                  "the page is of catalogue " + s.id + ", but this URL serves catalogue " + at->id);
  }
  for (const CataloguePin& pin : trust.catalogues) {
    if (!speaks_for(pin, base, s)) continue;
    if (pin.key != s.key && pin.key != s.rotated_from) {
      return refuse(url, "unknown key (sha256 " + s.key + " offered, " + pin.key + " pinned)",
                    "the page is signed with key sha256 " + s.key + ", not with the pinned " + pin.key +
                        " or a key it vouched for");
    }
    if (s.serial < pin.serial) {
      return refuse(url,
                    "rollback (serial " + std::to_string(s.serial) + " offered, " + std::to_string(pin.serial) +
                        " pinned)",
                    "serial " + std::to_string(s.serial) + " is older than serial " + std::to_string(pin.serial) +
                        ", already seen");
    }
    if (s.serial == pin.serial && !pin.digest.empty() && pin.digest != s.digest) {
      return refuse(url, "changed while read (serial " + std::to_string(s.serial) + " seen with other content)",
                    "serial " + std::to_string(s.serial) + " was seen before with another page");
    }
  }
  return kio::Error();
}

// Records the page signed as `s` at `base`: every entry of its identity
// takes its key, serial and digest; an entry of an earlier version at this
// URL takes its identity too, with the package keys recorded under the URL;
// a URL not met before gets an entry of its own, so that it is pinned as
// well. Returns the note to show, or nothing.
kio::Error record(Trust& trust, const std::string& base, const Signed& s, bool& changed, std::string& note) {
  kdb::toolbox& doc = trust.doc;
  const std::string from = CatalogueFrom(s.id);
  bool known = false, at_url = false;
  for (std::size_t i = 0; i < trust.catalogues.size(); ++i) {
    const CataloguePin& pin = trust.catalogues[i];
    if (!speaks_for(pin, base, s)) continue;
    known = true;
    at_url = at_url || pin.url == base;
    if (pin.key != s.key) note = "catalogue : key rotated";
    if (pin.id == s.id && pin.key == s.key && pin.serial == s.serial && pin.digest == s.digest) continue;
    const std::string n = "catalogue." + std::to_string(i);
    if (pin.id.empty()) {
      for (std::size_t e = 0; e < trust.entries.size(); ++e) {
        if (kio::NormalUrl(trust.entries[e].from) != pin.url) continue;
        if (auto err = PutTrust(doc, std::to_string(e) + ".from", from)) return err;
      }
    }
    for (auto [field, value] : {std::pair{".id", kdb::Value(s.id)}, {".key", kdb::Value(s.key)},
                                {".serial", kdb::Value(s.serial)}, {".digest", kdb::Value(s.digest)}}) {
      if (auto err = PutTrust(doc, n + field, value)) return err;
    }
    changed = true;
  }
  if (!at_url) {
    const std::string n = "catalogue." + std::to_string(trust.catalogues.size());
    for (auto [field, value] : {std::pair{".url", kdb::Value(base)}, {".id", kdb::Value(s.id)},
                                {".key", kdb::Value(s.key)}, {".serial", kdb::Value(s.serial)},
                                {".digest", kdb::Value(s.digest)}}) {
      if (auto err = PutTrust(doc, n + field, value)) return err;
    }
    changed = true;
    if (!known) note = "catalogue : key now trusted";
  }
  return kio::Error();
}

// What one response was, for the signature.
enum class Seen {
  kSigned,    // its signature paragraph verified
  kUnsigned,  // the page was read and has no signature paragraph
  kMissing,   // no page was had, or it could not be read at all
};

}  // namespace

CatalogueTrust CheckCatalogue(const std::string& trust_path, const std::string& base,
                              const std::vector<CatalogueResponse>& responses, bool write) {
  CatalogueTrust result;
  auto [trust, trust_err] = ReadTrust(trust_path);
  if (trust_err) {
    result.refused = kio::Error("trust file : " + kio::Visible(trust_err.message()));
    return result;
  }
  if (!trust.enforce) return result;
  const std::string url = base + "list.html";
  // A pin is met by the resource its URL names, not by the URL's spelling:
  // "//a/" for "/a/" must not meet the catalogue as new.
  const std::string at = kio::NormalUrl(base);

  // Every response is one of three things, and only a verified one may
  // bring the categories of a signed catalogue: the one rule that decides
  // is here. A signature paragraph that is there but cannot be read (over a
  // bound, malformed, not verifying) refuses the whole page; it is never
  // taken for a failed fetch and passed over.
  std::optional<Signed> first;  // of the first signed response
  const CatalogueResponse* first_texts = nullptr;
  std::size_t unsigned_seen = 0, missing = 0;
  for (const CatalogueResponse& response : responses) {
    // The page of an earlier response again, byte for byte, has its very
    // paragraphs, and verified as that one did.
    if (response.same != kcom::PageTexts::kNotSame) continue;
    const auto& [text, err] = response.signature;
    Seen seen = Seen::kSigned;
    if (err.is(Kind::kNoText)) {
      seen = Seen::kUnsigned;
    } else if (err) {
      // The page itself was not had, or not read (its own paragraph failed
      // as well): nothing of it is used. Any other failure is of the
      // signature paragraph alone, on a page that was read.
      const kio::Error& own = response.own.second;
      if (!own || own.is(Kind::kNoText)) {
        result.refused = refuse(url, "bad signature", "the signature paragraph cannot be read: " + err.message());
        return result;
      }
      seen = Seen::kMissing;
    }
    if (seen == Seen::kUnsigned) ++unsigned_seen;
    if (seen == Seen::kMissing) ++missing;
    if (seen != Seen::kSigned) continue;
    // Another page with the same paragraphs verifies as the first did.
    if (first_texts != nullptr && response.SignsAlike(*first_texts)) {
      continue;
    }
    auto [s, verify_err] = verify(url, text, response);
    if (verify_err) {
      result.refused = verify_err;
      return result;
    }
    if (first && (s.id != first->id || s.serial != first->serial || s.digest != first->digest)) {
      // Categories from two pages would be a mix that no one signed.
      result.refused = refuse(url, "changed while read",
                              "the fetches brought different signed pages (serial " + std::to_string(first->serial) +
                                  " and serial " + std::to_string(s.serial) + ")");
      return result;
    }
    if (!first) {
      first = s;
      first_texts = &response;
    }
  }
  if (!first) {
    // A catalogue pinned at this URL comes signed: stripping the paragraph,
    // or keeping the page from being read, is no way round it.
    if (pin_at(trust, at) == nullptr) return result;
    if (unsigned_seen > 0) {
      result.refused = refuse(url, "signature missing", "the catalogue pinned at this URL came without a signature");
    } else {
      result.refused = refuse(url, "could not be read", "the catalogue pinned at this URL could not be fetched",
                              Kind::kNoPage);
    }
    return result;
  }
  if (unsigned_seen > 0) {
    result.refused = refuse(url, "signature missing", "one fetch brought the page signed, another without a signature");
    return result;
  }
  if (missing > 0) {
    result.refused = refuse(url, "could not be read", "a fetch of the signed page failed, so it cannot be verified",
                            Kind::kNoPage);
    return result;
  }
  if (auto err = judge(trust, at, *first)) {
    result.refused = err;
    return result;
  }
  if (first->expires <= static_cast<std::int64_t>(std::time(nullptr))) {
    result.refused = refuse(url, "expired at " + kio::Utc(first->expires),
                            "the page of serial " + std::to_string(first->serial) + " expired at " +
                                kio::Utc(first->expires) + "; the publisher signs it again");
    return result;
  }

  if (!write) {
    result.vouched_by = CatalogueFrom(first->id);
    return result;
  }
  // Under the lock, against the file as it is now: another run may have seen
  // a newer page meanwhile.
  std::string note;
  kio::Error err = ChangeTrust(trust_path, [&](Trust& now, bool& changed) {
    if (!now.enforce) return kio::Error();
    if (auto judge_err = judge(now, at, *first)) return judge_err;
    return record(now, at, *first, changed, note);
  });
  if (err) {
    result.refused = err;
    return result;
  }
  result.vouched_by = CatalogueFrom(first->id);
  result.note = std::move(note);
  return result;
}
