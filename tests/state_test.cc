// What dev keeps of the installed packages, as a user runs it: verify
// against the record of each install, hold and unhold, the history,
// remove and its rollback, and dry runs that change nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kpack/fixture.h"
#include "tests/support/key_pairs.h"
#include "tests/support/run_dev.h"

namespace {

namespace fs = std::filesystem;
using kpack::ReadText;
using kpack::WriteText;

using devtest::Said;

class StateCommands : public devtest::KeyPairTest {
 protected:
  // `kpack pkg` of the tree `files` (path below NAME/ to contents) into the
  // sandbox as NAME_VERSION.webp, signed with `key` if given.
  std::string pack(const std::string& name, const std::string& version, const std::map<std::string, std::string>& files,
                   const char* key = nullptr) {
    const std::string file = name + "_" + version + ".webp";
    const fs::path src = src_.path / file;
    for (const auto& [path, contents] : files) {
      fs::create_directories((src / name / path).parent_path());
      WriteText(src / name / path, contents);
    }
    devtest::RunOptions o;
    o.args = {"pkg", (box_.dir() / file).string(), "--name", name, "--version", version};
    if (key) o.args.insert(o.args.end(), {"--key", this->key(key)});
    o.args.push_back("0=" + src.string());
    auto r = devtest::RunProgram(KPACK_BINARY, o);
    EXPECT_EQ(r.status, 0) << r.out;
    return file;
  }

  Said dev(const std::vector<std::string>& args) {
    auto r = box_.Run(args);
    return {devtest::Printed(args, r.out).value_or("unframed as it should not be: " + r.out), r.status};
  }

  // Everything in the sandbox, the private folders included, with modes,
  // sizes and times: what a dry run must leave as it was.
  std::string listing() const {
    return kpack::ShellOutput("cd '" + box_.dir().string() + "' && ls -laR --time-style=+%s.%N . | grep -v -e '^total' -e ' [.][.]$'");
  }

  fs::path at(const std::string& path) const { return box_.dir() / path; }

  devtest::Sandbox box_;
  kpack::ScratchDir src_;
};

TEST_F(StateCommands, VerifyNamesEachDifference) {
  // A large file goes through another copy than the small ones; a signed
  // payload through another extraction than an unsigned one.
  const std::string big(3 << 20, 'b');
  for (const char* key : {static_cast<const char*>(nullptr), "a"}) {
    SCOPED_TRACE(key ? "signed" : "unsigned");
    const std::string file = pack("app", "1.0", {{"f", "one"}, {"sub/g", "gee"}, {"sub/big", big}, {"h", "h"}}, key);
    ASSERT_EQ(dev({"upgrade", file}).status, 0);
    EXPECT_EQ(dev({"verify"}), (Said{"app : verified, 5 files\n", 0}));

    WriteText(at("app/f"), "0ne");                         // same size, other bytes
    WriteText(at("app/sub/big"), big.substr(1) + "c");     // a large one
    fs::remove(at("app/sub/g"));
    WriteText(at("app/sub/new"), "new");
    fs::create_directory(at("app/newdir"));
    WriteText(at("app/newdir/inside"), "not listed: its folder is");
    ::chmod(at("app/sub").c_str(), 0700);
    // A link in a recorded file's place is not followed, whatever it points at.
    fs::remove(at("app/h"));
    fs::create_symlink("/etc/passwd", at("app/h"));
    EXPECT_EQ(dev({"verify", "app"}), (Said{"app : changed f\n"
                                            "app : changed h\n"
                                            "app : added newdir\n"
                                            "app : mode sub\n"
                                            "app : changed sub/big\n"
                                            "app : missing sub/g\n"
                                            "app : added sub/new\n"
                                            "app : 7 differences\n",
                                            1}));
    fs::remove_all(at("app"));
    fs::remove_all(at(".state"));
  }
}

TEST_F(StateCommands, VerifyFollowsNoLinkOutOfTheTree) {
  ASSERT_EQ(dev({"upgrade", pack("app", "1.0", {{"sub/g", "gee"}})}).status, 0);
  // The recorded folder becomes a link to a copy of it elsewhere: changed,
  // and nothing below it is read through the link.
  const fs::path outside = src_.path / "outside";
  fs::create_directories(outside);
  WriteText(outside / "g", "gee");
  fs::remove_all(at("app/sub"));
  fs::create_directory_symlink(outside, at("app/sub"));
  EXPECT_EQ(dev({"verify"}), (Said{"app : changed sub\napp : missing sub/g\napp : 2 differences\n", 1}));
}

TEST_F(StateCommands, CommandsAndTheirStatuses) {
  const std::string one = pack("app", "1.0", {{"f", "one"}}), two = pack("app", "2.0", {{"f", "two"}});
  fs::create_directories(at("plain/stuff"));  // a folder that holds no package
  struct Step {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::vector<Step> steps = {
      {{"verify"}, "", 0},
      {{"history"}, "", 0},
      {{"hold", "app"}, "cannot hold : app is not installed\n", 1},
      {{"hold", ".state"}, "cannot hold : invalid name\n", 1},
      {{"unhold", "app"}, "app : not held\n", 0},
      {{"remove", "app"}, "cannot remove : app is not installed\n", 1},
      {{"remove", "plain"}, "cannot remove : ./plain/ holds no package\n", 1},
      {{"remove", ".."}, "cannot remove : invalid name\n", 1},
      {{"verify", "app"}, "app : not installed\n", 1},
      {{"verify", "a/b"}, "cannot verify : invalid name\n", 1},
      {{"upgrade", one}, "app : phash=00000000\n", 0},
      {{"hold", "app"}, "app : held\n", 0},
      {{"hold", "app"}, "app : held\n", 0},
      {{"list"}, "app\t1.0000\t\t" + std::string(8, '?') + "\theld\n", 0},
      {{"upgrade", two}, "app : phash=00000000\napp : upgraded from 1.0000 to 2.0000\n", 0},
      {{"unhold", "app"}, "app : not held\n", 0},
      {{"verify", "app", "app"}, "app : verified, 2 files\napp : verified, 2 files\n", 0},
      {{"remove", "app"}, "app : removed 2.0000\n", 0},
      {{"verify"}, "", 0},
      {{"rollback", "app"}, "app : rolled back to 2.0000\n", 0},
      {{"verify"}, "app : verified, 2 files\n", 0},
      {{"rollback", "app"}, "no previous version : app\n", 1},
  };
  for (const Step& s : steps) {
    Said said = dev(s.args);
    // The download date is today's.
    if (s.args[0] == "list" && said.out.size() == s.out.size()) said.out.replace(12, 8, 8, '?');
    EXPECT_EQ(said, (Said{s.out, s.status})) << s.args[0] << " " << (s.args.size() > 1 ? s.args[1] : "");
  }
  // The history: one line for each change, none for what changed nothing.
  std::string history = dev({"history"}).out, kinds;
  for (std::size_t at = 0; (at = history.find(" UTC\t", at)) != std::string::npos; ++at) {
    kinds += history.substr(at + 5, history.find('\t', at + 5) - at - 5) + " ";
  }
  EXPECT_EQ(kinds, "install hold upgrade unhold remove rollback ");
  EXPECT_NE(history.find("\tupgrade\tapp\t1.0000\t2.0000\tok\n"), std::string::npos) << history;
  EXPECT_NE(history.find("\tremove\tapp\t2.0000\t-\tok\n"), std::string::npos) << history;

  // Without a record, or with one that is not one: refused, never skipped.
  fs::remove(at(".state/records/app"));
  EXPECT_EQ(dev({"verify"}), (Said{"app : no record, cannot verify\n", 1}));
  WriteText(at(".state/records/app"), "dev record 1\nf 644 3 nothex f\n");
  ::chmod(at(".state/records/app").c_str(), 0600);
  EXPECT_EQ(dev({"verify"}), (Said{"app : record unreadable, cannot verify\n", 1}));
}

// The history command shows each line with its fields made visible, cut
// at the bound, whatever the file holds: a line not written by a change
// (a hand's, a crash's) cannot drive the terminal or fill memory.
TEST_F(StateCommands, TheHistoryIsShownBoundedAndVisible) {
  fs::create_directory(at(".state"));
  fs::permissions(at(".state"), fs::perms::owner_all);
  const std::string plain = "2026-01-02 03:04:05 UTC\tinstall\tapp\t-\t1.0000\tok\n";
  WriteText(at(".state/history"), plain + "2026-01-02 03:04:06 UTC\tinstall\t\x1b[2Japp\r\t-\t1.0000\tok\n" +
                                      std::string(10000, 'x') + "\n" + "2026-01-02\t\x07");
  fs::permissions(at(".state/history"), fs::perms::owner_read | fs::perms::owner_write);
  const auto r = box_.Run({"history"});
  EXPECT_EQ(r.out, plain + "2026-01-02 03:04:06 UTC\tinstall\t\\x1b[2Japp\\x0d\t-\t1.0000\tok\n" +
                       std::string(4095, 'x') + "\n" + "2026-01-02\t\\x07\n");
  EXPECT_EQ(r.err, "dev: history: line 3 is longer than 4096 bytes: cut\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(StateCommands, RemoveTakesThePlaceOfAnOlderPreviousVersion) {
  ASSERT_EQ(dev({"upgrade", pack("app", "1.0", {{"f", "one"}})}).status, 0);
  ASSERT_EQ(dev({"upgrade", pack("app", "2.0", {{"f", "two"}, {"g", "gee"}})}).status, 0);
  EXPECT_EQ(ReadText(at(".previous/app/f")), "one");
  EXPECT_EQ(dev({"remove", "app"}), (Said{"app : removed 2.0000\n", 0}));
  EXPECT_FALSE(fs::exists(at("app")));
  EXPECT_EQ(ReadText(at(".previous/app/f")), "two");
  EXPECT_FALSE(devtest::ScratchLeft(box_.dir()));
  EXPECT_EQ(dev({"list"}), (Said{"", 0}));
  EXPECT_EQ(dev({"rollback", "app"}), (Said{"app : rolled back to 2.0000\n", 0}));
  EXPECT_EQ(dev({"verify"}), (Said{"app : verified, 3 files\n", 0}));
  EXPECT_EQ(dev({"rollback", "app"}), (Said{"no previous version : app\n", 1}));
}

TEST_F(StateCommands, DryRunsChangeNothingAndSayWhatWouldBeDone) {
  ASSERT_EQ(dev({"upgrade", pack("app", "1.0", {{"f", "one"}})}).status, 0);
  ASSERT_EQ(dev({"upgrade", pack("app", "2.0", {{"f", "two"}})}).status, 0);
  ASSERT_EQ(dev({"upgrade", pack("solo", "1.0", {{"f", "s"}})}).status, 0);
  const struct {
    std::vector<std::string> args;
    Said said;
  } cases[] = {
      {{"remove", "app", "--dry-run"}, {"app : would remove 2.0000\n", 0}},
      {{"remove", "--dry-run", "solo"}, {"solo : would remove 1.0000\n", 0}},
      {{"remove", "--dry-run", "none"}, {"cannot remove : none is not installed\n", 1}},
      {{"rollback", "app", "--dry-run"}, {"app : would roll back to 1.0000\n", 0}},
      {{"rollback", "solo", "--dry-run"}, {"no previous version : solo\n", 1}},
  };
  for (const auto& c : cases) {
    const std::string before = listing();
    EXPECT_EQ(dev(c.args), c.said) << c.args[1];
    EXPECT_EQ(listing(), before) << c.args[1];
  }
  // And the real runs do what the dry runs said.
  EXPECT_EQ(dev({"rollback", "app"}), (Said{"app : rolled back to 1.0000\n", 0}));
  EXPECT_EQ(dev({"remove", "solo"}), (Said{"solo : removed 1.0000\n", 0}));
}

// What a killed run leaves in the state folder goes with the next command
// that reads it: the half-written files of the folder of new files (only
// files: a link there stays, and what it names is not touched), and the
// journal of a change whose tree never took its name, with no line.
TEST_F(StateCommands, LeftoversOfAKilledRunGoWithTheNext) {
  ASSERT_EQ(dev({"upgrade", pack("app", "1.0", {{"f", "one"}})}).status, 0);
  fs::create_directories(at(".state/new"));
  fs::create_directories(at(".state/journal"));
  ::chmod(at(".state/new").c_str(), 0700);
  ::chmod(at(".state/journal").c_str(), 0700);
  WriteText(at(".state/new/app.0badf00d"), "dev record 1\n");
  WriteText(src_.path / "outside", "theirs");
  fs::create_symlink(src_.path / "outside", at(".state/new/link"));
  const std::string journal = "command = \"upgrade\"\nname = \"app\"\nfrom = \"1.0000\"\nto = \"2.0000\"\n"
                              "scratch = \"temp675.AbCdEf\"\ntop = \"temp/app\"\nfetched = \"\"\n";
  WriteText(at(".state/journal/app.commit"), journal);
  WriteText(at(".state/journal/app.commit.new"), journal);
  for (const char* file : {".state/new/app.0badf00d", ".state/journal/app.commit", ".state/journal/app.commit.new"}) {
    ::chmod(at(file).c_str(), 0600);
  }
  EXPECT_EQ(dev({"verify"}), (Said{"app : verified, 2 files\n", 0}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at(".state/new/app.0badf00d"))));
  EXPECT_TRUE(fs::is_symlink(at(".state/new/link")));
  EXPECT_EQ(ReadText(src_.path / "outside"), "theirs");
  EXPECT_TRUE(fs::is_empty(at(".state/journal")));
  EXPECT_EQ(dev({"history"}).out.find("2.0000"), std::string::npos);
}

}  // namespace
