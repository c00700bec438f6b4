/*
 * Checks the text helpers with tables of literal input and expected output. Where two functions
 * must agree, one row tests both: Bprint has to give back what Bread read, and HasControl has to
 * be true just when Visible changes the text. Failure messages carry the input, in hex where it
 * may hold control bytes.
 */
#include "kio/text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Text, BreadAndBprint) {
  struct Case {
    std::string hex;
    kio::Bytes bytes;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"0aFF", {0x0a, 0xff}, ""},
      {"00ab", {0x00, 0xab}, ""},
      {"abc", {}, "not even length"},
      {"g", {}, "not even length"},  // the length test comes first
      {"0g", {}, "invalid character"},
      {"g0", {}, "invalid character"},
      {std::string("0\0", 2), {}, "invalid character"},
  };
  for (const auto& c : cases) {
    auto [bytes, err] = kio::Bread(c.hex);
    EXPECT_EQ(err.message(), c.err) << c.hex;
    EXPECT_EQ(bytes, c.bytes) << c.hex;
    if (c.err.empty()) {
      std::string lower = c.hex;
      // Bprint writes lowercase, so the round trip is compared with the folded input: "0aFF" comes
      // back as "0aff".
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
      EXPECT_EQ(kio::Bprint(bytes), lower);
    }
  }
}

TEST(Text, BequalComparesLengthAndBytes) {
  EXPECT_TRUE(kio::Bequal(kio::Bytes{}, kio::Bytes{}));
  EXPECT_TRUE(kio::Bequal(kio::Bytes{1, 2}, kio::Bytes{1, 2}));
  // The shared bytes are equal here and the extra one is zero, so the length alone must decide.
  EXPECT_FALSE(kio::Bequal(kio::Bytes{1, 2}, kio::Bytes{1, 2, 0}));
  EXPECT_FALSE(kio::Bequal(kio::Bytes{1, 2}, kio::Bytes{1, 3}));
}

TEST(Text, ParseIntIsStrictAndClamps) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  // The limits differ by sign: 9223372036854775808 is one past the largest value and is clamped,
  // but with "-" it is exactly the smallest and is read as it stands.
  const std::vector<Case> cases = {
      {"0", 0}, {"42", 42}, {"+7", 7}, {"-00012", -12}, {"-0", 0},
      {"", 0}, {"+", 0}, {"-", 0}, {" 1", 0}, {"1 ", 0}, {"1.0", 0}, {"0x10", 0}, {"++1", 0},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", INT64_MIN}, {"-99999999999999999999999", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(kio::ParseInt(c.text), c.want) << '"' << c.text << '"';
}

TEST(Text, PadLeftCountsCharacters) {
  EXPECT_EQ(kio::PadLeft("abc", 5), "  abc");
  // The text has five bytes but three characters, since each accented letter takes two bytes; a
  // count of bytes would add no spaces.
  EXPECT_EQ(kio::PadLeft("\xc3\xa9t\xc3\xa9", 5), "  \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(kio::PadLeft("toolongname", 3), "toolongname");
  EXPECT_EQ(kio::PadLeft("", 2), "  ");
}

TEST(Text, VisibleEscapesControlsAndKeepsText) {
  struct Case {
    std::string in, out;
  };
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // unsplit, "\x9b" would swallow the "31" after it.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x93\xa6"},  // Unicode
      {"\x1b[2J", "\\x1b[2J"},                                  // clear screen
      {"\x1b]52;c;QQ==\x07", "\\x1b]52;c;QQ==\\x07"},            // clipboard write
      {"ok\rbad\bx\x7f", "ok\\x0dbad\\x08x\\x7f"},              // CR, BS, DEL
      {"a\tb\nc", "a\\x09b\\x0ac"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\xc2\x9b" "31m", "\\xc2\\x9b" "31m"},                     // C1 CSI in UTF-8
      {"\x9b" "31m", "\\x9b" "31m"},                                // a lone 8-bit CSI
      {"\xc0\xaf \xed\xa0\x80 \xe2\x9c", "\\xc0\\xaf \\xed\\xa0\\x80 \\xe2\\x9c"},  // overlong, surrogate, cut
      {"\xc2\xa0", "\xc2\xa0"},                                   // no-break space is text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kio::Visible(c.in), c.out) << kio::Bprint(kio::AsBytes(c.in));
    EXPECT_EQ(kio::HasControl(c.in), c.in != c.out) << kio::Bprint(kio::AsBytes(c.in));
    // Appended after a line's earlier fields, which stay as they are.
    std::string line = "7 \x01";
    kio::AppendVisible(line, c.in);
    // The raw control byte already in `line` must survive, as only the appended text is escaped.
    EXPECT_EQ(line, "7 \x01" + c.out) << kio::Bprint(kio::AsBytes(c.in));
  }
}

}  // namespace
