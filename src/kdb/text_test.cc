#include <gtest/gtest.h>

#include "kdb/kdb.h"
#include "kdb/text.h"

namespace {

constexpr std::string_view kWorked =
    "pkg = None\n"
    ".name = \"demo#sapp\"\n"
    ".size = 3; .ratio = 0.5\n"
    ".extra = None\n"
    "..raw = 'FF00'\n"
    "..z = 1.5+2i\n"
    "ok = True\n";

TEST(Text, WorkedExample) {
  auto db = kdb::Initkdb();
  ASSERT_FALSE(db.Read(kWorked));
  auto [text, err] = db.Write();
  EXPECT_FALSE(err);
  EXPECT_EQ(text,
            "pkg = None\n"
            "pkg.name = \"demo#sapp\"\n"
            "pkg.size = 3; pkg.ratio = 0.5\n"
            "pkg.extra = None\n"
            "pkg.extra.raw = 'ff00'\n"
            "pkg.extra.z = 1.5+2i\n"
            "ok = True\n");
}

}  // namespace
