/*
 * Checks that success prints as nil and tests false, while a failure keeps its message.
 */
#include "kio/error.h"

#include <gtest/gtest.h>

namespace {

TEST(Error, PrintsNilWhenAbsent) {
  EXPECT_EQ(kio::Error().str(), "%!s(<nil>)");
  EXPECT_FALSE(kio::Error());
  EXPECT_TRUE(kio::Error("get fail"));
  EXPECT_EQ(kio::Error("get fail").str(), "get fail");
}

}  // namespace
