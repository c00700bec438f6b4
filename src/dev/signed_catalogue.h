// signed_catalogue: the fourth paragraph of a catalogue page, "signature",
// and what a client does with it. In kdb text it holds
//
//   key = "-----BEGIN PUBLIC KEY-----..."  the catalogue's key (PEM)
//   serial = 1700000000                    grows with every page published
//   expires = 1702592000                   seconds since the epoch
//   signature = '...'                      RSA-PSS/SHA3-512 over CatalogueDigest
//   rotation.from = "-----BEGIN..."        optional: the key this one replaces,
//   rotation.signature = '...'             and its signature over RotationDigest
//
// A page that carries it is verified on each of its fetches; the base URL
// is then tied to its key in the trust file, with the highest serial seen.
#pragma once

#include <string>
#include <vector>

#include "kcom/kcom.h"
#include "kio/kio.h"

inline constexpr std::string_view kSignatureId = "signature";

// What the signature paragraphs of a catalogue's responses decided.
struct CatalogueTrust {
  bool vouched = false;  // every response was signed and verified: its keys are the publisher's word
  kio::Error refused;    // "catalogue : ..." or "trust file : ...": nothing of the page is to be used
  std::string note;      // a line to show before the listing ("catalogue : key now trusted"), or empty
};

// Checks the responses of the page at base URL `base`: element k holds the
// k-th response's own text, then those of "signature", "extension",
// "common" and "independent", as kcom::Gettxts gives them (a response that
// is an earlier one's page again is that one's, and is not checked twice).
// Records the key and serial in the trust file at `trust_path` when all is
// well. A response whose fetch failed is left to the category error that it
// already is.
CatalogueTrust CheckCatalogue(const std::string& trust_path, const std::string& base,
                              const std::vector<kcom::PageTexts>& responses);
