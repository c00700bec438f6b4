/*
 * Reads answers from standard input and reports failure causes on standard error. Input takes its
 * bytes from one process-wide buffer, refilled by raw reads, so whatever follows a line end stays
 * there for the next call. Both functions flush standard output first, to keep prompts and
 * messages in order.
 */
#include "kio/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "kio/text.h"

namespace kio {

namespace {

// The one reader of standard input for the whole process.
struct StdinReader {
  char buf[4096];
  std::size_t pos = 0;
  std::size_t len = 0;
  bool ended = false;
};

StdinReader& Stdin() {
  static StdinReader reader;
  return reader;
}

}  // namespace

std::string Input(std::string_view prompt, bool* ended) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  StdinReader& in = Stdin();
  std::string line;
  bool got = false;
  for (;;) {
    if (in.pos == in.len) {
      if (in.ended) break;
      ssize_t n = ::read(0, in.buf, sizeof in.buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The end is remembered, so later calls return at once instead of reading again.
        in.ended = true;
        break;
      }
      in.pos = 0;
      in.len = static_cast<std::size_t>(n);
    }
    const char* start = in.buf + in.pos;
    const void* nl = std::memchr(start, '\n', in.len - in.pos);
    std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : in.len - in.pos;
    line.append(start, take);
    in.pos += take;
    got = true;
    if (nl) break;
  }
  // An empty line still counts as an answer, because its LF was taken; only a call that got no
  // byte reports the end.
  if (ended) *ended = !got;
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return line;
}

void Cause(std::string_view what, std::string_view cause) {
  std::fflush(stdout);
  const std::string line = "dev: " + Visible(what) + ": " + Visible(cause) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kio
