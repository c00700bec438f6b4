// kcom: the two network operations of the client. Gettxt reads the text of
// one paragraph of a web page; Download joins the numbered pieces of a package
// into one local file. Every request is one plain HTTP(S) GET: redirects are
// followed (at most ten, http and https only), proxies come from the
// environment, certificates get the default checks, and no request header of
// our own is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "kio/kio.h"

namespace kcom {

// When a peer that stops answering is given up, how large a page Gettxt
// takes and what its parse may cost: the only limits kcom sets. Tests
// shorten them through Limits().
struct Limit {
  std::chrono::milliseconds connect{30'000};  // to establish the connection
  std::chrono::milliseconds stall{60'000};    // without receiving one byte
  std::int64_t page_bytes = 64 << 20;          // a longer page cannot be read
  // A page whose parse needs more CPU time or memory than this cannot be
  // read, nor a paragraph text longer than this memory.
  std::chrono::seconds parse_cpu{4};
  std::int64_t parse_memory = std::int64_t{384} << 20;
};
Limit& Limits();

// The text of every `p` element whose id is `id`, in document order, joined
// with nothing between. Errors: "get fail" (no response), "200 fail",
// "parse fail" (the page could not be read, or not within the limits),
// "text find fail" (empty text).
std::pair<std::string, kio::Error> Gettxt(std::string_view url, std::string_view id);

// What a download has moved so far, for a live display: the piece being
// fetched (from 0), the number of pieces, and the bytes written in all.
struct Transfer {
  std::int64_t piece = 0;
  std::int64_t count = 0;
  std::int64_t bytes = 0;
};
using Watch = std::function<void(const Transfer&)>;

// What the catalogue declares about a package file; an empty field checks nothing.
struct Expect {
  std::int64_t size = -1;  // length of the joined file in bytes; -1 when not declared
  std::string sha256;      // 64 lowercase hex digits; empty when not declared
};

// Fetches base + name + ".0" .. "." + (count - 1) in order and joins their
// bodies into `path`. The pieces are collected in `path` + ".part", which
// takes the place of `path` only once every piece has arrived, so a failed
// download never harms an earlier complete file. `progress` is i / count just
// before piece i is requested and 2.0 after success; after a failure it keeps
// the value set before the failing piece. `watch`, when given, is called as
// bytes arrive. The joined bytes are checked against `expect` as they are
// written: more than its size stops the download at once, and a short file or
// another hash is found at the end; the ".part" of such a file is removed.
// Errors: "file creation fail", "download fail" (no response), "connection
// fail" (status other than 200), "writing fail", "integrity fail".
kio::Error Download(std::string_view base, std::string_view name, std::int64_t count,
                    std::string_view path, double& progress, const Watch& watch = nullptr,
                    const Expect& expect = {});

}  // namespace kcom
