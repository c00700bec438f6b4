// Downloads that rebuild the package file from an earlier version at hand
// and the new version's chunk map: what they fetch, what they print, and
// how each kind of server and each lie ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kio/kio.h"
#include "kmap/kmap.h"
#include "kpack/fixture.h"
#include "tests/support/key_pairs.h"
#include "tests/support/run_dev.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_server.h"

namespace {

namespace fs = std::filesystem;
using kpack::ReadText;
using kpack::WriteText;

// Bytes with no pattern, so that the chunks fall where their content says.
std::string Noise(std::size_t size, std::uint64_t seed) {
  std::string s(size, '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

constexpr std::int64_t kPiece = 1 << 20;

using Files = std::map<std::string, std::string>;
// Version 1, and version 2 with two files changed and one added: the
// bytes to fetch lie in several places of one piece. The files that stay
// are long beside the chunks (some 80 KiB): after a change, the chunks of
// two files take a few cuts to fall in step again.
const Files& V1() {
  static const Files f = {{"a", Noise(600 << 10, 1)}, {"b", Noise(150 << 10, 2)}, {"c", Noise(1200 << 10, 3)},
                          {"d", Noise(150 << 10, 4)}, {"e", Noise(1200 << 10, 5)}};
  return f;
}
const Files& V2() {
  static const Files f = {{"a", Noise(600 << 10, 1)}, {"b", Noise(150 << 10, 12)}, {"c", Noise(1200 << 10, 3)},
                          {"d", Noise(150 << 10, 14)}, {"e", Noise(1200 << 10, 5)}, {"f", Noise(100 << 10, 16)}};
  return f;
}

class DeltaTest : public devtest::KeyPairTest {
 protected:
  // Packs `files` as version `version` of app (signed with key "a" when
  // `sign`) and publishes it in the catalogue folder `out`, in pieces of
  // kPiece bytes. Returns the package file.
  std::string Publish(const std::string& out, const std::string& version, const Files& files, bool sign = false) {
    const fs::path src = scratch_.path / ("src" + version), file = scratch_.path / ("app-" + version + ".webp");
    fs::create_directories(src / "app");
    for (const auto& [name, data] : files) WriteText(src / "app" / name, data);
    devtest::RunOptions o;
    o.args = {"pkg", file.string(), "--name", "app", "--version", version, "--release", "r"};
    if (sign) o.args.insert(o.args.end(), {"--key", key("a")});
    o.args.push_back("0=" + src.string());
    EXPECT_EQ(devtest::RunProgram(KPACK_BINARY, o).status, 0);
    o.args = {"catalogue", (scratch_.path / out).string(), "--piece-size", std::to_string(kPiece),
              "extension=" + file.string()};
    const auto r = devtest::RunProgram(KPACK_BINARY, o);
    EXPECT_EQ(r.status, 0) << r.out;
    return ReadText(file);
  }
  fs::path Out(const std::string& out) const { return scratch_.path / out; }

  void SetUp() override {
    v1_ = Publish("one", "1.0", V1());
    v2_ = Publish("two", "2.0", V2());
  }

  devtest::RunResult Download() { return box_.Run({"download", server_.Url(), "app"}); }
  fs::path Kept() const { return box_.dir() / "app_dwn.webp"; }
  // The bytes of the pieces and the map sent so far.
  std::int64_t Sent() const { return server_.BytesSent(); }

  devtest::TestServer server_;
  devtest::Sandbox box_;
  kpack::ScratchDir scratch_;
  std::string v1_, v2_;
};

// "download : ./app_dwn.webp", then the reused line when the earlier file
// gave anything.
void ExpectLines(const std::string& out, bool reused) {
  const std::string first = "download : ./app_dwn.webp\n";
  ASSERT_TRUE(out.starts_with(first)) << out;
  const std::string rest = out.substr(first.size());
  if (!reused) {
    EXPECT_EQ(rest, "") << out;
  } else {
    EXPECT_TRUE(std::regex_match(rest, std::regex("app : reused [0-9.]+ (KiB|MiB) of 3\\.3 MiB from the earlier file\n")))
        << out;
  }
}

TEST_F(DeltaTest, WhatIsAtHandAndHowTheServerAnswers) {
  struct Case {
    std::string name;
    std::function<void(const std::string& v1)> earlier;  // puts the earlier file in place
    devtest::Reply how;
    bool reused;
    double most;  // of the package, fetched at most (pieces and map)
    std::function<void(const std::vector<std::string>& ranges)> asked = nullptr;
  };
  const fs::path kept = Kept();
  const fs::path box = box_.dir();
  const fs::path part = box / "app_dwn.webp.part";
  devtest::Reply plain, single, ignoring;
  plain.multipart = true;
  ignoring.ranges = false;
  const auto any_several = [](const std::vector<std::string>& ranges) {
    int several = 0;
    for (const std::string& r : ranges) several += r.find(',') != std::string::npos;
    return several;
  };
  const std::vector<Case> cases = {
      {"no earlier file", [](const std::string&) {}, plain, false, 1.0},
      {"an earlier file of another name", [&](const std::string& v1) { WriteText(box / "other_dwn.webp", v1); }, plain,
       false, 1.0},
      {"multipart answers", [&](const std::string& v1) { WriteText(kept, v1); }, plain, true, 0.35,
       [&](const std::vector<std::string>& ranges) { EXPECT_GT(any_several(ranges), 0); }},
      {"single ranges only", [&](const std::string& v1) { WriteText(kept, v1); }, single, true, 0.5,
       [&](const std::vector<std::string>& ranges) {
         // Several ranges are asked for once, answered whole; then one at a time.
         EXPECT_EQ(any_several(ranges), 1);
       }},
      // Every piece holds a change: each comes whole.
      {"a server that ignores Range", [&](const std::string& v1) { WriteText(kept, v1); }, ignoring, false, 1.02},
      {"a cut earlier file", [&](const std::string& v1) { WriteText(kept, v1.substr(0, v1.size() / 2)); }, plain,
       true, 0.8},
      // Its bytes are an earlier file's all the same.
      {"a .part with no record of what it holds",
       [&](const std::string& v1) { WriteText(part, v1.substr(0, v1.size() * 6 / 10)); }, plain, true, 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"app_dwn.webp", "app_dwn.webp.part", "other_dwn.webp"}) fs::remove_all(box / name);
    devtest::TestServer server;
    server.ServeFolder(Out("two"), c.how);
    c.earlier(v1_);
    const bool kept_before = fs::exists(kept) || fs::exists(part);
    const auto r = box_.Run({"download", server.Url(), "app"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ExpectLines(r.out, c.reused);
    EXPECT_TRUE(ReadText(kept) == v2_);
    const double page = static_cast<double>(fs::file_size(Out("two") / "list.html"));
    EXPECT_LE(static_cast<double>(server.BytesSent()) - page, c.most * static_cast<double>(v2_.size()) + 2000);
    std::vector<std::string> ranges;
    bool map = false;
    for (std::size_t i = 0; i < server.Requests().size(); ++i) {
      map = map || server.Requests()[i] == "/app.map";
      ranges.push_back(server.Ranges()[i]);
    }
    // The map is fetched only when there is an earlier file to use it with.
    EXPECT_EQ(map, kept_before);
    if (c.asked) c.asked(ranges);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(box / "app_dwn.webp.part.earlier"));
  }
}

// A ".part" that is already the declared file (a run killed before its
// rename, or one of an older client that removed the state first) takes its
// name with nothing fetched, whatever state lies beside it; so does a
// complete file with a leftover state, which goes.
TEST_F(DeltaTest, AWholeFileWithAnyStateBesideItFetchesNothing) {
  server_.ServeFolder(Out("two"));
  const fs::path part = box_.dir() / "app_dwn.webp.part", state = box_.dir() / "app_dwn.webp.part.kdb";
  const std::string stale = "base = \"http://elsewhere/\"\nname = \"app\"\ncount = 4\nsize = 1\nsha256 = \"\"\n";
  struct Case {
    std::string name;
    fs::path whole;     // where the whole file lies
    std::string state;  // beside it; empty for none
  };
  const std::vector<Case> cases = {
      {"a .part with no state", part, ""},
      {"a .part with another download's state", part, stale},
      {"the file with another download's state", Kept(), stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& left : {Kept(), part, state}) fs::remove(left);
    WriteText(c.whole, v2_);
    if (!c.state.empty()) WriteText(state, c.state);
    const std::size_t asked = server_.Requests().size();
    const auto r = Download();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ExpectLines(r.out, false);
    EXPECT_TRUE(ReadText(Kept()) == v2_);
    for (std::size_t i = asked; i < server_.Requests().size(); ++i) EXPECT_EQ(server_.Requests()[i], "/list.html");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(state));
  }
}

TEST_F(DeltaTest, TheSameVersionAgainFetchesNothing) {
  server_.ServeFolder(Out("two"));
  WriteText(Kept(), v2_);
  const auto r = Download();
  EXPECT_EQ(r.status, 0);
  ExpectLines(r.out, false);
  for (const std::string& asked : server_.Requests()) EXPECT_EQ(asked, "/list.html");
}

// Replaces the map that the catalogue in `out` declares with `map`, and
// the declaration with its size and hash when `declare`.
void PutMap(const fs::path& out, const std::string& map, bool declare) {
  const std::string old = ReadText(out / "app.map");
  WriteText(out / "app.map", map);
  if (!declare) return;
  std::string page = ReadText(out / "list.html");
  const auto swap = [&](const std::string& from, const std::string& to) {
    const std::size_t at = page.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    page.replace(at, from.size(), to);
  };
  swap("map_size = " + std::to_string(old.size()), "map_size = " + std::to_string(map.size()));
  swap(devtest::Sha256(old), devtest::Sha256(map));
  WriteText(out / "list.html", page);
}

TEST_F(DeltaTest, AMapThatLiesCostsOnlyThePiecesThatTookItsWord) {
  // The honest map, but for a chunk to fetch that it says holds the bytes
  // of a chunk of the earlier file (the next chunk takes up the difference
  // in length): those bytes are copied, and are wrong.
  auto [map, err] = kmap::Decode(kio::AsBytes(ReadText(Out("two") / "app.map")));
  ASSERT_FALSE(err);
  const kmap::Map earlier = kmap::Of(kio::AsBytes(v1_));
  const auto held = [&](const kmap::Chunk& c) {
    return std::any_of(earlier.chunks.begin(), earlier.chunks.end(), [&](const kmap::Chunk& e) { return e.sha256 == c.sha256; });
  };
  std::size_t y = 0;
  while (y + 2 < map.chunks.size() && held(map.chunks[y])) ++y;
  ASSERT_LT(y + 2, map.chunks.size());
  kmap::Chunk& lie = map.chunks[y];
  kmap::Chunk& next = map.chunks[y + 1];
  const kmap::Chunk& x = *std::min_element(earlier.chunks.begin(), earlier.chunks.end() - 1, [&](const auto& a, const auto& b) {
    return std::llabs(static_cast<long long>(a.length) - static_cast<long long>(lie.length)) <
           std::llabs(static_cast<long long>(b.length) - static_cast<long long>(lie.length));
  });
  next.length = next.length + lie.length - x.length;
  next.offset = lie.offset + x.length;
  lie.length = x.length;
  lie.sha256 = x.sha256;
  const std::string told = kio::AsText(kmap::Encode(map));
  ASSERT_FALSE(kmap::Decode(kio::AsBytes(told)).second);
  PutMap(Out("two"), told, true);
  server_.ServeFolder(Out("two"));
  WriteText(Kept(), v1_);
  const auto r = Download();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Every piece here took bytes of the earlier file: none is reused in the end.
  ExpectLines(r.out, false);
  EXPECT_TRUE(ReadText(Kept()) == v2_);
  EXPECT_NE(r.err.find("is not the declared one"), std::string::npos) << r.err << r.out;
  // Only the pieces that took bytes from the earlier file came again whole:
  // never the whole package once more.
  EXPECT_LT(Sent(), static_cast<std::int64_t>(v2_.size()) * 2);
}

// A map that is not the declared one, or whose chunks are below the floor,
// is refused as any unsound map: the download goes on as without one,
// whatever an earlier file holds.
TEST_F(DeltaTest, AMapThatCannotBeUsedIsNot) {
  std::string flipped = ReadText(Out("two") / "app.map");
  flipped[flipped.size() - 1] ^= 1;
  const kmap::Map tiny = kmap::Of(kio::AsBytes(v2_), kmap::Params{1 << 10, 4 << 10, 16 << 10});
  struct Case {
    std::string name, map;
    bool declared;  // the page declares this map's size and hash
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"not the declared map", flipped, false, "not the declared"},
      {"chunks below the floor", kio::AsText(kmap::Encode(tiny)), true, "unsound chunk sizes"},
  };
  const std::string map = ReadText(Out("two") / "app.map"), page = ReadText(Out("two") / "list.html");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(Out("two") / "app.map", map);
    WriteText(Out("two") / "list.html", page);
    PutMap(Out("two"), c.map, c.declared);
    server_.ServeFolder(Out("two"));
    fs::remove(Kept());
    WriteText(Kept(), v1_);
    const auto r = Download();
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectLines(r.out, false);
    EXPECT_TRUE(ReadText(Kept()) == v2_);
    EXPECT_NE(r.err.find("dev: download app map: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
  }
}

// Range answers that bring more than was asked for: the rebuild ends at
// them, saying why, and the pieces it had not made whole come whole.
TEST_F(DeltaTest, RangeAnswersThatRunOnAreRefused) {
  struct Case {
    std::string name;
    devtest::Reply how;
    std::string cause;
  };
  devtest::Reply again, epilogue;
  again.multipart = epilogue.multipart = true;
  again.parts_again = 3;
  epilogue.epilogue = std::string(64 << 10, 'x');
  const std::vector<Case> cases = {
      {"every part sent four times", again, "more parts than the ranges asked for"},
      {"bytes after the closing delimiter", epilogue, "more bytes after its closing delimiter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Kept());
    devtest::TestServer server;
    server.ServeFolder(Out("two"), c.how);
    WriteText(Kept(), v1_);
    const auto r = box_.Run({"download", server.Url(), "app"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("download : ./app_dwn.webp\n")) << r.out;
    EXPECT_TRUE(ReadText(Kept()) == v2_);
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    // One answer of each kind at most, then the pieces whole.
    EXPECT_LT(server.BytesSent(), static_cast<std::int64_t>(v2_.size()) * 2);
  }
}

TEST_F(DeltaTest, AKilledRebuildResumes) {
  devtest::Reply slow;
  slow.multipart = true;
  slow.rate = 48 << 10;
  server_.ServeFolder(Out("two"), slow);
  WriteText(Kept(), v1_);
  const fs::path state = box_.dir() / "app_dwn.webp.part.kdb";
  devtest::RunOptions o;
  o.args = {"download", server_.Url(), "app"};
  o.interrupt = SIGKILL;
  o.interrupt_when = [&](const devtest::RunResult&) {
    return fs::exists(state) && ReadText(state).find("done = True") != std::string::npos;
  };
  const auto killed = box_.Run(o);
  EXPECT_EQ(killed.status, -1);
  ASSERT_TRUE(fs::exists(state));
  EXPECT_TRUE(ReadText(Kept()) == v1_);
  const std::int64_t before = Sent();

  server_.ServeFolder(Out("two"), devtest::Reply{});
  const auto r = Download();
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectLines(r.out, true);
  EXPECT_TRUE(ReadText(Kept()) == v2_);
  EXPECT_FALSE(fs::exists(state));
  EXPECT_LT(Sent(), static_cast<std::int64_t>(v2_.size()) * 6 / 10) << before;
}

// A download of version 1 cut off before its end, then version 2 out: the
// ".part" of version 1 is an earlier file, kept aside as one through a
// kill of the rebuild, until the download of version 2 is whole.
TEST_F(DeltaTest, ACutDownloadOfAnEarlierVersionIsAnEarlierFile) {
  const fs::path part = box_.dir() / "app_dwn.webp.part", state = box_.dir() / "app_dwn.webp.part.kdb",
                 aside = box_.dir() / "app_dwn.webp.part.earlier";
  {
    devtest::TestServer first;
    first.ServeFolder(Out("one"));
    devtest::Reply missing;
    missing.status = 404;
    first.Set("/app.3", missing);
    const auto cut = box_.Run({"download", first.Url(), "app"});
    ASSERT_NE(cut.status, 0) << cut.out;
    ASSERT_TRUE(fs::exists(part));
    ASSERT_FALSE(fs::exists(Kept()));
  }

  devtest::Reply slow;
  slow.multipart = true;
  slow.rate = 48 << 10;
  server_.ServeFolder(Out("two"), slow);
  devtest::RunOptions o;
  o.args = {"download", server_.Url(), "app"};
  o.interrupt = SIGKILL;
  // Killed once the record is version 2's and holds a piece whole.
  o.interrupt_when = [&](const devtest::RunResult&) {
    if (!fs::exists(state)) return false;
    const std::string text = ReadText(state);
    return text.find(devtest::Sha256(v2_)) != std::string::npos && text.find("done = True") != std::string::npos;
  };
  const auto killed = box_.Run(o);
  EXPECT_EQ(killed.status, -1);
  EXPECT_TRUE(fs::exists(aside));

  // The same server at full speed: the ranges cost the same in any order.
  slow.rate = 0;
  server_.ServeFolder(Out("two"), slow);
  const auto r = Download();
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectLines(r.out, true);
  EXPECT_TRUE(ReadText(Kept()) == v2_);
  for (const fs::path& left : {part, state, aside}) EXPECT_FALSE(fs::exists(left)) << left;
  // Of version 2, only what version 1's first pieces lack came, over both runs.
  EXPECT_LT(Sent(), static_cast<std::int64_t>(v2_.size()) * 6 / 10);
  EXPECT_EQ(r.err, "");
}

// A pipe at any name the download reads, which no writer will ever open,
// holds nothing up: it is no earlier file and no record, and the download
// goes on without it.
TEST_F(DeltaTest, APipeAtAnyOfItsNamesHoldsNothingUp) {
  server_.ServeFolder(Out("two"));
  for (const char* name : {"app_dwn.webp", "app_dwn.webp.part", "app_dwn.webp.part.kdb", "app_dwn.webp.part.earlier"}) {
    SCOPED_TRACE(name);
    for (const char* left : {"app_dwn.webp", "app_dwn.webp.part", "app_dwn.webp.part.kdb", "app_dwn.webp.part.earlier"}) {
      fs::remove(box_.dir() / left);
    }
    ASSERT_EQ(::mkfifo((box_.dir() / name).c_str(), 0600), 0);
    devtest::RunOptions o;
    o.args = {"download", server_.Url(), "app"};
    o.timeout_seconds = 30;
    const auto r = box_.Run(o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::is_regular_file(Kept()) && ReadText(Kept()) == v2_);
  }
}

TEST_F(DeltaTest, ASignedPackageRebuiltVerifiesAsItIsInstalled) {
  Publish("signed1", "1.0", V1(), true);
  Publish("signed2", "2.0", V2(), true);
  server_.ServeFolder(Out("signed1"));
  auto r = box_.Run({"install", server_.Url(), "app"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(ReadText(box_.dir() / "app/b") == V1().at("b"));

  server_.ServeFolder(Out("signed2"));
  r = box_.Run({"upgrade", server_.Url(), "app"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("download : ./app_dwn.webp\napp : reused [0-9.]+ MiB of 3\\.3 MiB "
                                                  "from the earlier file\n$")))
      << r.out;
  EXPECT_TRUE(ReadText(box_.dir() / "app/b") == V2().at("b"));
  EXPECT_TRUE(ReadText(box_.dir() / "app/d") == V2().at("d"));
}

// The closing steps of a download, and of the install that extracts it, under
// a kill at each of their calls that change names or put bytes on disk: each
// call is found in a clean run traced by strace, and a SIGKILL injected at it
// in a run of its own (strace -e inject=CALL:signal=SIGKILL:when=N). The
// next run, without strace, fetches at most one piece again, with and
// without a map, and leaves nothing of the download behind.
constexpr const char* kStrace = "/usr/bin/strace";
constexpr const char* kClosingCalls = "rename,renameat,renameat2,unlink,unlinkat,fsync,fdatasync";

// The calls of the main thread in the traces that strace -ff -o PREFIX wrote
// into `dir` (one file a thread; the main thread has the lowest number),
// each as strace printed it (with -y: descriptors shown with their paths).
std::vector<std::string> MainCalls(const fs::path& dir) {
  fs::path main;
  long lowest = -1;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const long tid = std::stol(name.substr(name.rfind('.') + 1));
    if (lowest < 0 || tid < lowest) lowest = tid, main = entry.path();
  }
  std::vector<std::string> calls;
  if (lowest < 0) return calls;
  std::istringstream in(ReadText(main));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("+++") && !line.starts_with("---")) calls.push_back(line);
  }
  return calls;
}

std::string CallName(const std::string& line) { return line.substr(0, line.find('(')); }

// Where the closing steps begin: the sync of the ".part" (the first step
// once every piece is whole); -1 when the run never got there.
std::ptrdiff_t ClosingStart(const std::vector<std::string>& calls) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (CallName(calls[i]) == "fsync" && calls[i].find("_dwn.webp.part>") != std::string::npos) {
      return static_cast<std::ptrdiff_t>(i);
    }
  }
  return -1;
}

TEST_F(DeltaTest, AKillAtAnyClosingStepCostsAtMostOnePiece) {
  ASSERT_TRUE(fs::exists(kStrace)) << kStrace << " is needed to kill the program at a chosen call (./setup installs it)";
  // The same version 2 with no map declared.
  fs::copy(Out("two"), Out("plain"));
  {
    std::istringstream in(ReadText(Out("two") / "list.html"));
    std::string page;
    for (std::string line; std::getline(in, line);) {
      if (line.find(".map_") == std::string::npos) page += line + "\n";
    }
    WriteText(Out("plain") / "list.html", page);
  }
  devtest::TestServer one, two, plain;
  one.ServeFolder(Out("one"));
  two.ServeFolder(Out("two"));
  plain.ServeFolder(Out("plain"));

  struct Variant {
    std::string name, command;
    const devtest::TestServer* server;
    // Version 1 is at hand: downloaded, installed, or cut short in a ".part"
    // with no record (which is kept aside as "app_dwn.webp.part.earlier").
    // With a map, the download rebuilds from it.
    enum { kNone, kWhole, kPart } earlier;
  };
  const std::vector<Variant> variants = {
      {"download, no map", "download", &plain, Variant::kNone},
      {"download, a map and version 1", "download", &two, Variant::kWhole},
      {"download, a map and a .part of version 1", "download", &two, Variant::kPart},
      {"install, no map", "install", &plain, Variant::kNone},
      {"install over version 1, a map", "install", &two, Variant::kWhole},
  };
  const auto run_dev = [](const fs::path& dir, std::vector<std::string> args, std::vector<std::string> strace = {}) {
    devtest::RunOptions o;
    o.cwd = dir;
    o.timeout_seconds = 60;
    if (strace.empty()) {
      o.args = std::move(args);
      return devtest::RunProgram(dir / "dev", o);
    }
    o.args = std::move(strace);
    // A sanitizer's leak check cannot run under a tracer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") + "detect_leaks=0");
    o.args.push_back((dir / "dev").string());
    o.args.insert(o.args.end(), args.begin(), args.end());
    return devtest::RunProgram(kStrace, o);
  };
  const fs::path work = devtest::MakeTempDir("closing");
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const std::vector<std::string> args = {v.command, v.server->Url(), "app"};
    // The folder each run starts from.
    const fs::path start = work / "start";
    fs::remove_all(start);
    fs::create_directories(start);
    fs::copy_file(box_.dev(), start / "dev");
    if (v.earlier == Variant::kWhole && v.command == "download") WriteText(start / "app_dwn.webp", v1_);
    if (v.earlier == Variant::kPart) WriteText(start / "app_dwn.webp.part", v1_.substr(0, v1_.size() * 6 / 10));
    if (v.earlier == Variant::kWhole && v.command == "install") {
      const auto r = run_dev(start, {"install", one.Url(), "app"});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    const auto fresh = [&](const std::string& name) {
      const fs::path dir = work / name;
      fs::remove_all(dir);
      fs::copy(start, dir, fs::copy_options::recursive);
      return dir;
    };
    const auto traced = [&](const fs::path& dir, std::vector<std::string> inject) {
      const fs::path traces = work / "traces";
      fs::remove_all(traces);
      fs::create_directories(traces);
      std::vector<std::string> strace = {"-f", "-ff", "-qq", "-y", "-o", (traces / "t").string(), "-e",
                                         std::string("trace=") + kClosingCalls};
      strace.insert(strace.end(), inject.begin(), inject.end());
      const auto r = run_dev(dir, args, strace);
      return std::pair(r, MainCalls(traces));
    };

    const auto [clean, calls] = traced(fresh("clean"), {});
    ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    const std::ptrdiff_t closing = ClosingStart(calls);
    ASSERT_GE(closing, 0) << "no sync of the .part in a clean run";
    for (std::size_t at = static_cast<std::size_t>(closing); at < calls.size(); ++at) {
      const std::string call = CallName(calls[at]);
      SCOPED_TRACE("killed at " + calls[at]);
      // Its number among the calls of its name: where strace is to kill.
      int n = 0;
      for (std::size_t i = 0; i <= at; ++i) n += CallName(calls[i]) == call;
      // A state brought up to date more or fewer times before the closing
      // moves the number: it is found again from where the kill landed.
      const fs::path dir = work / "killed";
      bool landed = false;
      for (int tries = 0; tries < 12 && !landed; ++tries) {
        fs::remove_all(dir);
        fs::copy(start, dir, fs::copy_options::recursive);
        const auto [killed, got] =
            traced(dir, {"-e", "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)});
        const std::ptrdiff_t from = ClosingStart(got);
        if (killed.status == 0) {
          --n;  // past the last call of its name
        } else if (from < 0) {
          ++n;  // before the closing steps
        } else {
          const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(got.size()) - 1 - from;
          const std::ptrdiff_t want = static_cast<std::ptrdiff_t>(at) - closing;
          landed = off == want && CallName(got.back()) == call;
          n += want > off ? 1 : want < off ? -1 : 0;
        }
      }
      ASSERT_TRUE(landed) << "the kill never landed at the call";
      const std::int64_t before = v.server->BytesSent();
      const auto again = run_dev(dir, args);
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      // The catalogue page is read again; of the package, at most a piece.
      const std::string served = v.server == &plain ? "plain" : "two";
      const std::int64_t page = static_cast<std::int64_t>(fs::file_size(Out(served) / "list.html"));
      const std::int64_t fetched = v.server->BytesSent() - before - page;
      EXPECT_LE(fetched, kPiece) << again.out << again.err;
      if (v.command == "download") {
        EXPECT_TRUE(ReadText(dir / "app_dwn.webp") == v2_);
      } else {
        // A kill after the tree took its name is finished by that run: the
        // record (verify finds nothing changed), the history's one line, the
        // package file kept out of the private folder.
        EXPECT_TRUE(ReadText(dir / "app/b") == V2().at("b"));
        // Said in one line, when anything was left to finish.
        const std::string finished = v.earlier == Variant::kWhole
                                         ? "app : upgrade from 1.0000 to 2.0000 finished after a kill\n"
                                         : "app : install of 2.0000 finished after a kill\n";
        // Between the tree's rename and the end of its journal.
        const auto first_call = [&](const std::string& call, const std::string& arg) {
          for (std::size_t i = 0; i < calls.size(); ++i) {
            if (CallName(calls[i]) == call && calls[i].find(arg) != std::string::npos) return i;
          }
          return calls.size();
        };
        const bool left =
            at > first_call("renameat2", "\"./app/\"") && at <= first_call("unlinkat", "\"app.commit\"");
        EXPECT_EQ(again.out.starts_with(finished), left) << again.out;
        const auto verified = run_dev(dir, {"verify", "app"});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        const std::string history = ReadText(dir / ".state" / "history");
        const std::string line = v.earlier == Variant::kWhole ? "\tupgrade\tapp\t1.0000\t2.0000\tok\n"
                                                              : "\tinstall\tapp\t-\t2.0000\tok\n";
        const std::size_t first = history.find(line);
        EXPECT_TRUE(first != std::string::npos && history.find(line, first + 1) == std::string::npos) << history;
        EXPECT_TRUE(ReadText(dir / "app_dwn.webp") == v2_);
        EXPECT_FALSE(fs::exists(dir / ".state" / "fetch" / "app_dwn.webp"));
        for (const char* folder : {"journal", "new"}) {
          EXPECT_TRUE(!fs::exists(dir / ".state" / folder) || fs::is_empty(dir / ".state" / folder)) << folder;
        }
      }
      for (const fs::path& folder : {dir, dir / ".state" / "fetch"}) {
        for (const char* left : {"app_dwn.webp.part", "app_dwn.webp.part.kdb", "app_dwn.webp.part.earlier"}) {
          EXPECT_FALSE(fs::exists(folder / left)) << folder / left;
        }
      }
    }
  }
  fs::remove_all(work);
}

// A file at the package's name that is not the user's (a neighbour's,
// planted where others may write) is neither read nor believed: not as an
// earlier file to rebuild from, a huge sparse one say, and not as the
// complete file, however well it matches.
TEST_F(DeltaTest, ANeighboursFileIsNeitherReadNorBelieved) {
  server_.ServeFolder(Out("two"));
  for (const std::string* planted : {&v1_, &v2_}) {
    SCOPED_TRACE(planted == &v1_ ? "an earlier version" : "the version declared");
    fs::remove(Kept());
    WriteText(Kept(), *planted);
    ASSERT_EQ(::chown(Kept().c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0) << "a neighbour's file needs root";
    const std::size_t before = server_.Requests().size();
    const auto r = Download();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    ExpectLines(r.out, false);
    EXPECT_TRUE(ReadText(Kept()) == v2_);
    std::vector<std::string> asked = server_.Requests();
    asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/app.map"), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/app.0"), 1);
  }
}

// A map that repeats one chunk of the earlier file over a size that the
// disk cannot hold: the rebuild is refused before it copies a byte (the map
// is not even asked for), in one line naming the package, and the disk
// keeps its reserve.
TEST_F(DeltaTest, ARebuildIsRefusedBeforeItWritesPastTheReserve) {
  constexpr std::int64_t kMiB = 1 << 20, kSize = 100 * kMiB;
  const std::string earlier = Noise(256 << 10, 7);
  const kmap::Params params{64 << 10, 64 << 10, 64 << 10};
  const kmap::Map had = kmap::Of(kio::AsBytes(earlier), params);
  kmap::Map map;
  map.params = params;
  map.size = kSize;
  for (std::int64_t at = 0; at < kSize; at += 64 << 10) {
    map.chunks.push_back({static_cast<std::uint64_t>(at), 64 << 10, had.chunks[0].sha256});
  }
  const std::string told = kio::AsText(kmap::Encode(map));
  ASSERT_FALSE(kmap::Decode(kio::AsBytes(told)).second);
  devtest::Reply page, piece, map_file;
  page.body = "<p id=extension>0.name = \"app\"\n0.version = 2.0\n0.num = 100\n0.size = " + std::to_string(kSize) +
              "\n0.sha256 = \"" + devtest::Sha256("not it") + "\"\n0.map_size = " + std::to_string(told.size()) +
              "\n0.map_sha256 = \"" + devtest::Sha256(told) +
              "\"\n</p><p id=common>x = 1</p><p id=independent>x = 1</p>";
  piece.body = Noise(kMiB, 8);
  map_file.body = told;
  server_.Set("/list.html", page);
  server_.Set("/app.0", piece);
  server_.Set("/app.map", map_file);
  const fs::path file = scratch_.path / "earlier.webp";
  WriteText(file, earlier);
  devtest::SmallDisk disk;
  disk.files = {{file, "app_dwn.webp"}};
  const devtest::OnSmallDisk r = devtest::RunOnSmallDisk(disk, {"download", server_.Url(), "app"});
  ASSERT_EQ(r.cannot, "");
  ASSERT_NE(r.avail, -1) << r.run.out << r.run.err;
  EXPECT_TRUE(std::regex_match(r.run.out, std::regex("app : could not be written \\(no space: 100\\.0 MiB needed, "
                                                     "[0-9.]+ MiB free beyond the reserve\\)\n")))
      << r.run.out << r.run.err;
  EXPECT_EQ(r.run.status, 1);
  for (const std::string& asked : server_.Requests()) EXPECT_EQ(asked, "/list.html");
  EXPECT_GE(r.avail, 8 * kMiB);
  EXPECT_EQ(r.files, (std::map<std::string, std::int64_t>{{"./app_dwn.webp", 256 << 10}}));
}

}  // namespace
