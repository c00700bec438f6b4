// kpack status OUTDIR [--url URL]: what the signed page of a catalogue
// folder says, and whether it needs signing again soon. Clients refuse an
// expired page, so a publisher's cron runs this and publishes again on
// status 1. With --url, the page served there is compared with the
// folder's, so that a publisher with two copies of a folder sees which one
// is behind before publishing from it.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "kcom/kcom.h"
#include "kpack/command.h"
#include "kpack/published.h"
#include "kpack/version.h"

namespace {

int say(const std::string& line) {
  std::fprintf(stderr, "kpack status: %s\n", line.c_str());
  return 1;
}

// The folder's page: its fields on stdout; 1, with a line on stderr, when
// it is due to be signed again.
int folder_status(const kpack::Published& page, const kio::Error& err) {
  if (err) return say(err.message());
  if (page.state == kpack::Published::State::kNone) return say(page.page + " : no catalogue page");
  if (page.state == kpack::Published::State::kUnsigned)
    return say(page.page + " : not signed (kpack catalogue --key signs it)");

  const std::int64_t now = std::time(nullptr);
  const std::int64_t left = page.expires - now;
  // Whole days left, rounded down; negative once expired.
  const std::int64_t days = left >= 0 ? left / 86400 : -((-left + 86399) / 86400);
  std::printf("id: %s\nserial: %lld\nexpires: %s\ndays left: %lld\nsignature: %s\n", page.id.empty() ? "(none: signed by an earlier kpack)" : page.id.c_str(),
              static_cast<long long>(page.serial), kio::Utc(page.expires).c_str(), static_cast<long long>(days),
              page.verified ? "verified" : "does not verify");
  std::fflush(stdout);
  if (!page.verified) return say(page.page + " : its signature does not verify: clients refuse it; publish it again");
  if (left <= 0) return say(page.page + " : expired: clients refuse it; publish it again");
  if (left < kpack::kSignAgainDays * 86400)
    return say(page.page + " : expires in under " + std::to_string(kpack::kSignAgainDays) + " days; publish it again before then");
  return 0;
}

// The page served at the base URL `url` (its page is URL + "list.html", as
// dev reads it), read from one response.
std::pair<kpack::Published, kio::Error> read_served(const std::string& url) {
  const std::string page = url + "list.html";
  // One fetch for each paragraph, as dev reads a page; a cause shared by
  // the fetches is said once.
  std::vector<std::string> causes;
  const auto responses =
      kcom::Gettxts(page, {"signature", "extension", "common", "independent"}, {}, [&causes](const kcom::Notice& n) {
        if (std::ranges::find(causes, n.cause) == causes.end()) causes.push_back(n.cause);
      });
  kpack::PageParagraphs texts;
  for (std::size_t k = 0; k < responses.size(); ++k) {
    auto& text = responses[k].texts.front();
    // A paragraph that is not there is the page's own word; a page that
    // was not had, the server's: its causes are said.
    if (text.second.is(kio::Error::Kind::kNoPage)) {
      for (const std::string& cause : causes) say(cause);
      return {kpack::Published(), kio::Error(page + " : could not be read")};
    }
    if (k > 0 && responses[k].same == kcom::PageTexts::kNotSame)
      return {kpack::Published(), kio::Error(page + " : changed while read; run again")};
    (k == 0 ? texts.signature : texts.categories[k - 1]) = text;
  }
  return kpack::ReadParagraphs(page, texts);
}

std::string shown(const kpack::CatalogueEntry& e) { return e.name + " " + kpack::VersionShown(e.version); }

// The served page beside the folder's: its fields, which of the two is
// ahead, and the packages that differ, on stdout; 1, with a line on stderr,
// when the folder is behind, names another catalogue, or the page cannot be
// read.
int compare(const kpack::Published& here, const std::string& url) {
  auto [served, err] = read_served(url);
  if (err) return say(err.message());
  const bool signed_both =
      here.state == kpack::Published::State::kSigned && served.state == kpack::Published::State::kSigned;
  std::printf("served: %s\n", url.c_str());
  if (served.state == kpack::Published::State::kSigned) {
    std::printf("served id: %s\nserved serial: %lld\nserved signature: %s\n",
                served.id.empty() ? "(none: signed by an earlier kpack)" : served.id.c_str(),
                static_cast<long long>(served.serial), served.verified ? "verified" : "does not verify");
  } else {
    std::printf("served signature: none\n");
  }
  int status = 0;
  std::string compared;
  if (!signed_both) {
    compared = "by packages only (a page is not signed)";
  } else if (here.id != served.id) {
    compared = "another catalogue";
    status = say(url + " serves catalogue " + served.id + ", not this folder's " + here.id);
  } else if (here.serial < served.serial) {
    compared = "this folder is behind";
    status = say(here.page + " is behind " + url + " (serial " + std::to_string(here.serial) + " here, " +
                 std::to_string(served.serial) + " served): publish from the copy that made serial " +
                 std::to_string(served.serial) + ", or bring this one up to date from it first");
  } else if (here.serial > served.serial) {
    compared = "this folder is ahead (not served yet)";
  } else {
    compared = "the same serial";
  }
  std::printf("compared: %s\n", compared.c_str());
  auto find = [](const kpack::Published& p, const std::string& name) {
    return std::ranges::find(p.entries, name, &kpack::CatalogueEntry::name);
  };
  bool differ = false;
  for (const kpack::CatalogueEntry& e : here.entries) {
    const auto there = find(served, e.name);
    if (there == served.entries.end()) {
      std::printf("only here: %s\n", shown(e).c_str());
    } else if (there->version != e.version || there->sha256 != e.sha256) {
      std::printf("not the same: %s here, %s served\n", shown(e).c_str(), shown(*there).c_str());
    } else {
      continue;
    }
    differ = true;
  }
  for (const kpack::CatalogueEntry& e : served.entries) {
    if (find(here, e.name) != here.entries.end()) continue;
    std::printf("only served: %s\n", shown(e).c_str());
    differ = true;
  }
  std::fflush(stdout);
  // One serial is one page: two copies that signed it with other packages
  // give every client that saw one "catalogue : changed while read".
  if (signed_both && status == 0 && here.serial == served.serial && differ)
    status = say(here.page + " and " + url + " list other packages under the same serial " +
                 std::to_string(here.serial) + ": publish again from the copy that holds what is meant");
  return status;
}

int RunStatus(const std::vector<std::string>& args) {
  const bool with_url = args.size() == 3 && args[1] == "--url";
  if (args.size() != 1 && !with_url) {
    std::fputs("usage: kpack status OUTDIR [--url URL]\n", stderr);
    return 2;
  }
  auto [page, err] = kpack::ReadPublished(args[0]);
  const int status = folder_status(page, err);
  if (!with_url || err) return status;
  return std::max(status, compare(page, args[2]));
}

[[maybe_unused]] const bool kStatus = kpack::Register(
    {"status", "OUTDIR [--url URL]  the identity, serial and expiry of OUTDIR's signed page; status 1 when\n"
               "      it is unsigned, missing, does not verify or expires within 7 days (time to publish again).\n"
               "      --url: the page served at base URL URL beside it (identity, serial, packages); status 1\n"
               "      when this folder is behind it or it serves another catalogue",
     RunStatus});

}  // namespace
