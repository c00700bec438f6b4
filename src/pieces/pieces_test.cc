// Downloads against a loopback server, through kcom's outside names: the
// join and its progress values, resumption, the ".part" and its lock, the
// free space kept, and the checks of what the catalogue declares.
#include "kcom/kcom.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "kpack/fixture.h"
#include "tests/support/net_fixture.h"

namespace {

namespace fs = std::filesystem;
using devtest::Pattern;
using devtest::Sha256;
using devtest::Reply;

class PiecesTest : public devtest::NetTest {};

TEST_F(PiecesTest, DownloadJoinsPiecesWithProgress) {
  const std::vector<std::string> pieces = {"zero-", "one-", std::string(300000, '2'), "three"};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Reply r;
    r.body = pieces[i];
    r.chunked = i == 2;
    r.content_type = "application/octet-stream";
    server_.Set("/app.3." + std::to_string(i), r);
  }
  // One piece after another, each progress value is seen; side by side,
  // piece 3 waits for piece 2's chunked body to end before it has a place.
  for (int in_flight : {1, 4}) {
    for (std::string base : {server_.Url(), server_.Url().substr(0, server_.Url().size() - 1)}) {
      kcom::Limits().in_flight = in_flight;
      const fs::path out = dir_ / "app_dwn.webp";
      std::ofstream(out) << "an older file";
      double progress = -1;
      std::vector<double> seen;
      std::int64_t last_piece = -1, bytes = 0;
      auto err = kcom::Download(base, "app.3", 4, out.string(), progress, [&](const kcom::Transfer& t) {
        bytes = t.bytes;
        if (t.done) return true;
        if (t.piece != last_piece) seen.push_back(progress);
        last_piece = t.piece;
        return true;
      });
      EXPECT_FALSE(err) << err.message();
      if (in_flight == 1) {
        EXPECT_EQ(seen, (std::vector<double>{0.0, 0.25, 0.5, 0.75}));
      }
      EXPECT_EQ(progress, 2.0);
      EXPECT_EQ(kpack::ReadText(out), pieces[0] + pieces[1] + pieces[2] + pieces[3]);
      EXPECT_EQ(bytes, static_cast<std::int64_t>(fs::file_size(out)));
      EXPECT_FALSE(fs::exists(dir_ / "app_dwn.webp.part"));
    }
  }
  // Exactly one "/" between base and name, with or without it in the base.
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 16u);
  std::sort(requests.begin(), requests.end());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i], "/app.3." + std::to_string(i / 4));
  }
}

TEST_F(PiecesTest, DownloadFailureKeepsEarlierFileAndFetchedPieces) {
  for (int i = 0; i < 4; ++i) {
    Reply r;
    r.body = "piece" + std::to_string(i);
    server_.Set("/app." + std::to_string(i), r);
  }
  Reply broken;
  broken.status = 500;
  broken.body = "server error";
  server_.Set("/app.2", broken);
  const fs::path out = dir_ / "app_dwn.webp";
  std::ofstream(out) << "good package";
  double progress = -1;
  auto err = kcom::Download(server_.Url(), "app", 4, out.string(), progress);
  EXPECT_EQ(err.message(), "connection fail");
  EXPECT_EQ(progress, 0.5);
  EXPECT_EQ(kpack::ReadText(out), "good package");
  EXPECT_EQ(kpack::ReadText(dir_ / "app_dwn.webp.part"), "piece0piece1");
  // 500 may pass: three more tries. Piece 3 was in flight already (its
  // request may reach the server late), but has no place while piece 2 has
  // no length: it holds nothing.
  auto requests = server_.Requests();
  std::erase(requests, "/app.3");
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"/app.0", "/app.1", "/app.2", "/app.2", "/app.2", "/app.2"}));
}

TEST_F(PiecesTest, DownloadFailures) {
  Reply ok;
  ok.body = std::string(10000, 'o');
  server_.Set("/ok.0", ok);
  Reply cut = ok;
  cut.cut_after = 4000;
  server_.Set("/ok.1", cut);  // "ok" with 2 pieces breaks inside the second
  Reply stall = ok;
  stall.stall_after = 3000;
  server_.Set("/stall.0", stall);
  Reply silent;
  silent.stall_headers = true;
  server_.Set("/silent.0", silent);
  server_.Set("/moved.0", devtest::Redirect(302, "ftp://127.0.0.1/x"));
  server_.Set("/loop.0", devtest::Redirect(301, "/loop.0"));
  server_.Set("/to-file.0", devtest::Redirect(302, "file:///etc/hostname"));
  Reply endless404;
  endless404.status = 404;
  endless404.endless = true;
  server_.Set("/endless404.0", endless404);
  devtest::RawServer raw("SSH-2.0-not-http\r\n\r\n");
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(devtest::UnusedPort()) + "/";
  struct Case {
    std::string base, name;
    std::int64_t count;
    fs::path out;
    std::string err;
    double progress;
    std::string part;  // what the ".part" file holds afterwards
  };
  const std::vector<Case> cases = {
      {server_.Url(), "ok", 2, dir_ / "a", "writing fail", 0.5, ok.body + std::string(4000, 'o')},
      {server_.Url(), "stall", 1, dir_ / "b", "writing fail", 0.0, std::string(3000, 'o')},
      {server_.Url(), "silent", 1, dir_ / "c", "download fail", 0.0, ""},
      {server_.Url(), "moved", 1, dir_ / "d", "download fail", 0.0, ""},
      {server_.Url(), "none", 3, dir_ / "e", "connection fail", 0.0, ""},
      {server_.Url(), "loop", 1, dir_ / "g", "download fail", 0.0, ""},
      {server_.Url(), "to-file", 1, dir_ / "h", "download fail", 0.0, ""},
      {raw.Url(), "ok", 1, dir_ / "i", "download fail", 0.0, ""},
      {server_.Url(), "endless404", 1, dir_ / "j", "connection fail", 0.0, ""},  // its body is not read
      {unreachable, "ok", 1, dir_ / "f", "download fail", 0.0, ""},
      {server_.Url(), "ok", 1, dir_ / "no" / "such" / "dir", "file creation fail", 0.0, ""},
  };
  for (const auto& c : cases) {
    double progress = -1;
    auto err = kcom::Download(c.base, c.name, c.count, c.out.string(), progress);
    EXPECT_EQ(err.message(), c.err) << c.name;
    EXPECT_EQ(progress, c.progress) << c.name;
    EXPECT_FALSE(fs::exists(c.out)) << c.name;
    if (c.err != "file creation fail") {
      EXPECT_EQ(kpack::ReadText(c.out.string() + ".part"), c.part) << c.name;
    }
  }
}

TEST_F(PiecesTest, DownloadNothingMakesAnEmptyFile) {
  const fs::path out = dir_ / "app_dwn.webp";
  std::ofstream(out) << "old";
  for (std::int64_t count : {0, -3}) {
    double progress = -1;
    kcom::Transfer last;
    EXPECT_FALSE(kcom::Download(server_.Url(), "app", count, out.string(), progress, [&](const kcom::Transfer& t) {
      last = t;
      return true;
    }));
    EXPECT_TRUE(last.done);
    EXPECT_EQ(last.total, 0);
    EXPECT_EQ(progress, 2.0);
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 0u);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(PiecesTest, DownloadChecksWhatTheCatalogueDeclares) {
  const std::vector<std::string> pieces = {"first-", std::string(200000, 's'), "-last"};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Reply r;
    r.body = pieces[i];
    r.chunked = i == 1;
    server_.Set("/app." + std::to_string(i), r);
  }
  const std::string whole = pieces[0] + pieces[1] + pieces[2];
  const std::int64_t size = static_cast<std::int64_t>(whole.size());
  kpack::WriteText(dir_ / "whole", whole);
  const std::string sha256 =
      kpack::ShellOutput("sha256sum < " + (dir_ / "whole").string()).substr(0, 64);
  std::string other = sha256;
  other[0] = other[0] == '0' ? '1' : '0';
  struct Case {
    std::string what;
    std::int64_t size;
    std::string sha256;
    std::string err;
    std::size_t requests;  // pieces asked for, one piece after another
  };
  const std::vector<Case> cases = {
      {"both right", size, sha256, "", 3},
      {"size right", size, "", "", 3},
      {"hash right", -1, sha256, "", 3},
      {"other hash", size, other, "integrity fail", 3},
      {"size not reached", size + 1, "", "integrity fail", 3},
      {"size exceeded in the last piece", size - 1, sha256, "integrity fail", 3},
      // The download stops in the piece that passes the size; no more are asked for.
      {"size exceeded in the second piece", 10, "", "integrity fail", 2},
      {"empty file declared", 0, "", "integrity fail", 1},
  };
  // One piece after another first: a piece in flight when a download fails
  // may reach the server only after the download has returned.
  for (int in_flight : {1, 4}) {
    for (const auto& c : cases) {
      kcom::Limits().in_flight = in_flight;
      const fs::path out = dir_ / "app_dwn.webp";
      kpack::WriteText(out, "an earlier package");
      const std::size_t before = server_.Requests().size();
      double progress = -1;
      auto err = kcom::Download(server_.Url(), "app", 3, out.string(), progress, nullptr, kcom::Expect{c.size, c.sha256});
      EXPECT_EQ(err.message(), c.err) << c.what;
      if (in_flight == 1) {
        EXPECT_EQ(server_.Requests().size() - before, c.requests) << c.what;
      }
      EXPECT_EQ(kpack::ReadText(out), c.err.empty() ? whole : "an earlier package") << c.what;
      EXPECT_FALSE(fs::exists(dir_ / "app_dwn.webp.part")) << c.what;
    }
  }
  // Nothing to fetch: a declared size of 0 holds, any other fails.
  double progress = -1;
  EXPECT_FALSE(kcom::Download(server_.Url(), "app", 0, (dir_ / "none").string(), progress, nullptr, {0, ""}));
  EXPECT_EQ(kcom::Download(server_.Url(), "app", 0, (dir_ / "none").string(), progress, nullptr, {1, ""}).message(),
            "integrity fail");
}

TEST_F(PiecesTest, StoppedDownloadResumesWhereItStopped) {
  const std::string p0 = Pattern(3000, 1), p1 = Pattern(3000, 2), p2 = Pattern(2000, 3);
  server_.Set("/app.0", File(p0));
  Reply slow = File(p1);
  slow.stall_after = 1000;
  server_.Script("/app.1", {slow, File(p1)});
  server_.Set("/app.2", File(p2));
  kcom::Limits().stall = std::chrono::milliseconds(60000);
  const fs::path out = dir_ / "app_dwn.webp";
  double progress = -1;
  kcom::Transfer last;
  int calls_while_quiet = 0;
  // Stops once nothing has come for a while: the watch is still called.
  auto err = kcom::Download(server_.Url(), "app", 3, out.string(), progress, [&](const kcom::Transfer& t) {
    if (t.quiet >= std::chrono::milliseconds(500)) ++calls_while_quiet;
    if (!t.done) last = t;
    return t.quiet < std::chrono::milliseconds(1500);
  });
  EXPECT_EQ(err.message(), "download stopped");
  EXPECT_EQ(progress, 1.0 / 3);  // piece 1 is the first that is not whole
  EXPECT_GE(calls_while_quiet, 1);
  // Piece 2 came whole beside piece 1, at its place.
  EXPECT_EQ(last.piece, 1);
  EXPECT_EQ(last.bytes, 6000);
  EXPECT_EQ(last.total, 8000);
  EXPECT_FALSE(last.estimate);
  EXPECT_EQ(last.in_flight, 1);
  EXPECT_EQ(kpack::ReadText(out.string() + ".part"), p0 + p1.substr(0, 1000) + std::string(2000, '\0') + p2);
  EXPECT_TRUE(fs::exists(out.string() + ".part.kdb"));
  EXPECT_FALSE(fs::exists(out));

  const std::size_t before = server_.Requests().size();
  std::int64_t kept = -1;
  err = kcom::Download(server_.Url(), "app", 3, out.string(), progress, [&](const kcom::Transfer& t) {
    if (kept < 0) kept = t.kept;
    if (t.done) last = t;
    return true;
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(kpack::ReadText(out), p0 + p1 + p2);
  EXPECT_EQ(kept, 6000);
  EXPECT_EQ(last.total, 8000);
  EXPECT_FALSE(last.estimate);
  EXPECT_EQ(Since(server_.Requests(), before), (std::vector<std::string>{"/app.1"}));
  EXPECT_EQ(Since(server_.Ranges(), before), (std::vector<std::string>{"bytes=1000-"}));
  EXPECT_FALSE(fs::exists(out.string() + ".part"));
  EXPECT_FALSE(fs::exists(out.string() + ".part.kdb"));
}

TEST_F(PiecesTest, DeclaredSizeAndHashHoldThroughRetriesAndResumption) {
  const std::string p0 = Pattern(4000, 1), p1 = Pattern(4000, 2), p2 = Pattern(1500, 3);
  const std::string whole = p0 + p1 + p2;
  const kcom::Expect right{static_cast<std::int64_t>(whole.size()), Sha256(whole)};
  auto serve = [&](std::int64_t cut) {
    for (int i = 0; i < 3; ++i) {
      Reply r = File(std::vector<std::string>{p0, p1, p2}[static_cast<std::size_t>(i)]);
      r.cut_after = cut;
      server_.Set("/app." + std::to_string(i), r);
    }
  };
  const fs::path out = dir_ / "app_dwn.webp";
  auto download = [&](const kcom::Expect& expect) {
    double progress = -1;
    ::testing::internal::CaptureStderr();
    auto err = kcom::Download(server_.Url(), "app", 3, out.string(), progress, nullptr, expect, Say);
    return std::make_pair(err.message(), ::testing::internal::GetCapturedStderr());
  };

  // Every answer cut short (each past Limits().stall_bytes, so each is
  // progress): the hash still covers every byte once.
  serve(1100);
  EXPECT_EQ(download(right).first, "");
  EXPECT_EQ(kpack::ReadText(out), whole);

  struct Case {
    std::string what;
    std::int64_t size;
    std::string sha256, cause;
  };
  const std::vector<Case> wrong = {
      {"hash", -1, Sha256("other"),
       "dev: download app: sha256 " + Sha256(whole) + ", not the declared " + Sha256("other") + "\n"},
      {"short", 9000, "", "dev: download app piece 2: " + server_.Url("app.2") + ": more than the declared 9000 bytes\n"},
      {"long", 9600, "", "dev: download app: 9500 bytes, not the declared 9600\n"},
  };
  for (const auto& c : wrong) {
    kcom::Expect expect;
    expect.size = c.size;
    expect.sha256 = c.sha256;
    auto [message, said] = download(expect);
    EXPECT_EQ(message, "integrity fail") << c.what;
    EXPECT_EQ(said, c.cause) << c.what;
    EXPECT_EQ(kpack::ReadText(out), whole) << c.what;  // the earlier file stays
    EXPECT_FALSE(fs::exists(out.string() + ".part")) << c.what;
    EXPECT_FALSE(fs::exists(out.string() + ".part.kdb")) << c.what;
  }

  // Cut off inside piece 1 in one run, resumed in the next: the kept bytes
  // are hashed from the file, the rest as it arrives.
  fs::remove(out);
  Reply cut = File(p1);
  cut.cut_after = 1000;
  Reply missing = File("");
  missing.status = 404;
  server_.Script("/app.1", {cut, missing});
  EXPECT_EQ(download(right).first, "connection fail");
  serve(-1);
  EXPECT_EQ(download(right).first, "");
  EXPECT_EQ(kpack::ReadText(out), whole);

  // Resumed, but piece 1 has changed: it starts again, and so does its hash.
  // (The complete file would be kept as it is: it goes first.)
  fs::remove(out);
  const std::string q1 = Pattern(4000, 9);
  server_.Script("/app.1", {cut, missing});
  EXPECT_EQ(download(right).first, "connection fail");
  server_.Set("/app.1", File(q1, "\"v2\""));
  const std::string changed = p0 + q1 + p2;
  EXPECT_EQ(download({static_cast<std::int64_t>(changed.size()), Sha256(changed)}).first, "");
  EXPECT_EQ(kpack::ReadText(out), changed);
}

TEST_F(PiecesTest, PieceThatChangesLengthUnderLaterPiecesFailsAndStartsThemAgain) {
  // Piece 0 is cut, and what answers the Range is a new version, longer:
  // piece 1, whole by then, lies where the old length put it.
  const std::string p0 = Pattern(3000, 1), q0 = Pattern(4000, 2), p1 = Pattern(2000, 3);
  Reply cut = File(p0);
  cut.cut_after = 1000;
  Reply changed = File(q0, "\"v2\"");
  changed.delay_ms = 200;
  server_.Script("/app.0", {cut, changed});
  server_.Set("/app.1", File(p1));
  const fs::path out = dir_ / "app_dwn.webp";
  double progress = -1;
  ::testing::internal::CaptureStderr();
  auto err = kcom::Download(server_.Url(), "app", 2, out.string(), progress, nullptr, {}, Say);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "dev: download app piece 0: " + server_.Url("app.0") +
                ": 4000 bytes long now, not 3000 as when the pieces after it were placed\n");
  EXPECT_EQ(err.message(), "writing fail");
  EXPECT_EQ(progress, 0.0);
  EXPECT_FALSE(fs::exists(out));

  // The next download places piece 1 after the new piece 0.
  err = kcom::Download(server_.Url(), "app", 2, out.string(), progress);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(kpack::ReadText(out), q0 + p1);
}

TEST_F(PiecesTest, PartIsNeverWrittenThroughALink) {
  const fs::path victim = dir_ / "victim";
  const fs::path out = dir_ / "app_dwn.webp";
  const fs::path part = out.string() + ".part";
  auto download = [&] {
    double progress = -1;
    return kcom::Download(server_.Url(), "app", 2, out.string(), progress).message();
  };
  server_.Set("/app.0", File("AAAA"));
  server_.Set("/app.1", File("BBBB"));

  // A link planted where the ".part" goes.
  kpack::WriteText(victim, "secret");
  fs::create_symlink(victim, part);
  EXPECT_EQ(download(), "");
  EXPECT_EQ(kpack::ReadText(victim), "secret");
  EXPECT_EQ(kpack::ReadText(out), "AAAABBBB");
  EXPECT_FALSE(fs::is_symlink(out));

  // A ".part" that its state would resume, swapped for a link or a second
  // name of another file.
  for (bool hard : {false, true}) {
    Reply missing;
    missing.status = 404;
    server_.Set("/app.1", missing);
    EXPECT_EQ(download(), "connection fail");
    ASSERT_TRUE(fs::exists(out.string() + ".part.kdb"));
    fs::remove(part);
    kpack::WriteText(victim, "secret, and longer than the state says");
    if (hard) {
      fs::create_hard_link(victim, part);
    } else {
      fs::create_symlink(victim, part);
    }
    server_.Set("/app.1", File("BBBB"));
    EXPECT_EQ(download(), "") << hard;
    EXPECT_EQ(kpack::ReadText(victim), "secret, and longer than the state says") << hard;
    EXPECT_EQ(kpack::ReadText(out), "AAAABBBB") << hard;
  }
}

class PiecesOnceTest : public PiecesTest {
 protected:
  // Serves app.0 and app.1; the first download of them is cut short after
  // piece 0 (piece 1 missing), leaving a ".part" and its state.
  void SetUp() override {
    PiecesTest::SetUp();
    out_ = dir_ / "app_dwn.webp";
    part_ = out_.string() + ".part";
    state_ = part_ + ".kdb";
    server_.Set("/app.0", File(p0_));
    server_.Set("/app.1", File(p1_));
  }
  std::string Leave(const std::string& base, std::int64_t count, const kcom::Expect& expect = {}) {
    Reply missing;
    missing.status = 404;
    server_.Set("/app.1", missing);
    double progress = -1;
    ::testing::internal::CaptureStderr();
    auto err = kcom::Download(base, "app", count, out_.string(), progress, nullptr, expect, Say);
    ::testing::internal::GetCapturedStderr();
    server_.Set("/app.1", File(p1_));
    return err.message();
  }
  std::pair<std::string, std::string> Get(const kcom::Expect& expect = {}) {
    double progress = -1;
    ::testing::internal::CaptureStderr();
    auto err = kcom::Download(server_.Url(), "app", 2, out_.string(), progress, nullptr, expect, Say);
    return {err.message(), ::testing::internal::GetCapturedStderr()};
  }
  const std::string p0_ = Pattern(3000, 1), p1_ = Pattern(2000, 2), whole_ = p0_ + p1_;
  fs::path out_;
  std::string part_, state_;
};

TEST_F(PiecesOnceTest, CompleteFileIsNotFetchedAgain) {
  const std::int64_t size = static_cast<std::int64_t>(whole_.size());
  const kcom::Expect right{size, Sha256(whole_)};
  struct Case {
    std::string what;
    std::string file;
    kcom::Expect expect;
    bool fetched;
  };
  std::string other = whole_;
  other[4000] ^= 1;
  const std::vector<Case> cases = {
      {"size and hash match", whole_, right, false},
      {"hash in capitals", whole_, {size, kpack::ShellOutput("echo " + right.sha256 + " | tr a-f A-F").substr(0, 64)}, false},
      {"one byte differs", other, right, true},
      {"shorter", whole_.substr(1), right, true},
      {"size alone declared", whole_, {size, ""}, true},
      {"hash alone declared", whole_, {-1, right.sha256}, true},
  };
  for (const auto& c : cases) {
    kpack::WriteText(out_, c.file);
    const std::size_t before = server_.Requests().size();
    double progress = -1;
    kcom::Transfer last;
    auto err = kcom::Download(server_.Url(), "app", 2, out_.string(), progress, [&](const kcom::Transfer& t) {
      last = t;
      return true;
    }, c.expect);
    EXPECT_EQ(err.message(), "") << c.what;
    EXPECT_EQ(progress, 2.0) << c.what;
    EXPECT_TRUE(last.done) << c.what;
    EXPECT_EQ(server_.Requests().size() - before, c.fetched ? 2u : 0u) << c.what;
    EXPECT_EQ(kpack::ReadText(out_), whole_) << c.what;
    EXPECT_FALSE(fs::exists(part_)) << c.what;
  }

  // What an earlier run of this same download left beside the file goes.
  fs::remove(out_);
  ASSERT_EQ(Leave(server_.Url(), 2, right), "connection fail");
  kpack::WriteText(out_, whole_);
  EXPECT_EQ(Get(right).first, "");
  EXPECT_FALSE(fs::exists(part_));
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(PiecesOnceTest, PartThatCannotBeResumedIsNamed) {
  const std::string other_host = "http://localhost:" + std::to_string(server_.port()) + "/";
  const std::string note = "dev: download app: " + part_ + ": put aside, ";
  struct Case {
    std::string what;
    std::function<void()> leave;
    std::string said;  // on standard error
  };
  const std::vector<Case> cases = {
      {"another base URL", [&] { Leave(other_host, 2); }, note + "it came from " + other_host + "; starting anew\n"},
      {"another count", [&] { Leave(server_.Url(), 3); }, note + "it is app in 3 pieces; starting anew\n"},
      {"declared otherwise", [&] { Leave(server_.Url(), 2, {5000, ""}); },
       note + "the catalogue now declares another size or hash; starting anew\n"},
      {"no state", [&] { kpack::WriteText(part_, "bytes"); }, note + "no record of what it holds; starting anew\n"},
      {"state unreadable", [&] { Leave(server_.Url(), 2), kpack::WriteText(state_, "base = "); },
       note + "its record cannot be read; starting anew\n"},
      {"shorter than its state", [&] { Leave(server_.Url(), 2), fs::resize_file(part_, 10); },
       note + "shorter than its record; starting anew\n"},
      // Nothing held, nothing to say.
      {"empty", [&] { kpack::WriteText(part_, ""); }, ""},
      {"the same download", [&] { Leave(server_.Url(), 2); }, ""},
  };
  for (const auto& c : cases) {
    fs::remove(out_);
    c.leave();
    ASSERT_TRUE(fs::exists(part_)) << c.what;
    auto [message, said] = Get();
    EXPECT_EQ(message, "") << c.what;
    EXPECT_EQ(said, c.said) << c.what;
    EXPECT_EQ(kpack::ReadText(out_), whole_) << c.what;
    EXPECT_FALSE(fs::exists(state_)) << c.what;
  }
}

TEST_F(PiecesOnceTest, AnotherDownloadOfTheSameFileGivesWay) {
  ASSERT_EQ(Leave(server_.Url(), 2), "connection fail");
  const std::string held = kpack::ReadText(part_), state = kpack::ReadText(state_);
  // Another process's lock: flock locks of two opens of a file conflict,
  // even within one process.
  int other = ::open(part_.c_str(), O_RDWR);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  const std::size_t before = server_.Requests().size();
  EXPECT_EQ(Get(), std::make_pair(std::string("another download of app is running"), std::string()));
  EXPECT_EQ(server_.Requests().size(), before);
  EXPECT_EQ(kpack::ReadText(part_), held);
  EXPECT_EQ(kpack::ReadText(state_), state);
  EXPECT_FALSE(fs::exists(out_));

  // The other run renamed its ".part" into place and still holds the lock
  // on it: the name is free again.
  fs::rename(part_, out_);
  EXPECT_EQ(Get().first, "");
  EXPECT_EQ(kpack::ReadText(out_), whole_);
  EXPECT_FALSE(fs::exists(state_));
  ::close(other);

  // Once it lets go, the download goes on from what it left.
  ASSERT_EQ(Leave(server_.Url(), 2), "connection fail");
  other = ::open(part_.c_str(), O_RDWR);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Get().first, "another download of app is running");
  ::close(other);
  const std::size_t resumed = server_.Requests().size();
  EXPECT_EQ(Get().first, "");
  EXPECT_EQ(Since(server_.Requests(), resumed), std::vector<std::string>{"/app.1"});
}

// The count that a catalogue declares, beside its size when it declares one.
TEST(CountTest, PiecesBetweenNoneAndTheCapEachWithAByte) {
  struct Case {
    std::int64_t count, size;
    bool fits;
  };
  for (const Case& c : std::vector<Case>{{0, -1, true},
                                         {1, -1, true},
                                         {pieces::kMaxPieces, -1, true},
                                         {pieces::kMaxPieces + 1, -1, false},
                                         {-1, -1, false},
                                         {0, 0, true},
                                         {0, 1, false},
                                         {1, 0, false},
                                         {5, 5, true},
                                         {6, 5, false},
                                         {pieces::kMaxPieces, std::int64_t{1} << 40, true},
                                         {pieces::kMaxPieces + 1, std::int64_t{1} << 40, false}}) {
    EXPECT_EQ(kcom::Countable(c.count, c.size), c.fits) << c.count << " pieces of " << c.size;
  }
}

// Whether a file is the one declared: told to the consumer as it is read,
// and taken back from it when it is not the file, so that what the consumer
// holds is only ever the declared file's bytes.
TEST(DeclaredTest, TheConsumerKeepsOnlyTheDeclaredFile) {
  struct Told : pieces::Consumer {
    void Update(kio::ByteView bytes) override { text += kio::AsText(bytes); }
    void Mark() override {}
    void Back() override {}
    void Restart() override { text.clear(), ++restarts; }
    std::string text;
    int restarts = 0;
  };
  const std::string body = Pattern(3 << 20, 4);
  const fs::path path = fs::temp_directory_path() / ("declared-" + std::to_string(::getpid()));
  kpack::WriteText(path, body);
  struct Case {
    std::string what;
    std::int64_t size;
    std::string sha256;
    bool declared;
    int restarts;  // of the consumer: only one told bytes that were not the file
  };
  const std::vector<Case> cases = {
      {"the file", static_cast<std::int64_t>(body.size()), Sha256(body), true, 0},
      {"declared in capitals", static_cast<std::int64_t>(body.size()), [&] {
         std::string upper = Sha256(body);
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(), true, 0},
      {"another hash", static_cast<std::int64_t>(body.size()), Sha256("other"), false, 1},
      {"another size: not read", static_cast<std::int64_t>(body.size()) - 1, Sha256(body), false, 0},
      {"no hash declared: not read", static_cast<std::int64_t>(body.size()), "", false, 0},
  };
  for (const Case& c : cases) {
    kio::File file(::open(path.c_str(), O_RDONLY));
    ASSERT_TRUE(file);
    Told told;
    pieces::Expect expect;
    expect.size = c.size;
    expect.sha256 = c.sha256;
    expect.consumer = &told;
    EXPECT_EQ(pieces::Declared(file, expect), c.declared) << c.what;
    EXPECT_EQ(told.restarts, c.restarts) << c.what;
    EXPECT_TRUE(told.text == (c.declared ? body : "")) << c.what;
  }
  fs::remove(path);
}

}  // namespace
