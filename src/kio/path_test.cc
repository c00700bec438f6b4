#include "kio/path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kio/test_util.h"

namespace {

namespace fs = std::filesystem;
using kio_test::TempDir;
using kio_test::WriteFile;

TEST(Path, AbsCleansAndMarksFolders) {
  TempDir tmp;
  fs::create_directory(tmp.path / "d");
  WriteFile(tmp.path / "f", "12345");
  fs::create_directory_symlink(tmp.path / "d", tmp.path / "link");
  std::string base = tmp.path.string();
  fs::path old = fs::current_path();
  fs::current_path(tmp.path);

  EXPECT_EQ(kio::Abs("d"), base + "/d/");
  EXPECT_EQ(kio::Abs("d/"), base + "/d/");
  EXPECT_EQ(kio::Abs("./d//../d/."), base + "/d/");
  EXPECT_EQ(kio::Abs("f"), base + "/f");
  EXPECT_EQ(kio::Abs("link"), base + "/link/");
  EXPECT_EQ(kio::Abs(""), base + "/");
  EXPECT_EQ(kio::Abs("/"), "/");
  EXPECT_EQ(kio::Abs("/.."), "/");
  EXPECT_THROW(kio::Abs("missing"), kio::Fault);
  EXPECT_THROW(kio::Abs(std::string("f\0x", 3)), kio::Fault);
  fs::current_path(old);
}

}  // namespace
