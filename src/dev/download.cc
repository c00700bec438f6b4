// The download command: lists the catalogue's three categories as one
// numbered list and downloads the packages whose numbers the user types.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dev/catalogue.h"
#include "dev/download.h"
#include "dev/dev.h"
#include "dev/installed.h"
#include "dev/interrupt.h"
#include "dev/live.h"
#include "dev/trust.h"
#include "kcom/kcom.h"
#include "kdb/kdb.h"
#include "kio/kio.h"

namespace {

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The categories are read one after another, each into memory of about the
// same size. While they are read, memory that one category frees stays with
// the program for the next, rather than going back to the system to be
// faulted in again (first touches were a third of a long listing's time).
// Afterwards what is free goes back, and the allocator keeps the settings
// that its own sliding rule reaches once large blocks have been freed
// (setting them ends that rule): blocks under 32 MiB come from the heap, so
// that a transfer's receive buffer is reused rather than mapped, faulted in
// and unmapped for every piece, and more than 64 MiB free at the heap's top
// goes back.
class KeepFreedMemory {
 public:
  KeepFreedMemory() {
    ::mallopt(M_MMAP_THRESHOLD, kLargest);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // The heap grows at once by room for a long catalogue's reading, which
    // fills it in huge pages: in 4 KiB pages, the faults of a listing's
    // first touches cost more than the reading itself. Freed, the room stays
    // with the heap (above) for the blocks to come. Only what is touched is
    // ever backed.
    char* const start = static_cast<char*>(::sbrk(0));
    void* room[kRoomBlocks];
    for (void*& block : room) block = std::malloc(kLargest - (1 << 20));
    char* const end = static_cast<char*>(::sbrk(0));
    for (void* block : room) {
      if (block != nullptr) ::malloc_usable_size(block);  // the blocks are made, not left out
      std::free(block);
    }
    if (start != reinterpret_cast<char*>(-1) && end > start) {
      kio::AdviseHugePages(start, static_cast<std::size_t>(end - start));
    }
  }
  ~KeepFreedMemory() {
    ::mallopt(M_TRIM_THRESHOLD, 2 * kLargest);
    ::malloc_trim(0);
  }
  KeepFreedMemory(const KeepFreedMemory&) = delete;
  KeepFreedMemory& operator=(const KeepFreedMemory&) = delete;

 private:
  static constexpr int kLargest = 32 << 20;  // the sliding rule's upper bound
  static constexpr int kRoomBlocks = 2;      // blocks of under kLargest each
};

}  // namespace

std::string PlainWords(const kcom::Notice& said, const kio::Error& err) {
  using Trouble = kcom::Notice::Trouble;
  std::string status = "(";
  status += std::to_string(said.status);
  status += ')';
  const std::string tries = said.tries > 1 ? ", gave up after " + std::to_string(said.tries) + " tries" : "";
  switch (said.trouble) {
    case Trouble::kStatus:
      if (said.status == 404 || said.status == 410) return "not found " + status;
      if (said.status == 429 || said.status == 503) return "server busy " + status + tries;
      if (said.status >= 500) return "server error " + status + tries;
      if (said.status == 401 || said.status == 403) return "access refused " + status;
      return "refused " + status + tries;
    case Trouble::kNoAnswer:
      return "no answer from the server" + tries;
    case Trouble::kBody:
      return "broken answer from the server" + tries;
    case Trouble::kWriting:
      return said.room ? "could not be written (" + said.room.message() + ")" : "could not be written";
    case Trouble::kIntegrity:
      return "does not match the catalogue";
    case Trouble::kNone:
      break;
  }
  return err.message();
}

bool DownloadEntry(Run& run, const pkg_db& entry, double& progress, const Fetch& fetch, bool* done) {
  // A name with "/" would leave the program's directory; one with a NUL
  // byte would name another file than the one shown, and one with a
  // control character (or bytes that are not UTF-8) could not be shown as
  // it is, on the terminal or as a file name.
  if (entry.name.find('/') != std::string::npos || kio::HasControl(entry.name)) {
    run.Fail();
    print("cannot download : invalid name\n");
    return true;
  }
  if (!entry.invalid.empty()) {
    run.Fail();
    print("cannot download : " + entry.invalid + "\n");
    return true;
  }
  const std::string path = fetch.path.empty() ? "./" + entry.name + "_dwn.webp" : fetch.path;
  LiveLine live;
  DownloadLine line(entry.name, std::chrono::steady_clock::now());
  std::int64_t piece = -1;  // the piece on the line
  std::int64_t reused = 0;
  kcom::Expect expect;
  expect.size = entry.size;
  expect.sha256 = entry.sha256;
  expect.consumer = fetch.consumer;
  expect.map_size = entry.map_size;
  expect.map_sha256 = entry.map_sha256;
  expect.earlier = fetch.earlier.empty() ? path : fetch.earlier;
  expect.shown = fetch.shown;
  kio::Error err;
  kcom::Notice failure;  // the cause of the failure, once said
  const auto say = [&failure](const kcom::Notice& notice) {
    if (notice.trouble != kcom::Notice::Trouble::kNone) failure = notice;
    SayCause(notice);
  };
  {
    Interruptible interruptible;
    err = kcom::Download(run.URL, entry.name, entry.num, path, progress,
                         [&](const kcom::Transfer& t) {
                           if (t.done) {
                             reused = t.reused;
                             live.Erase();  // before any line that the end of the download brings
                           } else {
                             line.Add(t, std::chrono::steady_clock::now());
                             // Each new piece is shown, however quick.
                             live.Draw([&](std::size_t width) { return line.Text(width); },
                                       std::exchange(piece, t.piece) != t.piece);
                           }
                           return !Interrupted();
                         },
                         expect, say);
  }
  live.Erase();
  if (Interrupted() && err.is(kio::Error::Kind::kStopped)) {
    print("download interrupted : the next download of " + kio::Visible(entry.name) + " resumes it\n");
    return false;
  }
  if (err) run.Fail();
  if (err && fetch.plain) {
    print(kio::Visible(entry.name) + " : " + PlainWords(failure, err) + "\n");
  } else if (err || !fetch.quiet) {
    print(err ? err.message() + "\n" : "download : " + path + "\n");
  }
  if (err) reused = 0;
  if (fetch.reused != nullptr) *fetch.reused = reused;
  if (reused > 0 && !fetch.quiet) print(ReusedLine(entry.name, reused, entry.size) + "\n");
  const bool trusted = !err && TakeCatalogueKey(run, entry);
  if (done != nullptr) *done = trusted;
  // An interrupt that came as the download ended still ends the command.
  return !Interrupted();
}

bool TakeCatalogueKey(Run& run, const pkg_db& entry) {
  if (entry.key.empty()) return true;
  auto [note, trust_err] = TrustCatalogueKey(kTrustFile, entry.name, entry.key, entry.vouched_by);
  if (trust_err) {
    run.Fail();
    print(trust_err.message() + "\n");
  }
  if (!note.empty()) print(kio::Visible(entry.name) + " : " + note + "\n");
  return !trust_err;
}

std::string ReusedLine(const std::string& name, std::int64_t reused, std::int64_t size) {
  return kio::Visible(name) + " : reused " + kio::HumanBytes(static_cast<double>(reused)) + " of " +
         kio::HumanBytes(static_cast<double>(size)) + " from the earlier file";
}

namespace {

// Appends `text` to `out`, padded with spaces on the left to `width`
// characters, as kio::PadLeft pads it.
void append_padded(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t n = kio::CountChars(text);
  if (n < width) out.append(width - n, ' ');
  out += text;
}

// The numbered list of every category, printed in chunks: a long listing
// is never held whole. Each line is built in place, field by field, as
// kio::PadLeft and kio::Visible would give the fields.
void print_listing(const Catalogue& catalogue) {
  constexpr std::size_t kPrintChunk = 64 << 10;
  std::string out, name;
  out.reserve(kPrintChunk + 4096);
  std::int64_t number = 0;
  for (std::size_t c = 0; c < catalogue.entries.size(); ++c) {
    for (const pkg_db& e : catalogue.entries[c]) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, number++).ptr;
      append_padded(out, std::string_view(digits, static_cast<std::size_t>(end - digits)), 2);
      out += ' ';
      name.clear();
      kio::AppendVisible(name, e.name);
      append_padded(out, name, 15);
      out += "  ";
      out += kCategoryTags[c];
      out += '@';
      out += VersionText(e.version);
      out += ' ';
      kio::AppendVisible(out, e.release);
      out += "  ";
      kio::AppendVisible(out, e.text);
      out += '\n';
      if (out.size() >= kPrintChunk) {
        print(out);
        out.clear();
      }
    }
  }
  print(out);
}

}  // namespace

void func1(Run& run, const std::vector<std::string>& names) {
  std::optional<KeepFreedMemory> keep(std::in_place);
  const Catalogue catalogue = ReadCatalogue(run.URL, true);
  keep.reset();
  if (!ShowCatalogueLines(run, catalogue, run.URL)) return;
  double progress = 0.0;

  if (!names.empty()) {
    // Without the dialogue: each name as if its number had been typed, a
    // failure said in plain words.
    Fetch by_name;
    by_name.plain = true;
    for (const std::string& name : names) {
      const pkg_db* entry = FindByName(catalogue, name);
      if (entry == nullptr) {
        run.Fail();
        // A catalogue read in part cannot tell that a name is not in it.
        print(catalogue.unread() ? kio::Visible(name) + " : catalogue could not be read\n"
                                 : "not in catalogue : " + kio::Visible(name) + "\n");
        continue;
      }
      if (!DownloadEntry(run, *entry, progress, by_name)) return;
    }
    return;
  }

  if (!catalogue.failed()) print_listing(catalogue);
  for (;;) {
    bool ended = false;
    std::string answer = kio::Input("Download Num [-1, N] : ", &ended);
    if (ended) return;  // nothing more will be typed
    std::int64_t n = kio::ParseInt(answer);
    if (n < 0) return;
    const pkg_db* entry = nullptr;
    for (const auto& entries : catalogue.entries) {
      const auto size = static_cast<std::int64_t>(entries.size());
      if (n < size) {
        entry = &entries[static_cast<std::size_t>(n)];
        break;
      }
      n -= size;
    }
    if (entry == nullptr) return;
    if (!DownloadEntry(run, *entry, progress)) return;
  }
}
