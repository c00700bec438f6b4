// Keeping installed packages current, as a user runs it: `dev upgrade` over
// what is installed, `dev rollback`, `dev list`, their exit statuses, and the
// order in which the results reach the disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <utility>
#include <vector>

#include "kio/kio.h"
#include "kpack/fixture.h"
#include "kpack/kpack.h"
#include "tests/support/key_pairs.h"
#include "tests/support/run_dev.h"
#include "tests/support/sparse_package.h"
#include "tests/support/test_server.h"

namespace {

namespace fs = std::filesystem;
using kpack::ReadText;
using kpack::WriteText;

using devtest::Said;

class UpgradeCommand : public devtest::KeyPairTest {
 protected:
  // `kpack pkg` of the tree app/f holding `contents` into the sandbox as
  // `file`, for the package `name` at `version`, signed with `key` if given.
  void pack(const std::string& file, const std::string& name, const std::string& version, const std::string& contents,
            const char* key = nullptr) {
    const fs::path src = src_.path / file;
    fs::create_directories(src / "app");
    WriteText(src / "app/f", contents);
    devtest::RunOptions o;
    o.args = {"pkg", (box_.dir() / file).string(), "--name", name, "--version", version, "--release", "r " + version};
    if (key) o.args.insert(o.args.end(), {"--key", this->key(key)});
    o.args.push_back("0=" + src.string());
    auto r = devtest::RunProgram(KPACK_BINARY, o);
    ASSERT_EQ(r.status, 0) << r.out;
  }

  Said dev(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    devtest::RunOptions o;
    o.args = args;
    o.env = env;
    auto r = box_.Run(o);
    EXPECT_TRUE(devtest::Printed(args, r.out)) << r.out;
    return {devtest::Printed(args, r.out).value_or(r.out), r.status};
  }

  // The file app/f of the installed and of the previous version ("-" when
  // there is none).
  std::string installed() const { return contents(box_.dir() / "app/f"); }
  std::string previous() const { return contents(box_.dir() / ".previous/app/f"); }
  static std::string contents(const fs::path& path) { return fs::exists(path) ? ReadText(path) : "-"; }

  devtest::Sandbox box_;
  kpack::ScratchDir src_;
};

TEST_F(UpgradeCommand, VersionsDecide) {
  pack("app_1.webp", "app", "1.0", "one");
  pack("app_2.webp", "app", "2.0", "two");
  pack("app_2b.webp", "app", "2.0", "two again");
  pack("app_3.webp", "app", "3.0", "three");
  struct Step {
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string installed, previous;
  };
  const std::vector<Step> steps = {
      // Nothing installed: exactly an unpack.
      {{"upgrade", "app_1.webp"}, "app : phash=00000000\n", 0, "one", "-"},
      {{"upgrade", "app_2.webp"}, "app : phash=00000000\napp : upgraded from 1.0000 to 2.0000\n", 0, "two", "one"},
      // The same version changes nothing, whatever the file holds.
      {{"upgrade", "app_2b.webp"}, "already installed : app 2.0000\n", 0, "two", "one"},
      {{"upgrade", "app_2b.webp", "--allow-downgrade"}, "already installed : app 2.0000\n", 0, "two", "one"},
      {{"upgrade", "app_1.webp"},
       "cannot upgrade : app 1.0000 is older than the installed 2.0000 (--allow-downgrade)\n", 1, "two", "one"},
      // A newer one replaces the previous version with the one it replaces.
      {{"upgrade", "app_3.webp"}, "app : phash=00000000\napp : upgraded from 2.0000 to 3.0000\n", 0, "three", "two"},
      {{"upgrade", "app_1.webp", "--allow-downgrade"},
       "app : phash=00000000\napp : downgraded from 3.0000 to 1.0000\n", 0, "one", "three"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(dev(s.args), (Said{s.out, s.status})) << s.args[1];
    EXPECT_EQ(installed(), s.installed) << s.args[1];
    EXPECT_EQ(previous(), s.previous) << s.args[1];
    EXPECT_FALSE(devtest::ScratchLeft(box_.dir())) << s.args[1];
  }
  // The marker tells the version that is in place.
  EXPECT_NE(ReadText(box_.dir() / "app/_QX7_VERSION.txt").find("version = 1.0\n"), std::string::npos);
}

TEST_F(UpgradeCommand, FoldersThatHoldNoPackageStayAsTheyAre) {
  pack("app_2.webp", "app", "2.0", "two");
  pack("other_1.webp", "other", "1.0", "other's");
  const fs::path app = box_.dir() / "app";
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string line;
  } cases[] = {
      {"a folder without a marker", [&] { fs::create_directories(app / "mine"); }, "cannot upgrade : ./app/ holds no package\n"},
      {"a file", [&] { WriteText(app, "a file"); }, "cannot upgrade : ./app/ holds no package\n"},
      {"a link to an installed package",
       [&] {
         ASSERT_EQ(dev({"upgrade", "other_1.webp"}).status, 0);
         fs::create_directory_symlink("other", app);
       },
       "cannot upgrade : ./app/ holds no package\n"},
      // Installed from a file named app_..., but its info names another package.
      {"the marker of another name",
       [&] {
         ASSERT_EQ(dev({"upgrade", "other_1.webp"}).status, 0);
         fs::rename(box_.dir() / "other", app);
       },
       "cannot upgrade : ./app/ holds other, not app\n"},
  };
  for (const Case& c : cases) {
    c.make();
    const std::string before = kpack::ShellOutput("cd '" + box_.dir().string() + "' && ls -lR --time-style=+ app");
    EXPECT_EQ(dev({"upgrade", "app_2.webp"}), (Said{c.line, 1})) << c.what;
    EXPECT_EQ(kpack::ShellOutput("cd '" + box_.dir().string() + "' && ls -lR --time-style=+ app"), before) << c.what;
    EXPECT_FALSE(fs::exists(box_.dir() / ".previous")) << c.what;
    EXPECT_FALSE(devtest::ScratchLeft(box_.dir())) << c.what;
    fs::remove_all(app);
    fs::remove_all(box_.dir() / "other");
  }
}

TEST_F(UpgradeCommand, TrustBindsAnUpdateToItsSigner) {
  pack("app_1.webp", "app", "1.0", "one", "a");
  pack("app_2.webp", "app", "2.0", "two by b", "b");
  pack("app_3.webp", "app", "3.0", "three by a", "a");
  const std::string a = kpack::KeySha256Hex(pub("a")), b = kpack::KeySha256Hex(pub("b"));
  WriteText(box_.dir() / "trust.kdb", "0.name = \"app\"\n0.key = \"" + a + "\"\n");
  const std::string phash = dev({"upgrade", "app_1.webp"}).out.substr(0, 20);
  ASSERT_EQ(installed(), "one");
  EXPECT_EQ(dev({"upgrade", "app_2.webp"}), (Said{"untrusted key : " + b + "\n", 1}));
  EXPECT_EQ(installed(), "one");
  EXPECT_EQ(previous(), "-");
  EXPECT_EQ(dev({"upgrade", "app_3.webp"}),
            (Said{phash + "\napp : key sha256=" + a + "\napp : upgraded from 1.0000 to 3.0000\n", 0}));
  EXPECT_EQ(installed(), "three by a");
}

TEST_F(UpgradeCommand, RollbackExchangesWithThePreviousVersion) {
  pack("app_1.webp", "app", "1.0", "one");
  pack("app_2.webp", "app", "2.0", "two");
  EXPECT_EQ(dev({"rollback", "app"}), (Said{"no previous version : app\n", 1}));
  ASSERT_EQ(dev({"upgrade", "app_1.webp"}).status, 0);
  ASSERT_EQ(dev({"upgrade", "app_2.webp"}).status, 0);

  EXPECT_EQ(dev({"rollback", "app"}), (Said{"app : rolled back to 1.0000\n", 0}));
  EXPECT_EQ(installed(), "one");
  EXPECT_EQ(previous(), "two");
  // A second rollback undoes the first.
  EXPECT_EQ(dev({"rollback", "app"}), (Said{"app : rolled back to 2.0000\n", 0}));
  EXPECT_EQ(installed(), "two");
  EXPECT_EQ(previous(), "one");
  // With nothing installed, the previous version simply comes back.
  fs::remove_all(box_.dir() / "app");
  EXPECT_EQ(dev({"rollback", "app"}), (Said{"app : rolled back to 1.0000\n", 0}));
  EXPECT_EQ(previous(), "-");

  for (const std::string name : {"", ".", "..", ".previous", "a/b", "../app", "a\x1b"}) {
    EXPECT_EQ(dev({"rollback", name}), (Said{"cannot roll back : invalid name\n", 1})) << name;
  }
  EXPECT_EQ(dev({"rollback", "other"}), (Said{"no previous version : other\n", 1}));
}

// Previous versions that others could have written are not put in place: a
// folder of them that others can write, or that another user owns.
TEST_F(UpgradeCommand, RollbackRefusesAPreviousFolderItDoesNotOwn) {
  // Only root can give a folder to another user; the tests run as root.
  ASSERT_EQ(::geteuid(), 0u) << "giving a folder to another user needs root";
  pack("app_1.webp", "app", "1.0", "one");
  pack("app_2.webp", "app", "2.0", "two");
  const fs::path kept = box_.dir() / ".previous";
  struct Case {
    std::string what;
    std::function<void()> meddle;
  };
  const std::vector<Case> cases = {
      {"others can write it", [&] { fs::permissions(kept, fs::perms::all); }},
      {"another user owns it", [&] { ASSERT_EQ(::chown(kept.c_str(), 12345, 12345), 0); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(box_.dir() / "app");
    fs::remove_all(kept);
    ASSERT_EQ(dev({"upgrade", "app_1.webp"}).status, 0);
    ASSERT_EQ(dev({"upgrade", "app_2.webp"}).status, 0);
    c.meddle();
    const auto r = box_.Run({"rollback", "app"});
    EXPECT_EQ(r.out, "cannot roll back : app\n") << c.what;
    EXPECT_EQ(r.err, "dev: ./.previous/: not ours alone\n") << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(installed(), "two") << c.what;
    EXPECT_EQ(previous(), "one") << c.what;
  }
}

TEST_F(UpgradeCommand, ListShowsWhatIsInstalled) {
  pack("app_1.webp", "app", "1.0", "one");
  pack("zed_dwn.webp", "zed", "0.5", "z");
  pack("app_2.webp", "app", "2.0", "two");
  EXPECT_EQ(dev({"list"}), (Said{"", 0}));
  for (const char* file : {"zed_dwn.webp", "app_1.webp", "app_2.webp"}) ASSERT_EQ(dev({"upgrade", file}).status, 0);
  fs::create_directory(box_.dir() / "no-package");
  const std::string today = kpack::ShellOutput("date +%Y%m%d").substr(0, 8);
  const Said listed = dev({"list"});
  EXPECT_EQ(listed, (Said{"app\t2.0000\tr 2.0\t" + today + "\nzed\t0.5000\tr 0.5\t" + today + "\n", 0}));
  // Each field cuts out whole, spaces and all.
  EXPECT_EQ(kpack::ShellOutput("printf '%s' '" + listed.out + "' | awk -F'\\t' '{ print $3 }'"), "r 2.0\nr 0.5\n");

  // With a catalogue: what it offers higher, by the highest entry of a name.
  devtest::TestServer server;
  const auto entry = [](int i, const std::string& name, const std::string& version) {
    const std::string k = std::to_string(i) + ".";
    return k + "name = \"" + name + "\"\n" + k + "version = " + version + "\n" + k + "num = 1\n";
  };
  devtest::Reply page;
  page.body = "<p id=extension>" + entry(0, "app", "3.0") + entry(1, "zed", "0.5") + "</p><p id=common>" +
              entry(0, "app", "1.5") + "</p><p id=independent>" + entry(0, "other", "9.0") + "</p>";
  server.Set("/list.html", page);
  EXPECT_EQ(dev({"list", server.Url()}),
            (Said{"app\t2.0000\tr 2.0\t" + today + "\tupgradable to 3.0000\nzed\t0.5000\tr 0.5\t" + today + "\n", 0}));
  // A catalogue that cannot be read: said first, and what is installed is
  // still shown.
  devtest::Reply gone;
  gone.status = 404;
  server.Set("/list.html", gone);
  EXPECT_EQ(dev({"list", server.Url()}), (Said{"catalogue : not found (404)\n" + listed.out, 1}));
}

// A folder that another user owns, or whose marker is theirs, may have been
// planted by a neighbour who can write the program's folder: it is not
// listed as installed, and standard error says which was left out.
TEST_F(UpgradeCommand, ListLeavesOutWhatAnotherUserOwns) {
  // Only root can give a folder to another user; the tests run as root.
  ASSERT_EQ(::geteuid(), 0u) << "giving folders to another user needs root";
  pack("app_1.webp", "app", "1.0", "one");
  pack("zed_1.webp", "zed", "1.0", "z");
  pack("tool_1.webp", "tool", "1.0", "t");
  for (const char* file : {"app_1.webp", "zed_1.webp", "tool_1.webp"}) ASSERT_EQ(dev({"upgrade", file}).status, 0);
  ASSERT_EQ(::chown((box_.dir() / "zed").c_str(), 12345, 12345), 0);
  ASSERT_EQ(::chown((box_.dir() / "tool/_QX7_VERSION.txt").c_str(), 12345, 12345), 0);
  const auto r = box_.Run({"list"});
  EXPECT_EQ(r.out,
            "app\t1.0000\tr 1.0\t" + kpack::ShellOutput("date +%Y%m%d").substr(0, 8) + "\n");
  EXPECT_EQ(r.err,
            "dev: list: ./tool/: owned by another user, left out\n"
            "dev: list: ./zed/: owned by another user, left out\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(UpgradeCommand, ExitStatus) {
  pack("app_1.webp", "app", "1.0", "one");
  pack(".previous_1.webp", "x", "1.0", "x");
  WriteText(box_.dir() / "bad_dwn.webp", "not a package");
  const std::string& usage = devtest::kUsage;
  struct Case {
    std::vector<std::string> args;
    Said said;
  } cases[] = {
      {{"upgrade", "app_1.webp"}, {"app : phash=00000000\n", 0}},
      {{"upgrade", "app_1.webp"}, {"already installed : app 1.0000\n", 0}},
      {{"list"}, {"app\t1.0000\tr 1.0\t" + kpack::ShellOutput("date +%Y%m%d").substr(0, 8) + "\n", 0}},
      {{"upgrade", "bad_dwn.webp"}, {"invalid package\n", 1}},
      {{"upgrade", "app_1.webp", "--force"}, {usage, 1}},
      {{"upgrade", "app_1.webp", "--allow-downgrade", "x"}, {usage, 1}},
      {{"rollback", "app", "x"}, {usage, 1}},
      {{"rollback", "app"}, {"no previous version : app\n", 1}},
      // The folder of previous versions is no package's.
      {{"upgrade", ".previous_1.webp"}, {"cannot upgrade : invalid name\n", 1}},
      {{"unpack", ".previous_1.webp"}, {"move fail : ./.previous/\n.previous : phash=00000000\n", 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(dev(c.args), c.said) << c.args[0] << " " << c.args[1];
  const Said fault = dev({"upgrade", "app1.webp"});
  EXPECT_TRUE(fault.out.starts_with("critical : ")) << fault;
  EXPECT_EQ(fault.status, 1);
}

TEST_F(UpgradeCommand, TreesAreOnDiskBeforeTheirNames) {
  pack("app_1.webp", "app", "1.0", "one");
  pack("app_2.webp", "app", "2.0", "two");
  const std::string log = src_ / "calls.log";
  const auto old_asan = std::getenv("ASAN_OPTIONS") ? std::string(std::getenv("ASAN_OPTIONS")) + ":" : "";
  ::setenv("ASAN_OPTIONS", (old_asan + "verify_asan_link_order=0").c_str(), 1);  // the neighbour comes first
  const auto calls = [&](const std::vector<std::string>& args) {
    fs::remove(log);
    EXPECT_EQ(dev(args, {"LD_PRELOAD=" NEIGHBOUR_MODULE, "NEIGHBOUR=calls", "NEIGHBOUR_LOG=" + log}).status, 0);
    return std::regex_replace(ReadText(log), std::regex("/proc/self/fd/[0-9]+/"), "/proc/self/fd/N/");
  };
  const std::string here = fs::canonical(box_.dir()).string();
  // After the tree, what is kept of it: the record of what was put in place,
  // written beside the tree before the one sync of both and renamed out of
  // the scratch directory once the tree is in place, then the folder that
  // names it; then the history.
  const std::string state = here + "/.state/";
  // The journal of the change goes with the last of them.
  const std::string recorded = "renameat record app\nfsync " + state + "records\nfsync " + state + "history\nfsync " +
                               state + "journal\n";
  // Before the name, the journal that tells the next run what a kill left
  // undone, on disk.
  const std::string journal = "fsync " + state + "journal/app.commit.new\nrename /proc/self/fd/N/app.commit.new "
                              "/proc/self/fd/N/app.commit\nfsync " + state + "journal\n";
  // The tree, then its name, then the folder that holds the name.
  EXPECT_EQ(calls({"upgrade", "app_1.webp"}),
            "syncfs\n" + journal + "renameat2 temp/app ./app/\nfsync " + here + "\n" + recorded);
  // The same before the exchange; the replaced version is kept the same way,
  // and its record with it.
  EXPECT_EQ(calls({"upgrade", "app_2.webp"}), "syncfs\n" + journal + "renameat2 temp/app ./app/ EXCHANGE\nfsync " +
                                                  here + "\nrenameat2 temp/app app\nfsync " + here +
                                                  "/.previous\nrenameat app app\nfsync " + state + "records\nfsync " +
                                                  state + "previous\n" + recorded);
  EXPECT_EQ(calls({"rollback", "app"}), "renameat2 app app EXCHANGE\nfsync " + here + "\nfsync " + here +
                                            "/.previous\nrenameat2 app app EXCHANGE\nfsync " + state + "records\nfsync " + state +
                                            "previous\nfsync " + state + "history\n");
  fs::remove_all(box_.dir() / "app");
  EXPECT_EQ(calls({"unpack", "app_2.webp"}),
            "syncfs\n" + journal + "renameat2 temp/app ./app/\nfsync " + here + "\n" + recorded);
  ::setenv("ASAN_OPTIONS", old_asan.substr(0, old_asan.empty() ? 0 : old_asan.size() - 1).c_str(), 1);
}

// The scratch directories of unpacks in `dir`.
std::vector<fs::path> Scratches(const fs::path& dir) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with("temp675")) found.push_back(entry.path());
  }
  return found;
}

// Ctrl-C or SIGTERM while an upgrade unpacks: nothing is unpacked, the
// installed version and the kept one stay as they were, and the status says
// that the command was interrupted (with no closing prompt).
TEST_F(UpgradeCommand, AnInterruptedUpgradeChangesNothing) {
  pack("app_1.webp", "app", "1.0", "one");
  pack("app_2.webp", "app", "2.0", "two");
  ASSERT_EQ(dev({"upgrade", "app_1.webp"}).status, 0);
  ASSERT_EQ(dev({"upgrade", "app_2.webp"}).status, 0);
  devtest::SparsePackage(box_.dir() / "app_3.webp", src_.path, "app", "3.0", std::int64_t{1} << 30);
  devtest::RunOptions o;
  o.args = {"upgrade", "app_3.webp"};
  // Once the extraction has begun: it has far to go.
  o.interrupt_when = [&](const devtest::RunResult&) {
    std::error_code ec;
    for (const fs::path& scratch : Scratches(box_.dir())) {
      if (fs::file_size(scratch / "temp/app/zeros", ec) > 0 && !ec) return true;
    }
    return false;
  };
  for (int signal : {SIGINT, SIGTERM}) {
    o.interrupt = signal;
    const auto r = box_.Run(o);
    EXPECT_EQ(r.status, 130) << signal;
    EXPECT_EQ(r.out, "unpack interrupted : nothing unpacked, scratch directory removed\n") << signal;
    EXPECT_EQ(r.err, "") << signal;
    EXPECT_EQ(installed(), "two") << signal;
    EXPECT_EQ(previous(), "one") << signal;
    EXPECT_FALSE(devtest::ScratchLeft(box_.dir())) << signal;
  }
}

// Every entry below `dir` with its type, and every file's bytes: two trees
// are the same when these are; "absent" when there is no `dir`.
std::string Manifest(const fs::path& dir) {
  if (!fs::exists(dir)) return "absent";
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string path = fs::relative(entry.path(), dir).string();
    if (entry.is_symlink()) {
      entries[path] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      entries[path] = "dir";
    } else {
      entries[path] = "file " + ReadText(entry.path());
    }
  }
  std::string out;
  for (const auto& [path, what] : entries) out += path + "\n" + what + "\n";
  return out;
}

// `dev upgrade` killed with SIGKILL at moments across its course: as its
// scratch directory appears, while it extracts, and at fractions of the time
// a whole upgrade takes. After each kill ./app/ is the old tree or the new
// one, whole, the kept version is whole or absent, and the upgrade run
// again succeeds and leaves no scratch directory.
TEST_F(UpgradeCommand, AKilledUpgradeLeavesTheOldTreeOrTheNew) {
  std::string tree[3];
  for (int v : {1, 2}) {
    const std::string version = std::to_string(v);
    const fs::path src = src_.path / ("v" + version);
    fs::create_directories(src / "app/small");
    WriteText(src / "app/big.bin", devtest::Pattern(4 << 20, v));
    for (int i = 0; i < 50; ++i) {
      char file[16], text[48];
      std::snprintf(file, sizeof file, "f%d", i);
      std::snprintf(text, sizeof text, "version %d file %d", v, i);
      WriteText(src / "app/small" / file, text);
    }
    devtest::RunOptions o;
    o.args = {"pkg", (box_.dir() / ("app_v" + std::to_string(v) + ".webp")).string(), "--name", "app", "--version",
              std::to_string(v) + ".0", "0=" + src.string()};
    ASSERT_EQ(devtest::RunProgram(KPACK_BINARY, o).status, 0);
  }
  const auto upgrade = [&](int v) {
    return dev({"upgrade", "app_v" + std::to_string(v) + ".webp", "--allow-downgrade"});
  };
  ASSERT_EQ(upgrade(1).status, 0);
  tree[1] = Manifest(box_.dir() / "app");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(upgrade(2).status, 0);
  const auto whole = std::chrono::steady_clock::now() - start;
  tree[2] = Manifest(box_.dir() / "app");
  ASSERT_NE(tree[1], tree[2]);

  using Moment = std::function<bool(std::chrono::steady_clock::duration)>;  // from the run's start
  const auto extracting = [&](std::chrono::steady_clock::duration) {
    for (const fs::path& scratch : Scratches(box_.dir())) {
      if (fs::exists(scratch / "temp/app/small")) return true;
    }
    return false;
  };
  const auto after = [&](int quarters) {
    return Moment([&, quarters](std::chrono::steady_clock::duration since) { return since >= whole * quarters / 4; });
  };
  const std::vector<std::pair<std::string, Moment>> moments = {
      {"as the scratch directory appears", [&](auto) { return !Scratches(box_.dir()).empty(); }},
      {"while it extracts", extracting},
      {"at a quarter", after(1)},
      {"at half", after(2)},
      {"at three quarters", after(3)},
      {"at the end", after(4)},
  };
  int installed = 2, landed = 0;
  for (const auto& [what, moment] : moments) {
    const int want = 3 - installed;
    devtest::RunOptions o;
    o.args = {"upgrade", "app_v" + std::to_string(want) + ".webp", "--allow-downgrade"};
    o.interrupt = SIGKILL;
    bool killed = false;
    const auto began = std::chrono::steady_clock::now();
    o.interrupt_when = [&](const devtest::RunResult&) {
      return killed = moment(std::chrono::steady_clock::now() - began);
    };
    const auto r = box_.Run(o);
    if (killed && r.status == -1) ++landed;
    const std::string now = Manifest(box_.dir() / "app"), kept = Manifest(box_.dir() / ".previous/app");
    EXPECT_TRUE(now == tree[installed] || now == tree[want]) << what << ": ./app/ is neither version";
    EXPECT_TRUE(kept == "absent" || kept == tree[1] || kept == tree[2]) << what << ": the kept version is not whole";
    EXPECT_EQ(upgrade(want).status, 0) << what;
    EXPECT_EQ(Manifest(box_.dir() / "app"), tree[want]) << what;
    EXPECT_FALSE(devtest::ScratchLeft(box_.dir())) << what;
    installed = want;
  }
  // Kills that came while the upgrade was under way: the first one at least
  // (the others may find it ended, on a machine fast enough).
  EXPECT_GE(landed, 1);
}

}  // namespace
