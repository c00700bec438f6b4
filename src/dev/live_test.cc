// The live lines' text: what they say, and that they fit the terminal.
#include "dev/live.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dev/interrupt.h"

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
    // What moved in 2 s.
    const std::string text = DownloadText(c.name, c.t, static_cast<double>(c.t.bytes - c.t.kept) / 2, c.width);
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
  EXPECT_EQ(DownloadText("app", t, 0.5, 80), "app  piece 1/1  1 B / 100.0 MiB  0%  0 B/s");
  // An hour and more.
  t.bytes = MiB;
  EXPECT_EQ(DownloadText("app", t, MiB / 40.0, 80),
            "app  piece 1/1  1.0 MiB / 100.0 MiB  1%  25.6 KiB/s  1:06:00 left");
  // Nothing has moved yet, at the very start.
  t.bytes = 0;
  EXPECT_EQ(DownloadText("app", t, 0, 80), "app  piece 1/1  0 B / 100.0 MiB  0%  0 B/s");
}

}  // namespace

namespace {

TEST(LiveLine, FormHoldsWhileFiguresChangeWidth) {
  // 30 columns: the short form with the name fits only while the rate and
  // the time left are narrow.
  kcom::Transfer t;
  t.piece = 4;
  t.count = 51;
  t.total = 400 * MiB;
  t.bytes = 38 * MiB;
  const double slow = 9.8 * MiB, fast = 10.8 * MiB;
  // Without a memory of the form, the line flips between forms.
  const std::string narrow = DownloadText("bigpkg", t, slow, 30), wide = DownloadText("bigpkg", t, fast, 30);
  ASSERT_EQ(narrow, "bigpkg 5/51 9% 9.8 MiB/s 0:37");
  ASSERT_EQ(wide, "9% 10.8 MiB/s 0:34");

  // With it, the shorter form stays once taken, while the longer one would
  // fit with no columns to spare.
  std::size_t form = 0;
  EXPECT_EQ(DownloadText("bigpkg", t, slow, 30, &form), narrow);
  EXPECT_EQ(form, 1u);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(DownloadText("bigpkg", t, fast, 30, &form), wide);
    EXPECT_EQ(DownloadText("bigpkg", t, slow, 30, &form), "9% 9.8 MiB/s 0:37");
  }
  // A wider terminal gives room: the longer form comes back, with the
  // margin kept once more.
  EXPECT_EQ(DownloadText("bigpkg", t, slow, 30 + kSpare, &form), narrow);
  EXPECT_EQ(DownloadText("bigpkg", t, slow, 30, &form), narrow);
  EXPECT_EQ(DownloadText("bigpkg", t, slow, 200, &form).substr(0, 18), "bigpkg  piece 5/51");
  EXPECT_EQ(form, 0u);
  // A terminal too narrow for any form draws nothing, then the longest
  // that fits with room once it is wide again.
  EXPECT_EQ(DownloadText("bigpkg", t, slow, 2, &form), "");
  EXPECT_EQ(DownloadText("bigpkg", t, slow, 80, &form).substr(0, 18), "bigpkg  piece 5/51");
}

TEST(LiveLine, RateOverTheLastSeconds) {
  using Clock = DownloadLine::Clock;
  const Clock::time_point t0{};
  auto at = [&](double seconds) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  DownloadLine line("app", t0);
  kcom::Transfer t;
  t.count = 1;
  t.total = 100 * MiB;
  // A first burst of 1.5 MiB in 100 ms, from a link that keeps 3 MiB/s: no
  // 15 MiB/s on the line.
  t.bytes = 3 * MiB / 2;
  line.Add(t, at(0.1));
  EXPECT_DOUBLE_EQ(line.Rate(), 1.5 * MiB);
  // 3 MiB/s for 10 s, then 1 MiB/s for 3 s: the last 5 s hold 2 s of the
  // first and 3 of the second.
  for (int step = 1; step <= 100; ++step) {
    t.bytes = 3 * MiB / 2 + step * 3 * MiB / 10;
    line.Add(t, at(0.1 + step / 10.0));
  }
  for (int step = 1; step <= 30; ++step) {
    t.bytes = 3 * MiB / 2 + 30 * MiB + step * MiB / 10;
    line.Add(t, at(10.1 + step / 10.0));
  }
  EXPECT_NEAR(line.Rate(), (2 * 3 + 3 * 1) * MiB / 5.0, 0.01 * MiB);
  EXPECT_NE(line.Text(120).find("1.8 MiB/s"), std::string::npos) << line.Text(120);

  // Bytes kept from an earlier run never count as moved.
  DownloadLine resumed("app", t0);
  t.kept = t.bytes = 50 * MiB;
  resumed.Add(t, at(1));
  t.bytes += 2 * MiB;
  resumed.Add(t, at(2));
  EXPECT_DOUBLE_EQ(resumed.Rate(), MiB);
}

TEST(LiveLine, PiecesInFlightHoldOverASecond) {
  using Clock = DownloadLine::Clock;
  const Clock::time_point t0{};
  DownloadLine line("app", t0);
  kcom::Transfer t;
  t.count = 40;
  std::vector<std::string> shown;
  // Rounds every 100 ms; between two of them a piece has ended and the next
  // one has not started yet, now and then.
  const std::vector<int> flights = {4, 4, 3, 4, 4, 1, 4, 3, 4, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  for (std::size_t i = 0; i < flights.size(); ++i) {
    t.in_flight = flights[i];
    t.bytes = static_cast<std::int64_t>(i) * MiB;
    line.Add(t, t0 + std::chrono::milliseconds(100 * static_cast<int>(i + 1)));
    shown.push_back(line.Text(120));
  }
  for (std::size_t i = 0; i < flights.size(); ++i) {
    // Four at work until a whole second has passed with only one.
    const bool four = i < 10 + 10;
    EXPECT_EQ(shown[i].find("(4 in flight)") != std::string::npos, four) << i << ": " << shown[i];
    EXPECT_EQ(shown[i].find("in flight") != std::string::npos, four) << i << ": " << shown[i];
  }
}

// The second Ctrl-C (or a SIGTERM after the first) ends the program at
// once, as the signal does, but not with the live line left on the screen.
TEST(LiveLine, SecondSignalErasesTheLine) {
  struct Case {
    int second;
    bool drawn;
    std::string out;
  };
  const std::string line = "\r\033[Kapp  piece 1/1  0 B / 1.0 MiB  0%  0 B/s";
  const std::vector<Case> cases = {
      {SIGINT, true, line + "\r\033[K"},
      {SIGTERM, true, line + "\r\033[K"},
      {SIGINT, false, ""},
  };
  for (const auto& c : cases) {
    int master = -1;
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      LiveLine live;
      Interruptible interruptible;
      kcom::Transfer t;
      t.count = 1;
      t.total = MiB;
      if (c.drawn) live.Draw([&](std::size_t width) { return DownloadText("app", t, 0, width); }, true);
      ::raise(SIGINT);
      if (!Interrupted()) ::_exit(3);  // the first is only noted
      ::raise(c.second);
      ::_exit(4);  // not reached
    }
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.second) << c.second << " " << status;
    EXPECT_EQ(out, c.out) << c.second;
  }
}

}  // namespace
