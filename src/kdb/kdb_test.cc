/*
 * Checks how a kdb document is read from text, looked up by name, changed in place and written
 * back. The tests parse a short text into a toolbox, then compare what Get, Fix and Write give
 * with expected values. Much of the checking goes through the Locator: the entry's position, its
 * kind code, and either the value itself (bool, int) or an index into the payload list of that
 * kind.
 */
#include "kdb/kdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace {

using C = std::complex<double>;

// EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
// function that returns a value; a failed read is reported and the test goes on.
kdb::toolbox Doc(std::string_view text) {
  auto db = kdb::Initkdb();
  EXPECT_FALSE(db.Read(text));
  return db;
}

// Kind is left out on purpose, so the same check serves "None" entries and names that are not
// found, whose Kind is empty.
bool AllZero(const kdb::Data& d) {
  return !d.Bool && d.Int == 0 && d.Float == 0 && d.Complex == C() && d.Bytes.empty() && d.Str.empty();
}

TEST(KdbSet, KindByType) {
  struct Case {
    kdb::Value value;
    std::string kind;
  };
  // Integers count as "int" at 64 bits signed; a plain int, an unsigned or a float gives "None"
  // instead of being widened. A null char pointer is "None" too, not an empty string.
  const std::vector<Case> cases = {
      {kdb::Value(), "None"},          {nullptr, "None"},
      {true, "bool"},                  {std::int64_t{3}, "int"},
      {3LL, "int"},                    {1.5, "float"},
      {C(1, 2), "complex"},            {kio::Bytes{1}, "bytes"},
      {"x", "str"},                    {std::string("x"), "str"},
      {std::string_view("x"), "str"},  {static_cast<const char*>(nullptr), "None"},
      {5, "None"},                     {1.5f, "None"},
      {7u, "None"},                    {std::uint64_t{7}, "None"},
  };
  for (const auto& c : cases) EXPECT_EQ(kdb::Set(c.value).Kind, c.kind) << c.kind;
  auto d = kdb::Set(1.5);
  EXPECT_EQ(d.Float, 1.5);
  EXPECT_EQ(d.Int, 0);
  EXPECT_EQ(kdb::Set(kio::Bytes{1, 2}).Bytes, (kio::Bytes{1, 2}));
  EXPECT_EQ(kdb::Set("txt").Str, "txt");
  EXPECT_TRUE(AllZero(kdb::Set(5)));
}

TEST(KdbGet, FindsEntriesAndTheirLocators) {
  auto db = Doc("s = \"text\"\nb = 'ab'\nf = 0.5\nn = 7\nnone = None\nt = True\nz = 1+2i\na.b = 1\n");
  struct Case {
    std::string name, kind;
    kdb::Locator loc;
  };
  // Payload indexes count per list: "s" takes Blobs[0] and "b" Blobs[1], while n = 7 carries 7
  // itself. A slash in a looked-up name works as a dot, and case and spaces count.
  const std::vector<Case> cases = {
      {"s", "str", {0, 6, 0}},   {"b", "bytes", {1, 5, 1}},  // one Blobs list for both kinds
      {"f", "float", {2, 3, 0}}, {"n", "int", {3, 2, 7}},     {"none", "None", {4, 0, 0}},
      {"t", "bool", {5, 1, 1}},  {"z", "complex", {6, 4, 0}}, {"a/b", "int", {7, 2, 1}},
      {"a.b", "int", {7, 2, 1}}, {"missing", "", {}},         {".s", "", {}},
      {"S", "", {}},             {"a. b", "", {}},
  };
  for (const auto& c : cases) {
    auto [d, loc] = db.Get(c.name);
    EXPECT_EQ(d.Kind, c.kind) << c.name;
    EXPECT_EQ(loc, c.loc) << c.name;
  }
  // Only the field of the kind is filled.
  auto [n, _] = db.Get("n");
  EXPECT_EQ(n.Int, 7);
  EXPECT_EQ(n.Float, 0.0);
  EXPECT_TRUE(AllZero(db.Get("none").first));
  EXPECT_TRUE(AllZero(db.Get("missing").first));
  EXPECT_EQ(db.Get("s").first.Str, "text");
  EXPECT_TRUE(db.Get("s").first.Bytes.empty());
  EXPECT_EQ(db.Get("b").first.Bytes, kio::Bytes{0xab});
  EXPECT_TRUE(db.Get("b").first.Str.empty());
  EXPECT_EQ(db.Get("z").first.Complex, C(1, 2));
  EXPECT_TRUE(db.Get("t").first.Bool);
}

TEST(KdbGet, DuplicateNamesLeadToTheLastPosition) {
  auto db = Doc("a = 1\nb = 2\na = \"x\"\n");
  // Storing "a" again repoints its key, but the old entry keeps its place in Kinds, hence two keys
  // for three positions.
  EXPECT_EQ(db.Keys.size(), 2u);
  EXPECT_EQ(db.Kinds.size(), 3u);
  EXPECT_EQ(db.Get("a").second, (kdb::Locator{2, 6, 0}));
  EXPECT_EQ(db.Get("a").first.Str, "x");
}

TEST(KdbFix, KeepsPositionAndEndFlag) {
  auto db = Doc("x = 1; y = 2");
  ASSERT_FALSE(db.Fix("x", 2.25));
  // 16 is the flag for an entry ended by ";" and 3 is the float code. Fix must keep the flag, or
  // Write would put a line break after x.
  EXPECT_EQ(db.Kinds[0], 16 + 3);
  EXPECT_EQ(db.Get("x").second, (kdb::Locator{0, 3, 0}));
  EXPECT_EQ(db.Write().first, "x = 2.25; y = 2\n");
  // A second float appends a second payload.
  ASSERT_FALSE(db.Fix("x", 3.5));
  EXPECT_EQ(db.Floats, (std::vector<double>{2.25, 3.5}));
  EXPECT_EQ(db.Get("x").first.Float, 3.5);
  EXPECT_EQ(db.Get("x").second[2], 1);
}

// One entry through every kind in turn: the kind follows the value, the
// position and the neighbours stay, old payloads remain unreferenced.
TEST(KdbFix, ChangesKinds) {
  // The neighbours are ints, which use no payload list, so the indexes expected below start at 0.
  auto db = Doc("a = 0\nv = 0\nz = 0\n");
  struct Case {
    kdb::Value value;
    std::string written;
    kdb::Locator loc;
  };
  // The order of the cases matters: "a b" takes Blobs[0] and the byte 0xff Blobs[1], so the final
  // empty string lands at index 2.
  const std::vector<Case> cases = {
      {"a b", "\"a#sb\"", {1, 6, 0}},   {kio::Bytes{0xff}, "'ff'", {1, 5, 1}},
      {1.5, "1.5", {1, 3, 0}},          {C(0, -1), "0-1i", {1, 4, 0}},
      {true, "True", {1, 1, 1}},        {std::int64_t{-3}, "-3", {1, 2, -3}},
      {nullptr, "None", {1, 0, 0}},     {"", "\"\"", {1, 6, 2}},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(db.Fix("v", c.value));
    EXPECT_EQ(db.Write().first, "a = 0\nv = " + c.written + "\nz = 0\n");
    EXPECT_EQ(db.Get("v").second, c.loc) << c.written;
    EXPECT_EQ(db.Get("v").first.Kind, kdb::Set(c.value).Kind);
  }
  EXPECT_EQ(db.Blobs.size(), 3u);
  EXPECT_EQ(db.Kinds.size(), 3u);
}

TEST(KdbFix, Errors) {
  auto db = Doc("a.b = 1.5\n");
  // Copies taken before the failing calls, to show that a rejected Fix leaves the stored columns
  // as they were.
  const auto kinds = db.Kinds;
  const auto values = db.Values;
  const auto floats = db.Floats;
  struct Case {
    std::string name;
    kdb::Value value;
    std::string error;
  };
  struct Opaque {};
  const std::vector<Case> cases = {
      {"a/c", std::int64_t{1}, "KeyError : a/c"},
      {"missing", 5, "KeyError : missing"},  // the name is tested first
      {"a/b", 5, "invalid type : 5"},
      {"a.b", -5, "invalid type : -5"},
      {"a.b", 1.5f, "invalid type : 1.5"},
      {"a.b", 7u, "invalid type : 7"},
      {"a.b", std::numeric_limits<std::uint64_t>::max(), "invalid type : 18446744073709551615"},
      {"a.b", 'A', "invalid type : 65"},
      {"a.b", 0.1L, "invalid type : 0.1"},
      {"a.b", std::complex<float>(1, 2), "invalid type : (1,2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(db.Fix(c.name, c.value).message(), c.error);
  // A type without a text form of its own is named.
  EXPECT_THAT(db.Fix("a.b", Opaque{}).message(), testing::MatchesRegex("invalid type : .*Opaque"));
  EXPECT_EQ(db.Kinds, kinds);
  EXPECT_EQ(db.Values, values);
  EXPECT_EQ(db.Floats, floats);
}

}  // namespace
