// kpack status OUTDIR: what the signed page of a catalogue folder says, and
// whether it needs signing again soon. Clients refuse an expired page, so a
// publisher's cron runs this and publishes again on status 1.
#include <cstdio>
#include <ctime>

#include "kpack/command.h"
#include "kpack/published.h"

namespace {

int RunStatus(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fputs("usage: kpack status OUTDIR\n", stderr);
    return 2;
  }
  auto say = [](const std::string& line) {
    std::fprintf(stderr, "kpack status: %s\n", line.c_str());
    return 1;
  };
  auto [page, err] = kpack::ReadPublished(args[0]);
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

[[maybe_unused]] const bool kStatus = kpack::Register(
    {"status", "OUTDIR  the identity, serial and expiry of OUTDIR's signed page; status 1 when it is\n"
               "      unsigned, missing, does not verify or expires within 7 days (time to publish again)",
     RunStatus});

}  // namespace
