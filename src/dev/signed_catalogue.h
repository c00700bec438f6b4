// signed_catalogue: the fourth paragraph of a catalogue page, "signature",
// and what a client does with it. In kdb text it holds
//
//   id = "3f0c..."                         the catalogue's identity
//   key = "-----BEGIN PUBLIC KEY-----..."  the catalogue's key (PEM)
//   serial = 1700000000                    grows with every page published
//   expires = 1702592000                   seconds since the epoch
//   signature = '...'                      RSA-PSS/SHA3-512 over CatalogueDigest
//   rotation.from = "-----BEGIN..."        optional: the key this one replaces,
//   rotation.signature = '...'             and its signature over RotationDigest
//
// A page that carries it is verified on each of its fetches; the catalogue
// it names is then pinned in the trust file with its key, the highest serial
// seen and that page's digest, at every base URL it was met at. A URL once
// pinned takes only its catalogue's pages, signed and verified.
#pragma once

#include <string>
#include <vector>

#include "kcom/kcom.h"
#include "kio/kio.h"

inline constexpr std::string_view kSignatureId = "signature";

// A paragraph's text, or why it could not be had.
using Paragraph = std::pair<std::string, kio::Error>;

// One response of the catalogue page and the paragraphs read from it, by
// name: the category it was fetched for, and what a signature needs.
struct CatalogueResponse {
  Paragraph own;
  Paragraph signature;
  // What the signature covers, in the order it covers them. A response that
  // is an earlier one's page again holds `own` only.
  Paragraph extension, common, independent;
  // The earlier response whose page this one is, byte for byte, and whose
  // paragraphs are this one's; or kcom::PageTexts::kNotSame.
  std::size_t same = kcom::PageTexts::kNotSame;
  // The same signature over the same paragraphs.
  bool SignsAlike(const CatalogueResponse& other) const {
    return signature == other.signature && extension == other.extension && common == other.common &&
           independent == other.independent;
  }
};

// What the signature paragraphs of a catalogue's responses decided.
struct CatalogueTrust {
  // When every response was signed and verified: the "from" of the keys it
  // vouches for (CatalogueFrom of its identity); they are the publisher's word.
  std::string vouched_by;
  kio::Error refused;    // "catalogue : ..." or "trust file : ...": nothing of the page is to be used
  std::string note;      // a line to show before the listing ("catalogue : key now trusted"), or empty
};

// Checks the responses of the page at base URL `base` (a response that is
// an earlier one's page again is that one's, and is not checked twice).
// Records the catalogue in the trust file at `trust_path` when all is well.
// When the page is signed, or a catalogue is pinned at `base`, every
// response must verify: one that failed, or whose signature cannot be read,
// refuses the whole page. An unsigned catalogue at a URL that pins none
// leaves a failed response to the category error that it already is; a
// pinned one that could not be fetched is refused with kind kNoPage. With
// `write` false (a dry run) the page is judged against the file as it is,
// and nothing is written.
CatalogueTrust CheckCatalogue(const std::string& trust_path, const std::string& base,
                              const std::vector<CatalogueResponse>& responses, bool write = true);
