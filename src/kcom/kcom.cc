#include "kcom/kcom.h"

#include <gumbo.h>

#include <memory>
#include <new>

#include "kcom/fetch.h"
#include "kcom/selector.h"

namespace kcom {

Limit& Limits() {
  static Limit limit;
  return limit;
}

namespace {

// The page, kept in memory up to the page limit.
class PageSink : public Sink {
 public:
  bool Begin(std::int64_t offset) override {
    page.resize(static_cast<std::size_t>(offset));
    return true;
  }
  bool Take(const char* data, std::size_t size) override {
    if (static_cast<std::int64_t>(page.size() + size) > Limits().page_bytes) return false;
    page.append(data, size);
    return true;
  }
  std::string page;
};

// The body of the page at `url`, or "get fail" (no response), "200 fail" or
// "parse fail" (the body could not be read), with the cause reported for `what`.
std::pair<std::string, kio::Error> Page(const std::string& url, const std::string& what) {
  PageSink sink;
  Job job;
  job.url = url;
  job.sink = &sink;
  Session session;
  const char* message = nullptr;
  switch (session.Fetch(job, [] { return true; })) {
    case Outcome::kOk:
      return {std::move(sink.page), kio::Error()};
    case Outcome::kNoResponse:
    case Outcome::kStopped:
      message = "get fail";
      break;
    case Outcome::kStatus:
      message = "200 fail";
      break;
    case Outcome::kBody:
      message = "parse fail";
      break;
    case Outcome::kSink:
      job.cause += "longer than " + std::to_string(Limits().page_bytes) + " bytes";
      message = "parse fail";
      break;
  }
  Report(what, job.cause);
  return {"", kio::Error(message)};
}

struct GumboDeleter {
  void operator()(GumboOutput* out) const { gumbo_destroy_output(&kGumboDefaultOptions, out); }
};

}  // namespace

std::pair<std::string, kio::Error> Gettxt(std::string_view url, std::string_view id) {
  const std::string what = "catalogue " + std::string(id);
  auto [page, err] = Page(std::string(url), what);
  if (err) return {"", err};
  try {
    // Parse errors are never looked at, and recording them costs memory that
    // grows with the square of the nesting depth: record none.
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    std::unique_ptr<GumboOutput, GumboDeleter> doc(
        gumbo_parse_with_options(&options, page.data(), page.size()));
    if (!doc) {
      Report(what, std::string(url) + ": not readable as HTML");
      return {"", kio::Error("parse fail")};
    }
    std::string text;
    for (const GumboNode* p : SelectParagraphs(doc->document, id)) AppendText(p, text);
    if (text.empty()) {
      Report(what, std::string(url) + ": no text in p#" + std::string(id));
      return {"", kio::Error("text find fail")};
    }
    return {std::move(text), kio::Error()};
  } catch (const std::bad_alloc&) {
    Report(what, std::string(url) + ": out of memory parsing the page");
    return {"", kio::Error("parse fail")};
  }
}

}  // namespace kcom
