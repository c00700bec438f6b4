// Version markers read back from folders that anyone may have written, and
// the history kept beside them.
#include "dev/installed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "dev/state.h"
#include "kpack/fixture.h"

namespace {

namespace fs = std::filesystem;
using kpack::WriteText;

const std::string kGood = "name = \"app\"\nversion = 2.5\ntext = \"t\"\nrelease = \"r 1\"\ndownload = \"20240102\"\n";

TEST(Installed, MarkerIsReadOnlyWhenItIsOneOfOurs) {
  kpack::ScratchDir dir;
  struct Case {
    std::string what;
    std::function<void(const fs::path& folder)> make;
    std::string err;  // empty: read as kGood
  };
  const std::vector<Case> cases = {
      {"ours", [](const fs::path& f) { WriteText(f / "_QX7_VERSION.txt", kGood); }, ""},
      {"no marker", [](const fs::path&) {}, "No such file or directory"},
      {"a link to a marker", [&](const fs::path& f) {
         WriteText(dir.path / "elsewhere", kGood);
         fs::create_symlink(dir.path / "elsewhere", f / "_QX7_VERSION.txt");
       }, "Too many levels of symbolic links"},
      {"a pipe", [](const fs::path& f) { ::mkfifo((f / "_QX7_VERSION.txt").c_str(), 0600); }, "not a regular file"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f / "_QX7_VERSION.txt"); }, "not a regular file"},
      {"oversized", [](const fs::path& f) {
         WriteText(f / "_QX7_VERSION.txt", kGood + "pad = \"" + std::string(kMaxMarker, 'x') + "\"\n");
       }, "larger than any marker written"},
      {"not kdb text", [](const fs::path& f) { WriteText(f / "_QX7_VERSION.txt", "name =\n"); }, "not kdb text"},
      {"name not text", [](const fs::path& f) { WriteText(f / "_QX7_VERSION.txt", "name = 1\nversion = 1.0\n"); },
       "name is not text"},
      {"version an integer", [](const fs::path& f) { WriteText(f / "_QX7_VERSION.txt", "name = \"a\"\nversion = 1\n"); },
       "version is not a float"},
  };
  auto [here, err] = kio::Open(dir.path.string(), "r");
  ASSERT_FALSE(err);
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = std::string("f").append(std::to_string(n++));
    fs::create_directory(dir.path / name);
    c.make(dir.path / name);
    auto [marker, marker_err] = ReadMarker(here, name);
    EXPECT_EQ(marker_err.message(), c.err) << c.what;
    if (c.err.empty()) {
      EXPECT_EQ(marker.name, "app");
      EXPECT_EQ(marker.version, 2.5);
      EXPECT_EQ(marker.release, "r 1");
      EXPECT_EQ(marker.download, "20240102");
    }
  }
  // A link in the folder's place is not followed either.
  fs::create_directory_symlink(dir.path / "f0", dir.path / "link");
  EXPECT_EQ(ReadMarker(here, "link").second.message(), "Not a directory");
}

TEST(Installed, VersionText) {
  EXPECT_EQ(VersionText(2.5), "2.5000");
  EXPECT_EQ(VersionText(1e300 * 1e10), "+Inf");
  EXPECT_EQ(VersionText(-1e300 * 1e10), "-Inf");
  EXPECT_EQ(VersionText(std::nan("")), "NaN");
  // Every other version is "%.4f": those that are whole ten-thousandths
  // exactly, at the edges of that form too, and those that round.
  for (double v : {0.0, -0.0, 7.0, 12.25, -3.5, 0.0625, 99999999999.9999, 1e11 - 0.25, 1e11, 1e15, 1e300,
                   1.1, 0.3, 0.00005, 0.00015, -0.00005, 2.5e-5, 12345.67891, -3.99995, 1e-300, 0.1 * 3}) {
    char expected[400];
    std::snprintf(expected, sizeof expected, "%.4f", v);
    EXPECT_EQ(VersionText(v), expected) << v;
  }
}

// However long its fields, a history line is at most kHistoryLine bytes,
// its line feed included, cut where a character begins.
TEST(History, ALineIsBounded) {
  kpack::ScratchDir dir;
  auto [here, err] = kio::Open(dir.path.string(), "r");
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(NoteChange(here, {"install", "app", "-", "1.0000", "ok"}));
  // Two-byte characters from an even offset: the bound falls inside one.
  std::string long_name;
  for (int i = 0; i < 3000; ++i) long_name += "\xc3\xa9";
  ASSERT_FALSE(NoteChange(here, {"install", long_name, "-", "1.0000", "ok"}));
  const std::string history = kpack::ReadText(dir.path / ".state/history");
  const std::size_t first = history.find('\n') + 1;
  EXPECT_TRUE(history.substr(0, first).ends_with(" UTC\tinstall\tapp\t-\t1.0000\tok\n")) << history;
  const std::string second = history.substr(first);
  EXPECT_EQ(second.size(), kHistoryLine - 1);
  EXPECT_TRUE(second.ends_with("\xc3\xa9\xc3\xa9\n")) << second.substr(second.size() - 8);
}

}  // namespace
