// The program as a whole: start-up, dispatch, the closing handler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/run_dev.h"

namespace {

namespace fs = std::filesystem;

using devtest::kUrlLine;
using devtest::kUsage;
const std::string& kPrompt = devtest::kClosingPrompt;

TEST(Startup, UsageForAnyOtherCommandWord) {
  devtest::Sandbox box;
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"UNPACK", "x"}, {"Download"}, {"help"}, {"unpack ", "x"}};
  for (const auto& args : cases) {
    auto r = box.Run(args);
    EXPECT_EQ(r.out, kUrlLine + kUsage + kPrompt) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.status, 1);  // nothing that was asked for was done
  }
}

TEST(Startup, ClosingPromptWaitsForOneLineOnly) {
  devtest::Sandbox box;
  auto r = box.Run({}, "\nignored later input\n");
  EXPECT_EQ(r.out, kUrlLine + kUsage + kPrompt);
  EXPECT_EQ(r.status, 1);
}

TEST(Startup, FaultIsOneCriticalLineThenThePrompt) {
  devtest::Sandbox box;
  auto r = box.Run({"unpack", "missing_dwn.webp", "extra", "args"});
  std::string expected_start = kUrlLine + "critical : ";
  ASSERT_EQ(r.out.substr(0, expected_start.size()), expected_start) << r.out;
  std::string rest = r.out.substr(expected_start.size());
  std::size_t nl = rest.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(rest.substr(nl + 1), kPrompt);
  // A relative path names a file in the program's directory.
  EXPECT_NE(rest.find((box.dir() / "missing_dwn.webp").string()), std::string::npos) << rest;
  EXPECT_EQ(r.status, 1);
}

TEST(Startup, WorkingDirectoryIsTheProgramsDirectory) {
  devtest::Sandbox box;
  // Started from the parent folder through a relative path, a relative package
  // path is still looked up beside the program.
  devtest::RunOptions o;
  o.cwd = box.dir().parent_path();
  o.argv0 = "./" + box.dir().filename().string() + "/./dev";
  o.args = {"unpack", "pkg_dwn.webp"};
  auto r = box.Run(o);
  EXPECT_NE(r.out.find("critical : "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find((box.dir() / "pkg_dwn.webp").string()), std::string::npos) << r.out;

  // With the file in place beside the program, Abs no longer faults.
  std::ofstream(box.dir() / "pkg_dwn.webp") << "not a package";
  r = box.Run(o);
  EXPECT_EQ(r.out.find("critical : "), std::string::npos) << r.out;
}

}  // namespace
