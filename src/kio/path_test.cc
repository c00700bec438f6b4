/*
 * Checks the path and URL helpers against literal results: the first test lays out a folder, a
 * file and a link in a scratch folder, the second walks a table of spellings. Relative paths are
 * resolved against the working directory, which belongs to the whole process, so the first test
 * moves it and puts it back.
 */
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
  // "." is dropped, "//" folded, and ".." takes the "d" before it, which leaves the second "d"; it
  // is a folder, so "/" is added.
  EXPECT_EQ(kio::Abs("./d//../d/."), base + "/d/");
  EXPECT_EQ(kio::Abs("f"), base + "/f");
  EXPECT_EQ(kio::Abs("link"), base + "/link/");
  EXPECT_EQ(kio::Abs(""), base + "/");
  EXPECT_EQ(kio::Abs("/"), "/");
  EXPECT_EQ(kio::Abs("/.."), "/");
  EXPECT_THROW(kio::Abs("missing"), kio::Fault);
  // The length 3 keeps the NUL and the "x" in the string; without it the text would end at "f", a
  // file that exists.
  EXPECT_THROW(kio::Abs(std::string("f\0x", 3)), kio::Fault);
  // Done before `tmp` is destroyed, so that the folder being removed is not the working directory.
  fs::current_path(old);
}

// Every spelling of one URL meets the same text; URLs that name other
// resources do not.
TEST(Path, NormalUrl) {
  const struct {
    const char* url;
    const char* normal;
  } cases[] = {
      {"http://h/a/", "http://h/a/"},
      {"http://h//a/", "http://h/a/"},
      {"HTTP://H:80/a/./", "http://h/a/"},
      {"http://h:080/a/b/../", "http://h/a/"},
      {"http://h/a/b/..", "http://h/a/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/a/%2E%2e/a/", "http://h/a/"},
      {"http://h/%61%7e%2D/", "http://h/a~-/"},
      {"http://h/a%2fb/", "http://h/a%2Fb/"},
      {"http://h/a%zz%4/", "http://h/a%zz%4/"},
      {"https://h:443/a/", "https://h/a/"},
      {"https://H:/a/", "https://h/a/"},
      {"http://h:443/a/", "http://h:443/a/"},
      {"https://h:8443/a/", "https://h:8443/a/"},
      {"http://h", "http://h/"},
      {"http://h/../../a/", "http://h/a/"},
      {"http://User@H.Example.ORG:80/a/", "http://User@h.example.org/a/"},
      {"http://H%41%2fx/a/", "http://ha%2Fx/a/"},
      {"http://[::1]:80/a/", "http://[::1]/a/"},
      {"http://[::1]/a/", "http://[::1]/a/"},
      {"http://h/a/?x=%7e/./#%2f", "http://h/a/?x=~/./#%2F"},
      {"http://h/a", "http://h/a"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(kio::NormalUrl(c.url), c.normal) << c.url;
}

}  // namespace
