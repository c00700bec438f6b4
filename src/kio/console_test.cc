#include "kio/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// Standard input is read through one reader for the whole process, so this is
// the only test that touches it.
TEST(Console, InputKeepsAnswersTypedAhead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  const std::string typed = "first\r\n\nsecond  \nlast";
  ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(fds[1]);

  testing::internal::CaptureStdout();
  bool ended = true;
  EXPECT_EQ(kio::Input("? ", &ended), "first");
  EXPECT_FALSE(ended);
  EXPECT_EQ(kio::Input("? ", &ended), "");
  EXPECT_FALSE(ended);
  EXPECT_EQ(kio::Input("? ", &ended), "second  ");
  EXPECT_EQ(kio::Input("? ", &ended), "last");  // a partial last line is an answer
  EXPECT_FALSE(ended);
  EXPECT_EQ(kio::Input("? ", &ended), "");
  EXPECT_TRUE(ended);
  EXPECT_EQ(kio::Input("? "), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "? ? ? ? ? ? ");
  ::dup2(saved, 0);
}

}  // namespace
