// The listing of what is installed, built from the version markers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "dev/dev.h"
#include "kpack/fixture.h"

namespace {

namespace fs = std::filesystem;
using kpack::WriteText;

const std::string kGood = "name = \"app\"\nversion = 2.5\ntext = \"t\"\nrelease = \"r 1\"\ndownload = \"20240102\"\n";

// The listing of the working directory, as printed.
std::string listing(const std::map<std::string, double>& newer) {
  testing::internal::CaptureStdout();
  Run run;
  ListInstalled(run, newer);
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(List, IsSortedTabSeparatedAndMarksWhatIsNewer) {
  kpack::ScratchDir dir;
  const auto install = [&](const std::string& folder, const std::string& marker) {
    fs::create_directory(dir.path / folder);
    WriteText(dir.path / folder / "_QX7_VERSION.txt", marker);
  };
  install("zed", "name = \"zed\"\nversion = 1.0\ntext = \"\"\nrelease = \"\"\ndownload = \"20240101\"\n");
  install("app", kGood);
  // A release with a tab and an escape sequence: shown, never a field of its own.
  install("b\x1b", "name = \"b\"\nversion = 0.5\nrelease = \"x\ty\x1b[2J\"\ndownload = \"20240303\"\n");
  fs::create_directory(dir.path / "no-marker");
  WriteText(dir.path / "a-file", kGood);
  install(".previous", kGood);  // the kept versions are not installed ones

  const fs::path old = fs::current_path();
  fs::current_path(dir.path);
  const std::string plain = listing({});
  // Newer, equal and older catalogue versions, and one for a folder that is not installed.
  const std::string marked = listing({{"app", 3.0}, {"zed", 1.0}, {"b\x1b", 0.25}, {"no-marker", 9.0}});
  fs::current_path(old);

  EXPECT_EQ(plain,
            "app\t2.5000\tr 1\t20240102\n"
            "b\\x1b\t0.5000\tx\\x09y\\x1b[2J\t20240303\n"
            "zed\t1.0000\t\t20240101\n");
  EXPECT_EQ(marked,
            "app\t2.5000\tr 1\t20240102\tupgradable to 3.0000\n"
            "b\\x1b\t0.5000\tx\\x09y\\x1b[2J\t20240303\n"
            "zed\t1.0000\t\t20240101\n");
}

}  // namespace
