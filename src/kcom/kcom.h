// kcom: the two network operations of the client. Gettxt reads the text of
// one paragraph of a web page; Download joins the numbered pieces of a package
// into one local file. Every request is one plain HTTP(S) GET: redirects are
// followed (at most ten, http and https only), proxies come from the
// environment, certificates get the default checks, and no request header of
// our own is sent, but Range to continue a body that a broken connection cut.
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
struct Limit {
  std::chrono::milliseconds connect{20'000};  // to establish the connection
  std::chrono::milliseconds stall{20'000};    // without receiving one byte, or `stall_bytes`
  // 1 KiB in 20 s is 51 bytes a second: far below any real link, even one
  // shared by many, and far above a server that sends a byte now and then
  // to hold a try open.
  std::int64_t stall_bytes = 1024;
  int retries = 3;                            // further tries that are not progress
  std::chrono::milliseconds retry_wait{1'000};       // before the first; doubled for each next;
                                                     // and the shortest Retry-After
  std::chrono::milliseconds retry_after_max{10'000};  // the longest Retry-After honoured
  // Pieces in flight at once: hosts often limit each connection's rate, and
  // each piece asked for only after the one before costs a round trip.
  int in_flight = 4;
  std::int64_t page_bytes = 64 << 20;          // a longer page cannot be read
  // A page whose parse needs more CPU time or memory than this cannot be
  // read, nor a paragraph text longer than this memory.
  std::chrono::seconds parse_cpu{4};
  std::int64_t parse_memory = std::int64_t{384} << 20;
};
Limit& Limits();

// Whether `more` bytes may still be written on a file system of `size` bytes
// that has `free` bytes free for this user: a download never leaves less
// than `reserve` free, so that a piece that never ends, or a size declared
// past what the disk holds, fills no file system that the user (and every
// other program there) needs. The reserve is 5 % of the file system, at
// most 1 GiB and never under 8 MiB. Writing nothing always fits.
struct Room {
  std::int64_t reserve = 0;
  bool fits = false;
};
Room RoomFor(std::int64_t size, std::int64_t free, std::int64_t more);

// The text of every `p` element whose id is `id`, in document order, joined
// with nothing between. Errors: "get fail" (no response), "200 fail",
// "parse fail" (the page could not be read, or not within the limits),
// "text find fail" (empty text); each also writes its cause on standard error.
std::pair<std::string, kio::Error> Gettxt(std::string_view url, std::string_view id);

// Writes "dev: WHAT: CAUSE" on standard error, outside bytes made visible:
// the one line that gives the cause of a failure printed on standard output
// (also for callers that judge what kcom fetched).
void Report(std::string_view what, std::string_view cause);

// The paragraphs that one response of a page gives: the text of each id
// asked for, or its error, in the order of the ids.
struct PageTexts {
  std::vector<std::pair<std::string, kio::Error>> texts;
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
// every entry's error; the causes of the fetch and of own[k]'s text are
// written on standard error as Gettxt writes them, those of the `also` ids
// are not.
std::vector<PageTexts> Gettxts(std::string_view url, const std::vector<std::string>& own,
                               const std::vector<std::string>& also = {});

// What a download has moved so far, for a live display.
struct Transfer {
  std::int64_t piece = 0;   // the first piece not yet whole (from 0)
  std::int64_t count = 0;   // the number of pieces
  std::int64_t bytes = 0;   // of the joined file, held so far
  std::int64_t kept = 0;    // of those, kept from an earlier run rather than moved now
  std::int64_t total = -1;  // the joined file's length; -1 while unknown
  bool estimate = false;    // total is piece 0's length times the count
  int in_flight = 0;        // pieces being transferred now
  std::chrono::milliseconds quiet{0};  // since the last byte arrived
  // Of the first piece in order that waits to be tried again (or else the
  // first in flight): its try under way or awaited, counted from 1 among
  // the tries in a row that brought nothing, of `attempts` in all; the time
  // left before that try (0 when none is awaited); and whether the wait is
  // one the server asked for (a 503 or 429 with Retry-After).
  int attempt = 1;
  int attempts = 1;
  std::chrono::milliseconds wait{0};
  bool busy = false;
  bool done = false;        // the download has ended: the last call
};
// Called after every round of the transfer (so at once when a signal has
// broken its wait), at least once a second while no byte arrives, and once at
// the end. False stops the download at once, leaving it to be resumed.
using Watch = std::function<bool(const Transfer&)>;

// What the catalogue declares about a package file; an empty field checks nothing.
struct Expect {
  std::int64_t size = -1;  // length of the joined file in bytes; -1 when not declared
  std::string sha256;      // 64 lowercase hex digits; empty when not declared
};

// Fetches base + name + ".0" .. "." + (count - 1) and joins their bodies, in
// order, into `path`. Pieces are asked for in order, up to
// Limits().in_flight of them at once. They are collected in `path` + ".part", which
// takes the place of `path` only once every piece has arrived and checks with
// `expect`, so a failed download never harms an earlier complete file. Beside
// the ".part", a state file (`path` + ".part.kdb") records the pieces held, so
// that the next download of the same base, name and count resumes them; a
// ".part" that cannot be resumed is started anew, with a line on standard
// error when it held bytes. When `path` is already the file that `expect`
// declares (both size and hash declared, both matching), nothing is fetched
// and the download succeeds. A download locks its ".part" for as long as it
// runs, so that two processes never write the same one: the second fails at
// once with "another download of NAME is running" (NAME as given, its
// control characters made visible), touching nothing.
// Passing failures are tried again (see Limits). `progress` is i / count just
// before piece i is requested and 2.0 after success; after a failure it is
// the value set before the failing piece. When a piece fails, those before it
// run to their end, those after it stop, and the error is that of the first
// piece in order that failed. Errors: "file creation fail",
// "download fail" (no response), "connection fail" (status other than 200),
// "writing fail" (the body could not be read or kept, or keeping it would
// leave less than RoomFor's reserve free: refused before any request when a
// size is declared), "integrity fail" (not
// what `expect` declares: the ".part" is removed), and "download stopped" when
// `watch` asked to stop. A failure also writes its cause on standard error.
kio::Error Download(std::string_view base, std::string_view name, std::int64_t count,
                    std::string_view path, double& progress, const Watch& watch = nullptr,
                    const Expect& expect = {});

}  // namespace kcom
