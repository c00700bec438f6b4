#include "page/page.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "page/plain.h"
#include "page/selector.h"

namespace page {

namespace {

// The child's answer on the pipe: the size of `text`, `text`, the number of
// paragraphs, then for each its id's size, its id, begin and end. Sizes are
// 8 bytes in the machine's order: both ends are this program.

bool Send(kio::File& to, std::string_view bytes) { return !kio::Write(to, kio::AsBytes(bytes)).second; }

bool SendSize(kio::File& to, std::uint64_t n) {
  return Send(to, std::string_view(reinterpret_cast<const char*>(&n), sizeof n));
}

bool Receive(kio::File& from, void* data, std::size_t size) {
  auto [n, err] = kio::ReadFull(from, {static_cast<std::uint8_t*>(data), size});
  return !err && n == size;
}

bool ReceiveSize(kio::File& from, std::uint64_t& n) { return Receive(from, &n, sizeof n); }

// Reads a text the child sent; no text the child sends can be longer than
// the memory it was given.
bool ReceiveText(kio::File& from, std::string& text, const Limit& limits) {
  std::uint64_t size = 0;
  if (!ReceiveSize(from, size) || size > static_cast<std::uint64_t>(limits.parse_memory)) return false;
  text.resize(size);
  return Receive(from, text.data(), size);
}

// The parser's memory, counted as it allocates and frees. It does not check
// that memory was granted, so a failed allocation, like one beyond the
// limit, ends the child at once.
struct Budget {
  std::size_t used = 0;
  std::size_t limit = 0;
};

void* Allocate(void* budget, std::size_t size) {
  auto* b = static_cast<Budget*>(budget);
  void* p = std::malloc(size);
  if (p == nullptr) ::_exit(1);
  b->used += ::malloc_usable_size(p);
  if (b->used > b->limit) ::_exit(1);
  return p;
}

void Release(void* budget, void* p) {
  if (p == nullptr) return;
  static_cast<Budget*>(budget)->used -= ::malloc_usable_size(p);
  std::free(p);
}

// The child: parses, writes its answer to `to` and ends without freeing the
// tree. It never returns.
[[noreturn]] void ParseApart(std::string_view page, kio::File to, const Limit& limits) {
  // A child that dies leaves no core file and says nothing: the parser's
  // own complaints are not the program's, which reports "parse fail".
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDERR_FILENO);
  const rlimit core{0, 0};
  ::setrlimit(RLIMIT_CORE, &core);
  const auto cpu = static_cast<rlim_t>(limits.parse_cpu.count());
  const rlimit cpu_limit{cpu, cpu};  // at the hard limit the kernel kills
  ::setrlimit(RLIMIT_CPU, &cpu_limit);
  Budget budget{0, static_cast<std::size_t>(limits.parse_memory)};
  bool sent = false;
  try {
    // Parse errors are never looked at, and recording them costs memory that
    // grows with the square of the nesting depth: record none.
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    options.allocator = &Allocate;
    options.deallocator = &Release;
    options.userdata = &budget;
    GumboOutput* doc = gumbo_parse_with_options(&options, page.data(), page.size());
    if (doc != nullptr) {
      const Paragraphs found = CollectParagraphs(doc->document);
      sent = SendSize(to, found.text.size()) && Send(to, found.text) && SendSize(to, found.found.size());
      for (std::size_t i = 0; sent && i < found.found.size(); ++i) {
        const auto& p = found.found[i];
        sent = SendSize(to, p.id.size()) && Send(to, p.id) && SendSize(to, p.begin) && SendSize(to, p.end);
      }
    }
  } catch (...) {
    sent = false;
  }
  ::_exit(sent ? 0 : 1);
}

// Reads the child's answer; false when it is cut short or does not hold.
bool ReceiveAnswer(kio::File& from, Paragraphs& page, const Limit& limits) {
  std::uint64_t count = 0;
  if (!ReceiveText(from, page.text, limits) || !ReceiveSize(from, count)) return false;
  // Each paragraph took at least 24 bytes of the child's memory.
  if (count > static_cast<std::uint64_t>(limits.parse_memory) / 24) return false;
  page.found.resize(count);
  for (auto& p : page.found) {
    std::uint64_t begin = 0, end = 0;
    if (!ReceiveText(from, p.id, limits) || !ReceiveSize(from, begin) || !ReceiveSize(from, end)) return false;
    if (begin > end || end > page.text.size()) return false;
    p.begin = begin;
    p.end = end;
  }
  char extra;
  return !Receive(from, &extra, 1);
}

}  // namespace

void PageReader::Start() {
  arrived_ = true;
  same_ = 0;
  other_ = false;
  next_.clear();
}

bool PageReader::Add(std::string_view bytes) {
  const std::size_t size = other_ ? next_.size() : same_;
  if (static_cast<std::int64_t>(size + bytes.size()) > limits_.page_bytes) return false;
  if (!other_) {
    if (page_.compare(same_, bytes.size(), bytes) == 0) {
      same_ += bytes.size();
      return true;
    }
    other_ = true;
    // Room for the longest page: only the memory that bytes are written to
    // is ever touched, and a page is never copied as it grows. A long page
    // fills megabytes of it, taken in huge pages.
    next_.reserve(static_cast<std::size_t>(limits_.page_bytes));
    kio::AdviseHugePages(next_.data(), next_.capacity());
    next_.assign(page_, 0, same_);
  }
  next_.append(bytes);
  return true;
}

void PageReader::Forget() {
  // Strings and vectors assigned empty ones would keep their room.
  std::string().swap(page_);
  std::string().swap(next_);
  Paragraphs().text.swap(paragraphs_.text);
  paragraphs_ = Paragraphs();
  same_ = 0;
  other_ = false;
  arrived_ = false;
  ended_ = Ended::kNotStarted;
  again_ = false;
}

// Reads a plain page here; parses any other in a child process under the
// limits.
PageReader::Ended PageReader::Parse(std::string_view page, Paragraphs& found) {
  // Room for the page's text and a list of some 170,000 paragraphs: a page
  // that needs more is not one that a program wrote for a catalogue of three,
  // and the parser reads it just the same under its own limits, so the
  // program never holds much more than the page for a pass it then drops.
  const std::size_t plain_memory =
      std::min(page.size() + (std::size_t{16} << 20), static_cast<std::size_t>(limits_.parse_memory));
  try {
    if (PlainParagraphs(page, found, plain_memory)) return Ended::kParsed;
  } catch (const std::bad_alloc&) {
    found = Paragraphs();
    return Ended::kNotStarted;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Ended::kNotStarted;
  kio::File from(fds[0]), to(fds[1]);
  // The child ends with _exit and never flushes what the program has
  // printed, so nothing is written twice.
  const pid_t pid = ::fork();
  if (pid == 0) {
    from.Close();
    ParseApart(page, std::move(to), limits_);
  }
  to.Close();
  if (pid < 0) return Ended::kNotStarted;
  bool read = false;
  try {
    read = ReceiveAnswer(from, found, limits_);
  } catch (const std::bad_alloc&) {
    read = false;
  }
  from.Close();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    found = Paragraphs();
    return Ended::kRefused;
  }
  return Ended::kParsed;
}

std::pair<std::string, kio::Error> PageReader::Text(std::string_view id) {
  // Each paragraph of one page comes from one parse; a page that is the
  // same again is not parsed again.
  if (ended_ == Ended::kNotStarted || (arrived_ && (other_ || same_ != page_.size()))) {
    if (!other_) next_.assign(page_, 0, same_);
    page_.swap(next_);
    std::string().swap(next_);  // the page before is given back, not kept as room
    Start();
    paragraphs_ = Paragraphs();
    ended_ = Parse(page_, paragraphs_);
    again_ = false;
  } else if (arrived_) {
    again_ = true;
  }
  arrived_ = false;
  if (ended_ != Ended::kParsed) return {"", kio::Error("parse fail")};
  try {
    std::optional<std::string> text =
        SelectedText(paragraphs_, id, static_cast<std::size_t>(limits_.parse_memory));
    if (!text) return {"", kio::Error("parse fail")};
    if (text->empty()) return {"", kio::Error("text find fail", kio::Error::Kind::kNoText)};
    return {std::move(*text), kio::Error()};
  } catch (const std::bad_alloc&) {
    return {"", kio::Error("parse fail")};
  }
}

}  // namespace page
