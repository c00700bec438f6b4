// Keeping installed packages current, as a user runs it: `dev upgrade` over
// what is installed, `dev rollback`, `dev list`, their exit statuses, and the
// order in which the results reach the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "kpack/fixture.h"
#include "tests/support/key_pairs.h"
#include "tests/support/run_dev.h"
#include "tests/support/test_server.h"

namespace {

namespace fs = std::filesystem;
using kpack::ReadText;
using kpack::WriteText;

struct Said {
  std::string out;  // between the URL line and the closing prompt
  int status;
  bool operator==(const Said&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Said& s) { return os << "[" << s.status << "] " << s.out; }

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
    EXPECT_TRUE(devtest::Inside(r.out)) << r.out;
    return {devtest::Inside(r.out).value_or(r.out), r.status};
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
  // Previous versions that others could have written are not put in place.
  ASSERT_EQ(dev({"upgrade", "app_2.webp"}).status, 0);
  fs::permissions(box_.dir() / ".previous", fs::perms::all);
  EXPECT_EQ(dev({"rollback", "app"}), (Said{"cannot roll back : app\n", 1}));
  EXPECT_EQ(installed(), "two");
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
  EXPECT_EQ(dev({"list", server.Url()}), (Said{"web error : 200 fail 200 fail 200 fail\n" + listed.out, 1}));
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
  EXPECT_EQ(devtest::Inside(r.out).value_or(r.out),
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
    return ReadText(log);
  };
  const std::string here = fs::canonical(box_.dir()).string();
  // The tree, then its name, then the folder that holds the name.
  EXPECT_EQ(calls({"upgrade", "app_1.webp"}), "syncfs\nrenameat2 temp/app ./app/\nfsync " + here + "\n");
  // The same before the exchange; the replaced version is kept the same way.
  EXPECT_EQ(calls({"upgrade", "app_2.webp"}), "syncfs\nrenameat2 temp/app ./app/ EXCHANGE\nfsync " + here +
                                                  "\nrenameat2 temp/app app\nfsync " + here + "/.previous\n");
  EXPECT_EQ(calls({"rollback", "app"}), "renameat2 app app EXCHANGE\nfsync " + here + "\nfsync " + here + "/.previous\n");
  fs::remove_all(box_.dir() / "app");
  EXPECT_EQ(calls({"unpack", "app_2.webp"}), "syncfs\nrenameat2 temp/app ./app/\nfsync " + here + "\n");
  ::setenv("ASAN_OPTIONS", old_asan.substr(0, old_asan.empty() ? 0 : old_asan.size() - 1).c_str(), 1);
}

}  // namespace
