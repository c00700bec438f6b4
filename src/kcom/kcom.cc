#include "kcom/kcom.h"

#include <string>

#include "kcom/fetch.h"
#include "kcom/page.h"

namespace kcom {

Limit& Limits() {
  static Limit limit;
  return limit;
}

namespace {

// Hands the page to the reader as it arrives. A try that continues the body
// with Range goes on from the bytes already given; one that starts over
// starts the page over.
class PageSink : public Sink {
 public:
  explicit PageSink(PageReader& pages) : pages_(pages) {}
  bool Begin(std::int64_t offset) override {
    if (offset == 0) {
      pages_.Start();
      given_ = 0;
      return true;
    }
    return offset == given_;
  }
  bool Take(const char* data, std::size_t size) override {
    if (!pages_.Add(std::string_view(data, size))) return false;
    given_ += static_cast<std::int64_t>(size);
    return true;
  }

 private:
  PageReader& pages_;
  std::int64_t given_ = 0;
};

// Reads the page at `url` into the reader: no error, or "get fail" (no
// response), "200 fail" or "parse fail" (the body could not be read), with
// the cause reported for `what`.
kio::Error Page(const std::string& url, const std::string& what, PageReader& pages) {
  PageSink sink(pages);
  Job job;
  job.url = url;
  job.sink = &sink;
  Session session;
  const char* message = nullptr;
  switch (session.Fetch(job, [] { return true; })) {
    case Outcome::kOk:
      return kio::Error();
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
  Report(what, job.cause, job.once);
  return kio::Error(message);
}

}  // namespace

std::pair<std::string, kio::Error> Gettxt(std::string_view url, std::string_view id) {
  const std::string what = "catalogue " + std::string(id);
  PageReader& pages = Pages();
  if (auto err = Page(std::string(url), what, pages)) return {"", err};
  auto [text, err] = pages.Text(id);
  if (err) {
    Report(what, std::string(url) + (text.empty() && err.message() == "text find fail"
                                         ? ": no text in p#" + std::string(id)
                                         : ": not readable as HTML within the parse limits"));
  }
  return {std::move(text), err};
}

}  // namespace kcom
