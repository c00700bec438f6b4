// The live lines' text: what they say, and that they fit the terminal.
#include "dev/live.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
constexpr std::int64_t MiB = 1 << 20;

TEST(LiveLine, Columns) {
  EXPECT_EQ(Columns(""), 0u);
  EXPECT_EQ(Columns("app"), 3u);
  EXPECT_EQ(Columns("caf\xc3\xa9"), 4u);                    // é: one column
  EXPECT_EQ(Columns("\xe6\x97\xa5\xe6\x9c\xac"), 4u);        // 日本: two each
  EXPECT_EQ(Columns("e\xcc\x81"), 1u);                       // e and a combining accent
  EXPECT_EQ(Columns("\xff"), 2u);                            // not UTF-8: counted wide
}

TEST(LiveLine, DownloadText) {
  // Piece 2 of 4, 3 MiB of 8 held after 2 s: 1.5 MiB/s, 5 MiB left.
  kcom::Transfer at;
  at.piece = 1;
  at.count = 4;
  at.bytes = 3 * MiB;
  at.total = 8 * MiB;
  at.in_flight = 1;
  auto with = [&](auto change) {
    kcom::Transfer t = at;
    change(t);
    return t;
  };
  const std::string wide = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x91\xe3\x83\x83\xe3\x82\xb1";
  struct Case {
    std::string what;
    std::string name;
    kcom::Transfer t;
    std::size_t width;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"total known", "app", at, 80, "app  piece 2/4  3.0 MiB / 8.0 MiB  37%  1.5 MiB/s  0:04 left"},
      {"no width known", "app", at, 0, "app  piece 2/4  3.0 MiB / 8.0 MiB  37%  1.5 MiB/s  0:04 left"},
      {"estimated", "app", with([](auto& t) { t.estimate = true; }), 80,
       "app  piece 2/4  3.0 MiB / ~8.0 MiB  ~37%  1.5 MiB/s  ~0:04 left"},
      {"unknown", "app", with([](auto& t) { t.total = -1; }), 80, "app  piece 2/4  3.0 MiB  1.5 MiB/s"},
      {"all in", "app", with([](auto& t) { t.bytes = t.total; }), 80,
       "app  piece 2/4  8.0 MiB / 8.0 MiB  100%  4.0 MiB/s"},
      {"estimate passed", "app", with([](auto& t) { t.estimate = true, t.total = 2 * MiB; }), 80,
       "app  piece 2/4  3.0 MiB / ~2.0 MiB  ~100%  1.5 MiB/s"},
      {"empty file", "app", with([](auto& t) { t.count = 1, t.piece = 0, t.bytes = 0, t.total = 0; }), 80,
       "app  piece 1/1  0 B / 0 B  0 B/s"},
      // Kept from an earlier run: 1 MiB moved in 2 s, so 4.5 MiB takes 9 s.
      {"resumed", "app", with([](auto& t) { t.kept = 2 * MiB; }), 80,
       "app  piece 2/4  3.0 MiB / 8.0 MiB  37%  512.0 KiB/s  0:10 left"},
      {"quiet, not yet stalled", "app", with([](auto& t) { t.quiet = milliseconds(2999); }), 80,
       "app  piece 2/4  3.0 MiB / 8.0 MiB  37%  1.5 MiB/s  0:04 left"},
      {"stalled", "app", with([](auto& t) { t.quiet = milliseconds(5500); }), 80,
       "app  piece 2/4  3.0 MiB / 8.0 MiB  37%  stalled 5s"},
      // A wait between tries takes the place of the rate, and of the time left.
      {"retry awaited", "app", with([](auto& t) { t.attempt = 2, t.attempts = 4, t.wait = milliseconds(3200); }), 80,
       "app  piece 2/4  3.0 MiB / 8.0 MiB  37%  retry 2/4 in 4s"},
      {"server busy", "app",
       with([](auto& t) { t.attempt = 2, t.attempts = 4, t.wait = milliseconds(5000), t.busy = true, t.quiet = milliseconds(9000); }),
       80, "app  piece 2/4  3.0 MiB / 8.0 MiB  37%  server busy, retry in 5s"},
      {"server busy, narrow", "app",
       with([](auto& t) { t.wait = milliseconds(5000), t.busy = true; }), 40, "app 2/4 37% server busy, retry in 5s"},
      {"in flight", "app", with([](auto& t) { t.in_flight = 4; }), 80,
       "app  piece 2/4 (4 in flight)  3.0 MiB / 8.0 MiB  37%  1.5 MiB/s  0:04 left"},
      {"long name cut", "a-long-package-name", at, 72,
       "a-long-package  piece 2/4  3.0 MiB / 8.0 MiB  37%  1.5 MiB/s  0:04 left"},
      {"wide name cut whole", wide, at, 71, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x91\xe3\x83\x83"
                                            "  piece 2/4  3.0 MiB / 8.0 MiB  37%  1.5 MiB/s  0:04 left"},
      {"shorter form", "a-long-package-name", at, 43, "a-long-package-name 2/4 37% 1.5 MiB/s 0:04"},
      {"shorter form, name cut", "a-long-package-name", at, 36, "a-long-packa 2/4 37% 1.5 MiB/s 0:04"},
      {"shorter form, unknown", "app", with([](auto& t) { t.total = -1; }), 30, "app 2/4 3.0 MiB 1.5 MiB/s"},
      {"shorter form, stalled", "app", with([](auto& t) { t.quiet = milliseconds(3000); }), 30,
       "app 2/4 37% stalled 3s"},
      {"no name", "a-long-package-name", at, 20, "37% 1.5 MiB/s 0:04"},
      {"no time left", "a-long-package-name", at, 15, "37% 1.5 MiB/s"},
      {"share alone", "app", at, 6, "37%"},
      {"nothing fits", "app", at, 3, ""},
      {"one column", "app", at, 1, ""},
  };
  for (const auto& c : cases) {
    const std::string text = DownloadText(c.name, c.t, std::chrono::seconds(2), c.width);
    EXPECT_EQ(text, c.text) << c.what;
    if (c.width > 0) {
      EXPECT_LT(Columns(text), c.width) << c.what;
    }
  }
}

TEST(LiveLine, UnpackText) {
  // 300 MiB of a 1 GiB payload copied in 2 s.
  const kpkg::Progress copy{"copy", 300 * MiB, 1024 * MiB, 1024 * MiB};
  struct Case {
    kpkg::Progress p;
    std::size_t width;
    std::string text;
  };
  const std::vector<Case> cases = {
      {copy, 80, "copy  300.0 MiB / 1.0 GiB  29%  150.0 MiB/s"},
      {copy, 30, "copy 29% 150.0 MiB/s"},
      {copy, 12, "copy 29%"},
      {copy, 5, "29%"},
      {copy, 3, ""},
      {{"extract", 0, 0, 64 * MiB}, 80, "extract  0 B / 0 B  0 B/s"},  // nothing but directories
  };
  for (const auto& c : cases) {
    const std::string text = UnpackText(c.p, std::chrono::seconds(2), c.width);
    EXPECT_EQ(text, c.text) << c.width;
    EXPECT_LT(Columns(text), c.width);
  }
}

TEST(LiveLine, LongWaitsAndFirstMoments) {
  kcom::Transfer t;
  t.count = 1;
  t.bytes = 1;
  t.total = 100 * MiB;
  // At one byte in 2 s the end is years away: no time is shown for it.
  EXPECT_EQ(DownloadText("app", t, std::chrono::seconds(2), 80), "app  piece 1/1  1 B / 100.0 MiB  0%  0 B/s");
  // An hour and more.
  t.bytes = MiB;
  EXPECT_EQ(DownloadText("app", t, std::chrono::seconds(40), 80),
            "app  piece 1/1  1.0 MiB / 100.0 MiB  1%  25.6 KiB/s  1:06:00 left");
  // Nothing has moved yet, at the very start.
  t.bytes = 0;
  EXPECT_EQ(DownloadText("app", t, std::chrono::seconds(0), 80), "app  piece 1/1  0 B / 100.0 MiB  0%  0 B/s");
}

}  // namespace
