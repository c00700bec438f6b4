// kcom: the two network operations of the client. Gettxt reads the text of
// one paragraph of a web page; Download joins the numbered pieces of a package
// into one local file. Every request is one plain HTTP(S) GET: redirects are
// followed (at most ten, http and https only), proxies come from the
// environment, certificates get the default checks, and the only request
// headers of our own are User-Agent ("dev/VERSION") and Range, to continue
// a body that a broken connection cut.
// A redirect from https to http is refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kio/kio.h"
#include "page/limit.h"
#include "pieces/pieces.h"
#include "transfer/limit.h"
#include "transfer/verdict.h"

namespace kcom {

// When a peer that stops answering is given up, how often a transfer that
// failed for a passing reason is tried again, how many pieces of a download
// are fetched side by side, how large a page Gettxt takes and what its parse
// may cost: the only limits kcom sets. Tests shorten them through Limits().
//
// A try ends as stalled when no byte of body came for `stall`, or when a
// `stall` went by, from its start or from the last such check, that brought
// less than `stall_bytes` of body; its connection is included, headers are
// not bytes of body, and neither are bytes at or below the most ever held
// (a server that sends again what is held, ignoring Range or starting each
// answer over, moves nothing). A try counts as progress only when it moved
// the body at least `stall_bytes` past the most ever held; the tries in a
// row that do not are 1 + `retries`, with a wait before each further one
// of at most `retry_after_max` (the doubled waits stay below it). So a
// piece or page whose server holds it back, whatever it does (says nothing,
// trickles, cuts each answer after a few bytes, sends again what is held,
// or asks to wait), is given up after
// 4 x 20 + 3 x 10 = 110 s at most; only a server that keeps sending about
// 1 KiB every 20 s or more, as the slowest real link does, is followed
// for longer: to the end of the body, or until it stops doing so.
// Each machine reads its own part: the transfer, the pieces, the page.
struct Limit : transfer::Limit, pieces::Limit, page::Limit {};
Limit& Limits();

// The lines that kcom hands up for the command to print on standard error
// (see pieces::Notice); without a receiver nothing is said.
using pieces::Notice;
using pieces::Notices;

// The text of every `p` element whose id is `id`, in document order, joined
// with nothing between. Errors: "get fail" (no response), "200 fail",
// "parse fail" (the page could not be read, or not within the limits),
// "text find fail" (empty text); each also hands its cause to `notices`.
std::pair<std::string, kio::Error> Gettxt(std::string_view url, std::string_view id,
                                          const Notices& notices = nullptr);

// How a fetch of a page failed, for a command that says it in its own
// words (its cause went to the notices): how the transfer ended, the last
// answer's status (0 for none), the tries in a row that moved nothing, what
// kept any response, and whether a page that came could not be read as
// HTML within the limits.
struct PageFailure {
  transfer::Outcome outcome = transfer::Outcome::kOk;
  long status = 0;
  int tries = 0;
  transfer::Unreached unreached = transfer::Unreached::kOther;
  bool unreadable = false;
};

// The paragraphs that one response of a page gives: the text of each id
// asked for, or its error, in the order of the ids.
struct PageTexts {
  std::vector<std::pair<std::string, kio::Error>> texts;
  PageFailure failure;  // when the texts' errors are the page's
  // The earlier response whose page this one is, byte for byte, and which
  // holds the texts of `also` for both; or kNotSame.
  std::size_t same = kNotSame;
  static constexpr std::size_t kNotSame = static_cast<std::size_t>(-1);
};

// Fetches the page at `url` once for each id of `own`, and reads from each
// response the text of its own id, then those of `also`: element k of the
// result holds own[k]'s text first, then one entry for each id of `also`,
// all from the k-th response. So a caller that checks what one response
// says (a signature over several paragraphs) reads every paragraph it
// checks from that one response. What is not needed is not copied:
// - the ids of `also` after the first are read only from a response that
//   has a text for the first (a signature paragraph, without which there is
//   nothing to check them against); otherwise they share its error;
// - a response that is, byte for byte, an earlier one's page holds own[k]'s
//   text only, and names that response in `same`: its paragraphs are the
//   very same.
// A failure of the k-th fetch ("get fail", "200 fail", "parse fail") is
// every entry's error, and its `failure` says how it failed (so does that
// of a page that came but could not be read); the causes of the fetch and
// of own[k]'s text are handed to `notices` as Gettxt hands them, those of
// the `also` ids are not.
std::vector<PageTexts> Gettxts(std::string_view url, const std::vector<std::string>& own,
                               const std::vector<std::string>& also = {}, const Notices& notices = nullptr);

using pieces::Countable;
using pieces::Expect;
using pieces::Transfer;
using pieces::Watch;

// Fetches base + name + ".0" .. "." + (count - 1) and joins their bodies, in
// order, into `path`, over the program's one session and Limits(), as
// pieces::Download says.
kio::Error Download(std::string_view base, std::string_view name, std::int64_t count,
                    std::string_view path, double& progress, const Watch& watch = nullptr,
                    const Expect& expect = {}, const Notices& notices = nullptr);

}  // namespace kcom
