#include <gtest/gtest.h>

#include "kdb/kdb.h"

namespace {

TEST(Get, MissingName) {
  auto db = kdb::Initkdb();
  auto [d, loc] = db.Get("x");
  EXPECT_EQ(d.Kind, "");
  EXPECT_TRUE(loc.empty());
}

}  // namespace
