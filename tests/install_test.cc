// Installing and upgrading by name from a catalogue, as a user runs it:
// `dev install URL NAME...` and `dev upgrade URL [NAME...]`, their lines,
// exit statuses, what they fetch, and what a kill leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "kio/kio.h"
#include "kpack/fixture.h"
#include "kpack/kpack.h"
#include "ksc/ksc.h"
#include "tests/support/key_pairs.h"
#include "tests/support/run_dev.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_server.h"

namespace {

namespace fs = std::filesystem;
using kpack::ReadText;
using kpack::WriteText;

using devtest::Said;

// A catalogue on a loopback server, whose page the test writes, offering
// packages that kpack made, each served as pieces.
class InstallCommand : public devtest::KeyPairTest {
 protected:
  // Packs app/f holding `contents` as version `version` of `name`, signed
  // with `key` if given, and serves it as `pieces` pieces NAME.0, NAME.1...
  // in place of any other version's. Returns the catalogue entry (number
  // `i`) that declares it, size and sha256 and all.
  std::string offer(int i, const std::string& name, const std::string& version, const std::string& contents,
                    const char* key = nullptr, int pieces = 3) {
    const fs::path src = src_.path / (name + version);
    fs::create_directories(src / "app");
    WriteText(src / "app/f", contents);
    const fs::path file = src_.path / (name + "-" + version + ".webp");
    devtest::RunOptions o;
    o.args = {"pkg", file.string(), "--name", name, "--version", version, "--release", "r " + version};
    if (key) o.args.insert(o.args.end(), {"--key", this->key(key)});
    o.args.push_back("0=" + src.string());
    const auto r = devtest::RunProgram(KPACK_BINARY, o);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string bytes = ReadText(file);
    const std::size_t step = (bytes.size() + pieces - 1) / pieces;
    for (int p = 0; p < pieces; ++p) {
      devtest::Reply piece;
      piece.body = bytes.substr(std::min(bytes.size(), p * step), step);
      piece.content_type = "application/octet-stream";
      server_.Set("/" + name + "." + std::to_string(p), piece);
    }
    const std::string k = std::to_string(i) + ".";
    return k + "name = \"" + name + "\"\n" + k + "version = " + version + "\n" + k + "num = " +
           std::to_string(pieces) + "\n" + k + "size = " + std::to_string(bytes.size()) + "\n" + k +
           "sha256 = \"" + devtest::Sha256(bytes) + "\"\n";
  }

  // The catalogue page: one category holding `entries`.
  void page(const std::string& entries) {
    devtest::Reply r;
    r.body = "<p id=extension>" + entries + "</p><p id=common>x = 1</p><p id=independent>x = 1</p>";
    server_.Set("/list.html", r);
  }

  Said dev(const std::vector<std::string>& args) {
    const auto r = box_.Run(args);
    last_err_ = r.err;
    return {r.out, r.status};
  }

  // The pieces fetched so far.
  std::vector<std::string> pieces() const {
    std::vector<std::string> got;
    for (const std::string& r : server_.Requests()) {
      if (r != "/list.html") got.push_back(r);
    }
    return got;
  }

  std::string installed(const std::string& name = "app") const { return contents(box_.dir() / name / "f"); }
  static std::string contents(const fs::path& path) { return fs::exists(path) ? ReadText(path) : "-"; }

  devtest::TestServer server_;
  devtest::Sandbox box_;
  kpack::ScratchDir src_;
  std::string last_err_;
};

TEST_F(InstallCommand, VersionsDecideBeforeAnyPiece) {
  const std::string url = server_.Url();
  const std::string one = offer(0, "app", "1.0", "one"), tool = offer(1, "tool", "1.0", "tool");
  devtest::Reply gone;
  gone.status = 404;
  struct Step {
    std::string what;
    std::function<void()> serve;  // before the step
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string installed;
    bool fetches;
  };
  const Step steps[] = {
      {"upgrade with nothing installed", [&] { page(one + tool); }, {"upgrade", url}, "nothing to upgrade\n", 0, "-", false},
      {"install", nullptr, {"install", url, "app"}, "app : phash=00000000\ndownload : ./app_dwn.webp\n", 0, "one", true},
      {"install of what is installed", nullptr, {"install", url, "app"}, "already installed : app 1.0000\n", 0, "one", false},
      {"upgrade of a name not installed", nullptr, {"upgrade", url, "tool"},
       "cannot upgrade : tool is not installed (dev install URL tool)\n", 1, "one", false},
      {"upgrade with nothing newer", nullptr, {"upgrade", url}, "nothing to upgrade\n", 0, "one", false},
      {"a newer version, installed", [&] { page(offer(0, "app", "2.0", "two")); }, {"install", url, "app"},
       "app : phash=00000000\napp : upgraded from 1.0000 to 2.0000\ndownload : ./app_dwn.webp\n", 0, "two", true},
      {"an older one, refused", [&] { page(offer(0, "app", "1.0", "one")); }, {"install", url, "app"},
       "cannot upgrade : app 1.0000 is older than the installed 2.0000 (--allow-downgrade)\n", 1, "two", false},
      {"an older one, allowed", nullptr, {"install", "--allow-downgrade", url, "app"},
       "app : phash=00000000\napp : downgraded from 2.0000 to 1.0000\ndownload : ./app_dwn.webp\n", 0, "one", true},
      {"upgrade of everything", [&] { page(offer(0, "app", "3.0", "three")); }, {"upgrade", url},
       "app : phash=00000000\napp : upgraded from 1.0000 to 3.0000\ndownload : ./app_dwn.webp\n", 0, "three", true},
      {"a held package", [&] { page(offer(0, "app", "4.0", "four")); }, {"hold", "app"}, "app : held\n", 0, "three",
       false},
      {"upgrade of everything leaves it", nullptr, {"upgrade", url}, "app : held at 3.0000, not upgraded\n", 0, "three",
       false},
      {"upgrade of it by name, refused", nullptr, {"upgrade", url, "app"},
       "cannot upgrade : app is held (dev unhold app)\n", 1, "three", false},
      {"unheld", nullptr, {"unhold", "app"}, "app : not held\n", 0, "three", false},
      {"then upgraded", nullptr, {"upgrade", url, "--dry-run"}, "would upgrade : app from 3.0000 to 4.0000\n", 0,
       "three", false},
      {"names the catalogue lacks", [&] { page(offer(0, "app", "3.0", "three")); }, {"install", url, "nope", "app", "../x"},
       "not in catalogue : nope\nalready installed : app 3.0000\nnot in catalogue : ../x\n", 1, "three", false},
      {"a catalogue that cannot be read", [&] { server_.Set("/list.html", gone); },
       {"install", url, "app", "tool"},
       "catalogue : not found (404)\napp : catalogue could not be read\ntool : catalogue could not be read\n", 1,
       "three", false},
      {"upgrade, a catalogue that cannot be read", nullptr, {"upgrade", url},
       "catalogue : not found (404)\napp : catalogue could not be read\n", 1, "three", false},
      // Categories the page leaves out are read, and empty (the catalogue's
      // line says so): what is installed from elsewhere is passed
      // over, as beside full ones, and not called missing.
      {"upgrade, a page of one category that lacks it",
       [&] {
         devtest::Reply r;
         r.body = "<p id=extension>" + tool + "</p>";
         server_.Set("/list.html", r);
       },
       {"upgrade", url}, "catalogue : no common paragraph, no independent paragraph\nnothing to upgrade\n", 1, "three",
       false},
  };
  for (const Step& s : steps) {
    if (s.serve) s.serve();
    const std::size_t before = pieces().size();
    EXPECT_EQ(dev(s.args), (Said{s.out, s.status})) << s.what;
    EXPECT_EQ(installed(), s.installed) << s.what;
    EXPECT_EQ(pieces().size() > before, s.fetches) << s.what;
    EXPECT_FALSE(devtest::ScratchLeft(box_.dir())) << s.what;
  }
  // The package file is kept, as a download keeps it.
  EXPECT_TRUE(fs::exists(box_.dir() / "app_dwn.webp"));
}

// A dry run says what would be done and with what result, as the real run
// would end, and changes nothing: no file made, changed or touched (names,
// sizes, times and contents), no piece fetched.
TEST_F(InstallCommand, DryRunChangesNothing) {
  const std::string url = server_.Url();
  page(offer(0, "app", "1.0", "one"));
  const auto dry = [&](const std::vector<std::string>& args, const Said& said) {
    const std::string before = devtest::Snapshot(box_.dir());
    const std::size_t fetched = pieces().size();
    EXPECT_EQ(dev(args), said) << args[0];
    EXPECT_EQ(devtest::Snapshot(box_.dir()), before) << args[0];
    EXPECT_EQ(pieces().size(), fetched) << args[0];
  };
  dry({"install", url, "app", "--dry-run"}, {"would install : app 1.0000\n", 0});
  ASSERT_EQ(dev({"install", url, "app"}).status, 0);
  dry({"install", "--dry-run", url, "app"}, {"already installed : app 1.0000\n", 0});
  page(offer(0, "app", "2.0", "two"));
  dry({"install", url, "app", "--dry-run"}, {"would upgrade : app from 1.0000 to 2.0000\n", 0});
  dry({"upgrade", url, "--dry-run"}, {"would upgrade : app from 1.0000 to 2.0000\n", 0});
  dry({"install", url, "app", "nope", "--dry-run"}, {"would upgrade : app from 1.0000 to 2.0000\nnot in catalogue : nope\n", 1});
  page(offer(0, "app", "0.5", "half"));
  dry({"install", url, "app", "--dry-run"},
      {"cannot upgrade : app 0.5000 is older than the installed 1.0000 (--allow-downgrade)\n", 1});
  dry({"install", url, "app", "--dry-run", "--allow-downgrade"}, {"would downgrade : app from 1.0000 to 0.5000\n", 0});
  // A package file, as the upgrade command takes it.
  fs::copy_file(src_.path / "app-2.0.webp", box_.dir() / "app_2.webp");
  dry({"upgrade", "app_2.webp", "--dry-run"}, {"would upgrade : app from 1.0000 to 2.0000\n", 0});
  EXPECT_EQ(installed(), "one");
  // With a previous version kept: a rollback and a remove.
  ASSERT_EQ(dev({"upgrade", "app_2.webp"}).status, 0);
  dry({"rollback", "app", "--dry-run"}, {"app : would roll back to 1.0000\n", 0});
  dry({"remove", "app", "--dry-run"}, {"app : would remove 2.0000\n", 0});
  EXPECT_EQ(installed(), "two");
}

// A version marker that is not ours (another user's, which a neighbour who
// can write the program's folder may have planted) is not taken as the
// installed version, as the listing does not show it: install and upgrade
// refuse the folder, with nothing fetched, and leave it as it is.
TEST_F(InstallCommand, ANeighboursMarkerIsNoInstalledVersion) {
  ASSERT_EQ(::geteuid(), 0u) << "giving a file to another user needs root";
  const std::string url = server_.Url();
  page(offer(0, "app", "1.0", "one"));
  ASSERT_EQ(dev({"install", url, "app"}).status, 0);
  page(offer(0, "app", "2.0", "two"));
  fs::copy_file(src_.path / "app-2.0.webp", box_.dir() / "app_2.webp");
  // A marker that claims a version far above any offered, so that an
  // install that believed it would say "already installed" or refuse a downgrade.
  const fs::path marker = box_.dir() / "app/_QX7_VERSION.txt";
  WriteText(marker, "name = \"app\"\nversion = 99.0\n");
  ASSERT_EQ(::chown(marker.c_str(), 12345, 12345), 0);
  const std::size_t fetched = pieces().size();
  for (const std::vector<std::string>& args : {std::vector<std::string>{"install", url, "app"},
                                               {"upgrade", url, "app"},
                                               {"upgrade", "app_2.webp"},
                                               {"install", url, "app", "--dry-run"}}) {
    EXPECT_EQ(dev(args), (Said{"cannot upgrade : ./app/ holds no package\n", 1})) << args[0] << " " << args[1];
    EXPECT_EQ(last_err_, "dev: ./app/_QX7_VERSION.txt: owned by another user\n") << args[0];
  }
  EXPECT_EQ(dev({"list"}).out, "");
  EXPECT_EQ(pieces().size(), fetched);
  EXPECT_EQ(installed(), "one");
}

// Every entry below `dir` with its type, and every file's hash, the version
// marker left out: two trees are the same when these are; "absent" when
// there is no `dir`.
std::string Manifest(const fs::path& dir) {
  if (!fs::exists(dir)) return "absent";
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string path = fs::relative(entry.path(), dir).string();
    if (path == "_QX7_VERSION.txt") continue;
    entries[path] = entry.is_directory() ? "dir" : "file " + devtest::Sha256(ReadText(entry.path()));
  }
  std::string out;
  for (const auto& [path, what] : entries) out += path + "\n" + what + "\n";
  return out;
}

// A signed package goes through the private fetch folder: fetched, verified
// and extracted there, then kept as ./NAME_dwn.webp; the folder stays,
// private and empty. A package whose payload is not what its signature
// signs lands nowhere.
TEST_F(InstallCommand, SignedPackagesAreVerifiedInThePrivateFolder) {
  const std::string url = server_.Url();
  page(offer(0, "app", "1.0", "one", "a"));
  const std::string key = kpack::KeySha256Hex(pub("a"));
  const fs::path fetch = box_.dir() / ".state/fetch";
  const Said first = dev({"install", url, "app"});
  EXPECT_EQ(first.status, 0) << first;
  EXPECT_EQ(first.out.substr(first.out.find('\n') + 1),
            "app : key sha256=" + key + "\napp : key now trusted\ndownload : ./app_dwn.webp\n");
  EXPECT_EQ(installed(), "one");
  ASSERT_TRUE(fs::is_directory(fetch));
  EXPECT_EQ(fs::status(fetch).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(fetch));
  // What the install put in place is on record, as an unpack's is.
  const Said verified = dev({"verify", "app"});
  EXPECT_EQ(verified.status, 0) << verified;
  EXPECT_TRUE(verified.out.starts_with("app : verified")) << verified;

  // Version 2.0 with one bit of its payload changed, and the catalogue
  // declaring the changed file: the download passes, the signature does not.
  offer(0, "app", "2.0", "two", "a");
  std::string bytes = ReadText(src_.path / "app-2.0.webp");
  auto box = ksc::Initksc();
  box.Path = (src_.path / "app-2.0.webp").string();
  box.Indexing = true;
  ASSERT_FALSE(box.Readf());
  bytes[static_cast<std::size_t>(box.Chunkpos[2] + 8 + box.Chunksize[2] / 2)] ^= 1;
  WriteText(src_.path / "app-bad.webp", bytes);
  devtest::Reply piece;
  piece.body = bytes;
  piece.content_type = "application/octet-stream";
  server_.Set("/app.0", piece);
  page("0.name = \"app\"\n0.version = 2.0\n0.num = 1\n0.size = " + std::to_string(bytes.size()) + "\n0.sha256 = \"" +
       devtest::Sha256(bytes) + "\"\n");
  // No line that reads as success follows the failure; the file is kept,
  // and the next install checks it where it lies, fetching nothing.
  EXPECT_EQ(dev({"install", url, "app"}), (Said{"invalid sign\n", 1}));
  EXPECT_EQ(installed(), "one");
  EXPECT_FALSE(fs::exists(box_.dir() / ".previous"));
  EXPECT_FALSE(devtest::ScratchLeft(box_.dir()));
  EXPECT_EQ(ReadText(box_.dir() / "app_dwn.webp"), bytes);
  const std::size_t fetched = pieces().size();
  EXPECT_EQ(dev({"install", url, "app"}), (Said{"invalid sign\n", 1}));
  EXPECT_EQ(pieces().size(), fetched);
}

// `dev install` killed with SIGKILL at moments across its course: while it
// fetches, while it extracts, and at fractions of the time a whole install
// takes. After each kill ./app/ is the old tree or the new one, whole; the
// next run succeeds, resuming the pieces fetched, and leaves no scratch
// directory.
TEST_F(InstallCommand, AKilledInstallLeavesTheOldTreeAndResumes) {
  const std::string url = server_.Url();
  std::string tree[3], entry[3];
  for (int v : {1, 2}) {
    const fs::path src = src_.path / ("v" + std::to_string(v));
    fs::create_directories(src / "app/small");
    WriteText(src / "app/big.bin", devtest::Pattern(4 << 20, v));
    for (int i = 0; i < 40; ++i) {
      char file[16];
      std::snprintf(file, sizeof file, "f%d", i);
      WriteText(src / "app/small" / file, std::to_string(v));
    }
    tree[v] = Manifest(src / "app");
  }
  // Packs v as version v.0 and serves it (in 8 pieces, slowly enough to be caught).
  const auto serve = [&](int v) {
    const fs::path file = src_.path / ("app-" + std::to_string(v) + ".webp");
    if (!fs::exists(file)) {
      devtest::RunOptions o;
      o.args = {"pkg", file.string(), "--name", "app", "--version", std::to_string(v) + ".0", "--key", key("a"),
                "0=" + (src_.path / ("v" + std::to_string(v))).string()};
      ASSERT_EQ(devtest::RunProgram(KPACK_BINARY, o).status, 0);
    }
    const std::string bytes = ReadText(file);
    const std::size_t step = (bytes.size() + 7) / 8;
    for (int p = 0; p < 8; ++p) {
      devtest::Reply piece;
      piece.body = bytes.substr(std::min(bytes.size(), p * step), step);
      piece.content_type = "application/octet-stream";
      piece.rate = 16 << 20;
      server_.Set("/app." + std::to_string(p), piece);
    }
    page("0.name = \"app\"\n0.version = " + std::to_string(v) + ".0\n0.num = 8\n0.size = " +
         std::to_string(bytes.size()) + "\n0.sha256 = \"" + devtest::Sha256(bytes) + "\"\n");
  };
  const auto install = [&] { return dev({"install", url, "app", "--allow-downgrade"}); };
  serve(1);
  ASSERT_EQ(install().status, 0) << last_err_;
  ASSERT_EQ(Manifest(box_.dir() / "app"), tree[1]);
  serve(2);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(install().status, 0) << last_err_;
  const auto whole = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(Manifest(box_.dir() / "app"), tree[2]);

  const fs::path fetch = box_.dir() / ".state/fetch";
  using Moment = std::function<bool(std::chrono::steady_clock::duration)>;
  const auto after = [&](int quarters) {
    return Moment([&, quarters](std::chrono::steady_clock::duration since) { return since >= whole * quarters / 4; });
  };
  const std::vector<std::pair<std::string, Moment>> moments = {
      // Once the record of the pieces held names a whole one.
      {"while it fetches",
       [&](auto) {
         std::error_code ec;
         return fs::exists(fetch / "app_dwn.webp.part.kdb", ec) &&
                ReadText(fetch / "app_dwn.webp.part.kdb").find("done = True") != std::string::npos;
       }},
      {"while it extracts",
       [&](auto) {
         for (const auto& e : fs::directory_iterator(box_.dir())) {
           if (e.path().filename().string().starts_with("temp675") && fs::exists(e.path() / "temp/app")) return true;
         }
         return false;
       }},
      {"at a quarter", after(1)},
      {"at half", after(2)},
      {"at three quarters", after(3)},
  };
  int installed = 2, landed = 0;
  for (const auto& [what, moment] : moments) {
    const int want = 3 - installed;
    serve(want);
    devtest::RunOptions o;
    o.args = {"install", url, "app", "--allow-downgrade"};
    o.interrupt = SIGKILL;
    bool killed = false;
    const auto began = std::chrono::steady_clock::now();
    o.interrupt_when = [&](const devtest::RunResult&) { return killed = moment(std::chrono::steady_clock::now() - began); };
    const auto r = box_.Run(o);
    if (killed && r.status == -1) ++landed;
    const std::string now = Manifest(box_.dir() / "app");
    EXPECT_TRUE(now == tree[installed] || now == tree[want]) << what << ": ./app/ is neither version";
    const std::int64_t fetched = server_.BytesSent();
    const Said again = install();
    EXPECT_EQ(again.status, 0) << what << " " << again << last_err_;
    EXPECT_EQ(Manifest(box_.dir() / "app"), tree[want]) << what;
    // A scratch directory that the kill left goes with the next unpack;
    // finding the version in place unpacks nothing.
    if (!again.out.starts_with("already installed")) {
      EXPECT_FALSE(devtest::ScratchLeft(box_.dir())) << what;
    }
    // The pieces that the killed run had on record are not fetched again.
    if (what == "while it fetches" && killed && r.status == -1) {
      EXPECT_LT(server_.BytesSent() - fetched, static_cast<std::int64_t>(fs::file_size(box_.dir() / "app_dwn.webp")))
          << what << ": " << last_err_;
    }
    installed = want;
  }
  EXPECT_GE(landed, 1);
}

// On a small file system (40 MiB, so a reserve of 8 MiB) a package of 15
// MiB: the package file that an earlier download kept, when it is the one
// the catalogue declares, is extracted where it lies, with no second copy;
// a download or a tree that would take the reserve is refused before it is
// written, in one line naming the package, with nothing after it for that
// package, and what was written goes.
TEST_F(InstallCommand, TheDiskReserveHoldsForEveryWriter) {
  constexpr std::int64_t kMiB = 1 << 20, kReserve = 8 * kMiB;
  const std::string url = server_.Url();
  page(offer(0, "mid", "1.0", devtest::Pattern(15 << 20)));
  const fs::path package = src_.path / "mid-1.0.webp";
  const std::regex no_room("mid : could not be written \\(no space: 15\\.[0-9] MiB needed, [0-9.]+ MiB free beyond "
                           "the reserve\\)\n");
  struct Case {
    std::string what;
    bool kept;                   // a matching ./mid_dwn.webp lies there
    std::int64_t free;           // before the run
    bool installs;
    std::vector<std::string> left;  // the files left, but for the tree
    std::string cause;           // on standard error, when refused
  };
  const std::vector<Case> cases = {
      {"a kept file, room for the tree", true, 25 * kMiB, true, {"./mid_dwn.webp"}, ""},
      {"a kept file, no room for the tree", true, 10 * kMiB, false, {"./mid_dwn.webp"}, "dev: unpack mid: ./temp675."},
      {"no kept file, no room for the download", false, 10 * kMiB, false, {},
       "dev: download mid: ./.state/fetch/mid_dwn.webp.part: the file system would fill: 15.0 MiB to fetch"},
      // The download is kept for the next run, but not said to be.
      {"no kept file, room for the download, not for the tree", false, 30 * kMiB, false, {"./mid_dwn.webp"},
       "dev: unpack mid: ./temp675."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    devtest::SmallDisk disk;
    disk.mib = 40;
    disk.leave_free = c.free;
    if (c.kept) disk.files = {{package, "mid_dwn.webp"}};
    const std::size_t asked = pieces().size();
    const devtest::OnSmallDisk r = devtest::RunOnSmallDisk(disk, {"install", url, "mid"});
    ASSERT_EQ(r.cannot, "");
    ASSERT_NE(r.avail, -1) << r.run.out << r.run.err;
    // As much free as the case says, give or take what the file system keeps for itself.
    ASSERT_LT(std::llabs(r.before - c.free), 2 * kMiB) << r.before;
    if (c.installs) {
      EXPECT_EQ(r.run.out, "mid : phash=00000000\ndownload : ./mid_dwn.webp\n") << r.run.err;
      EXPECT_EQ(r.run.status, 0);
      EXPECT_EQ(r.files.count("./mid/f"), 1u);
    } else {
      EXPECT_TRUE(std::regex_match(r.run.out, no_room)) << r.run.out << r.run.err;
      EXPECT_EQ(r.run.status, 1);
      EXPECT_NE(r.run.err.find(c.cause), std::string::npos) << r.run.err;
      EXPECT_EQ(r.run.err.find("/proc/"), std::string::npos) << r.run.err;
    }
    // A kept file that is the one declared costs no piece.
    if (c.kept) {
      EXPECT_EQ(pieces().size(), asked);
    }
    std::vector<std::string> left;
    for (const auto& [path, size] : r.files) {
      if (!path.starts_with("./mid/") && !path.starts_with("./.state/")) left.push_back(path);
      // No copy of the package lies anywhere but at its name.
      if (path.starts_with("./.state/")) {
        EXPECT_LT(size, kMiB) << path;
      }
    }
    EXPECT_EQ(left, c.left);
    EXPECT_GE(r.avail, kReserve);
  }
}

// A signed package opened by its path is copied into the scratch directory
// before its signature is checked, and the copy is punched out as the tree
// is extracted from it. The copy keeps the reserve: refused before a byte
// of it is written (with all that is free beyond the reserve still free),
// where the tree after it would be refused only once the copy had taken the
// reserve. The tree is asked for a step at a time, as the copy gives its
// room back: a package whose copy and tree together would not fit, but
// whose copy and one step do, is unpacked.
TEST_F(InstallCommand, APayloadCopyKeepsTheReserveAndGivesItsRoomBack) {
  constexpr std::int64_t kMiB = 1 << 20;
  offer(0, "mid", "1.0", devtest::Pattern(15 << 20), "a");
  const auto size = static_cast<std::int64_t>(fs::file_size(src_.path / "mid-1.0.webp"));
  for (const std::int64_t free : {20 * kMiB, 35 * kMiB}) {
    SCOPED_TRACE(free);
    devtest::SmallDisk disk;
    disk.mib = 64;  // a reserve of 8 MiB still
    disk.leave_free = free;
    disk.files = {{src_.path / "mid-1.0.webp", "mid_dwn.webp"}};
    const devtest::OnSmallDisk r = devtest::RunOnSmallDisk(disk, {"upgrade", "./mid_dwn.webp"});
    ASSERT_EQ(r.cannot, "");
    ASSERT_NE(r.avail, -1) << r.run.out << r.run.err;
    ASSERT_LT(std::llabs(r.before - free), 2 * kMiB) << r.before;
    EXPECT_GE(r.avail, 8 * kMiB);
    if (free == 35 * kMiB) {
      EXPECT_EQ(r.run.status, 0) << r.run.out << r.run.err;
      EXPECT_EQ(r.files.count("./mid/f"), 1u);
      continue;
    }
    std::smatch said;
    ASSERT_TRUE(std::regex_match(r.run.out, said, std::regex("mid : could not be written \\(no space: 15\\.[0-9] MiB "
                                                             "needed, ([0-9.]+) MiB free beyond the reserve\\)\n")))
        << r.run.out << r.run.err;
    EXPECT_GT(std::stod(said[1]), 10.0);
    EXPECT_EQ(r.run.status, 1);
    EXPECT_EQ(r.files, (std::map<std::string, std::int64_t>{{"./mid_dwn.webp", size}}));
  }
}

// On a disk with less than the reserve free, a line of history is not
// written either: a hold is said, and so is the line it could not add.
TEST_F(InstallCommand, AHistoryLineKeepsTheReserve) {
  constexpr std::int64_t kMiB = 1 << 20;
  page(offer(0, "app", "1.0", "one"));
  ASSERT_EQ(dev({"install", server_.Url(), "app"}).status, 0);
  const auto history = static_cast<std::int64_t>(fs::file_size(box_.dir() / ".state/history"));
  devtest::SmallDisk disk;
  disk.leave_free = 4 * kMiB;
  disk.files = {{box_.dir() / "app", "app"}, {box_.dir() / ".state", ".state"}};
  const devtest::OnSmallDisk r = devtest::RunOnSmallDisk(disk, {"hold", "app"});
  ASSERT_EQ(r.cannot, "");
  ASSERT_NE(r.avail, -1) << r.run.out << r.run.err;
  EXPECT_EQ(r.run.out, "app : history not written\napp : held\n") << r.run.err;
  EXPECT_EQ(r.run.status, 1);
  EXPECT_NE(r.run.err.find("no space: "), std::string::npos) << r.run.err;
  EXPECT_EQ(r.files.at("./.state/history"), history);
}

}  // namespace
