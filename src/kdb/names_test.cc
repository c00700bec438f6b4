#include "kdb/names.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

namespace kdb {
namespace {

// The map against std::map as the model: names of every length (empty, with
// NUL bytes, sharing prefixes), stored again with new positions, across many
// growths of the table; then every name is found with its last position, names
// never stored are not, and iteration yields each stored name once.
TEST(NameMap, AgreesWithAnOrderedMapAcrossGrowth) {
  NameMap map;
  std::map<std::string, std::int64_t> model;
  std::int64_t position = 0;
  auto store = [&](const std::string& name) {
    map.insert_or_assign(name, position);
    model[name] = position++;
  };
  store("");
  store(std::string("a\0b", 3));
  store(std::string("a\0c", 3));
  for (int i = 0; i < 5000; ++i) store("group" + std::to_string(i) + ".extra.raw");
  for (int i = 0; i < 5000; i += 7) store("group" + std::to_string(i) + ".extra.raw");  // again
  store("");

  EXPECT_EQ(map.size(), model.size());
  for (const auto& [name, p] : model) {
    ASSERT_TRUE(map.contains(name)) << name;
    EXPECT_EQ(map.at(name), p) << name;
    EXPECT_EQ(*map.find(name), p);
  }
  for (const std::string& absent :
       {std::string("a"), std::string("group5000.extra.raw"), std::string("group1.extra.ra"), std::string("a\0", 2)}) {
    EXPECT_FALSE(map.contains(absent)) << absent;
    EXPECT_EQ(map.find(absent), nullptr);
    EXPECT_EQ(map.count(absent), 0u);
  }
  EXPECT_THROW(map.at("missing"), std::out_of_range);

  std::map<std::string, std::int64_t> walked;
  for (const auto [name, p] : map) EXPECT_TRUE(walked.emplace(std::string(name), p).second) << name;
  EXPECT_EQ(walked, model);
}

TEST(NameMap, EmptyAndCopied) {
  NameMap empty;
  EXPECT_FALSE(empty.contains(""));
  EXPECT_EQ(empty.begin(), empty.end());
  empty.Prefetch(NameMap::Hash("x"));  // no table yet: nothing to fetch

  NameMap map;
  EXPECT_TRUE(map.empty());
  map.insert_or_assign("a.b", NameMap::Hash("a.b"), 3);
  NameMap copy = map;
  map.insert_or_assign("a.b", 4);
  map.insert_or_assign("c", 5);
  EXPECT_EQ(copy.at("a.b"), 3);
  EXPECT_FALSE(copy.contains("c"));
  EXPECT_EQ(map.at("a.b"), 4);
  EXPECT_EQ(map.size(), 2u);
}

}  // namespace
}  // namespace kdb
