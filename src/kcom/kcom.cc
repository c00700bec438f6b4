#include "kcom/kcom.h"

#include <algorithm>
#include <deque>
#include <string>

#include "page/page.h"
#include "transfer/transfer.h"

namespace kcom {

Limit& Limits() {
  static Limit limit;
  return limit;
}

namespace {

using page::PageReader;
using transfer::Job;
using transfer::Outcome;
using transfer::Session;
using transfer::Sink;

// The program's one session, over the program's limits.
Session& Pool() { return transfer::Pool(Limits()); }

// The program's one reader.
PageReader& Pages() {
  static PageReader reader(Limits());
  return reader;
}

// Hands a page to the reader as it arrives, once it is the page's turn: the
// reader takes one page at a time, and a later page's body waits, paused,
// until the one before it is read. A try that continues the body with
// Range goes on from the bytes already given; one that starts over starts
// the page over.
class PageSink : public Sink {
 public:
  PageSink(PageReader& pages, const std::size_t& turn, std::size_t index)
      : pages_(pages), turn_(turn), index_(index) {}
  bool Begin(const transfer::Body& answer) override {
    const std::int64_t offset = answer.held;
    if (offset == 0) {
      // Another page may still be reading: this one starts with its first byte.
      fresh_ = true;
      given_ = 0;
      return true;
    }
    return offset == given_;
  }
  bool Take(const char* data, std::size_t size) override {
    Open();
    if (!pages_.Add(std::string_view(data, size))) return false;
    given_ += static_cast<std::int64_t>(size);
    return true;
  }
  bool Ready() const override { return turn_ == index_; }
  // The page begins in the reader, if its first byte has not begun it: an
  // empty body is a page too.
  void Open() {
    if (fresh_) pages_.Start();
    fresh_ = false;
  }

 private:
  PageReader& pages_;
  const std::size_t& turn_;  // the page the reader takes now
  std::size_t index_;
  std::int64_t given_ = 0;
  bool fresh_ = false;
};

// One fetch of the page, for one id.
struct PageFetch {
  PageFetch(PageReader& pages, const std::size_t& turn, std::size_t index) : sink(pages, turn, index) {}
  PageSink sink;
  Job job;
  bool ended = false;
};

// How a fetch of a page ended: no error, or "get fail" (no response), "200
// fail" or "parse fail" (the body could not be read), with the cause
// handed to `notices` for `what`.
kio::Error Fetched(Job& job, const std::string& what, const Notices& notices) {
  const char* message = nullptr;
  switch (job.outcome) {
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
  if (notices) notices({what, job.cause, job.once});
  return kio::Error(message, kio::Error::Kind::kNoPage);
}

}  // namespace

std::vector<PageTexts> Gettxts(std::string_view url, const std::vector<std::string>& own,
                               const std::vector<std::string>& also, const Notices& notices) {
  PageReader& reader = Pages();
  Session& session = Pool();
  std::vector<PageTexts> pages(own.size());
  // Every fetch goes out at once, each on a connection of its own or all
  // multiplexed on one, so that a slow or failing server costs the time of
  // one fetch, not of one after another.
  std::size_t turn = 0;
  std::size_t read = PageTexts::kNotSame;  // the response that the reader read last
  std::deque<PageFetch> fetches;
  for (std::size_t k = 0; k < own.size(); ++k) {
    PageFetch& f = fetches.emplace_back(reader, turn, k);
    f.job.url = url;
    f.job.sink = &f.sink;
    f.job.in_turn = false;
    session.Add(f.job);
  }
  while (turn < own.size()) {
    Job* job = session.Next([] { return true; });
    std::find_if(fetches.begin(), fetches.end(), [&](const PageFetch& f) { return &f.job == job; })->ended = true;
    // The pages are read in order, as each one's turn comes; the next one
    // then goes on.
    for (; turn < own.size() && fetches[turn].ended; ++turn) {
      PageFetch& f = fetches[turn];
      const std::string& id = own[turn];
      const std::string what = "catalogue " + id;
      PageTexts& response = pages[turn];
      auto& texts = response.texts;
      if (auto err = Fetched(f.job, what, notices)) {
        response.failure = {f.job.outcome, f.job.now.status, f.job.fruitless, f.job.unreached, false};
        texts.assign(1 + also.size(), {"", err});
        continue;
      }
      f.sink.Open();
      auto [text, err] = reader.Text(id);
      response.failure.unreadable = err && !err.is(kio::Error::Kind::kNoText);
      if (err && notices) {
        notices({what,
                 std::string(url) + (text.empty() && err.is(kio::Error::Kind::kNoText)
                                         ? ": no text in p#" + id
                                         : ": not readable as HTML within the parse limits"),
                 ""});
      }
      texts.emplace_back(std::move(text), err);
      // A page that is the one before again has that one's paragraphs,
      // which are not copied again.
      if (reader.Again() && read != PageTexts::kNotSame) {
        response.same = pages[read].same != PageTexts::kNotSame ? pages[read].same : read;
        read = turn;
        continue;
      }
      read = turn;
      // The ids after the first of `also` are read only when the first has
      // a text; otherwise they share its error.
      for (const std::string& other : also) {
        const bool first = texts.size() == 1;
        texts.push_back(first || !texts[1].second ? reader.Text(other) : texts[1]);
      }
    }
  }
  // The page and its paragraphs are held no longer than the texts taken of
  // them: a catalogue's reading needs the memory next.
  reader.Forget();
  return pages;
}

std::pair<std::string, kio::Error> Gettxt(std::string_view url, std::string_view id, const Notices& notices) {
  return std::move(Gettxts(url, {std::string(id)}, {}, notices).front().texts.front());
}

kio::Error Download(std::string_view base, std::string_view name, std::int64_t count,
                    std::string_view path, double& progress, const Watch& watch, const Expect& expect,
                    const Notices& notices) {
  return pieces::Download(Pool(), Limits(), base, name, count, path, progress, watch, expect, notices);
}

}  // namespace kcom
