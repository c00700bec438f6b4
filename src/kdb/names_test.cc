#include "kdb/names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
  EXPECT_EQ(empty.Steps("x"), 0u);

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

// 2^pairs names of 16 * pairs bytes that all share one hash under the fixed
// hash the map had before, the standard library's 64-bit Murmur variant,
// whatever its seed: it mixes each 8-byte block k into the state h as
// h = (h ^ f(k)) * M, with f(k) = s(k * M) * M and s(v) = v ^ (v >> 47). M is
// odd, so flipping the top bit of f(k) flips only the top bit of h, and a
// second flipped block right after cancels it. f can be inverted, which gives
// the partner k' of a block k, f(k') = f(k) with the top bit flipped; each
// pair of blocks of a name is then kk or k'k'.
std::vector<std::string> FormerCollisions(int pairs) {
  const std::uint64_t m = 0xc6a4a7935bd1e995ull;
  std::uint64_t m_inverse = m;  // Newton's iteration for the inverse mod 2^64
  for (int i = 0; i < 5; ++i) m_inverse *= 2 - m * m_inverse;
  auto s = [](std::uint64_t v) { return v ^ (v >> 47); };  // its own inverse
  const std::uint64_t k = 0x6b64622d6e616d65ull;
  const std::uint64_t partner = s((s(k * m) * m ^ (std::uint64_t{1} << 63)) * m_inverse) * m_inverse;
  char a[8], b[8];
  std::memcpy(a, &k, 8), std::memcpy(b, &partner, 8);
  std::vector<std::string> names;
  for (std::uint32_t bits = 0; bits < (1u << pairs); ++bits) {
    std::string name;
    for (int i = 0; i < pairs; ++i) {
      const char* block = (bits >> i & 1) ? b : a;
      name.append(block, 8).append(block, 8);
    }
    names.push_back(std::move(name));
  }
  return names;
}

// The former hash of a name with `seed`: the 64-bit Murmur variant of the
// standard library, written out here so that the crafted names can be seen
// to collide under it whatever library this is built with.
std::uint64_t FormerHash(std::string_view name, std::uint64_t seed) {
  const std::uint64_t m = 0xc6a4a7935bd1e995ull;
  auto s = [](std::uint64_t v) { return v ^ (v >> 47); };
  std::uint64_t h = seed ^ (name.size() * m);
  std::size_t at = 0;
  for (; at + 8 <= name.size(); at += 8) {
    std::uint64_t k = 0;
    std::memcpy(&k, name.data() + at, 8);
    h = (h ^ s(k * m) * m) * m;
  }
  if (at < name.size()) {
    std::uint64_t tail = 0;  // the last bytes, the first of them lowest
    for (std::size_t i = name.size(); i > at; --i) tail = tail << 8 | static_cast<unsigned char>(name[i - 1]);
    h = (h ^ tail) * m;
  }
  return s(s(h) * m);
}

// Names crafted to collide under a fixed hash spread over the table like any
// others under the keyed one: the former hash gave all 4,096 one slot, so that
// a lookup walked past 2,048 of them on average and storing them all took
// 8 million steps.
TEST(NameMap, CraftedCollisionsSpread) {
  const std::vector<std::string> names = FormerCollisions(12);
  // They are 4,096 names, and all of them collide under the former hash,
  // with any seed (the library's own among them).
  ASSERT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 4096u);
  for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{0xc70f6907}, ~std::uint64_t{0}}) {
    for (const std::string& name : names) ASSERT_EQ(FormerHash(name, seed), FormerHash(names[0], seed)) << seed;
  }
  // Where the standard library is that one, its own hash says the same.
#if defined(__GLIBCXX__) && __SIZEOF_SIZE_T__ == 8
  for (const std::string& name : names) ASSERT_EQ(std::hash<std::string>{}(name), std::hash<std::string>{}(names[0]));
  ASSERT_EQ(std::hash<std::string>{}("group1"), FormerHash("group1", 0xc70f6907));
#endif
  NameMap map;
  for (std::size_t i = 0; i < names.size(); ++i) map.insert_or_assign(names[i], static_cast<std::int64_t>(i));
  ASSERT_EQ(map.size(), names.size());
  std::size_t steps = 0;
  for (const std::string& name : names) steps += map.Steps(name);
  // At most half the slots are in use: about 1.5 steps a lookup.
  EXPECT_LT(steps, 3 * names.size());
}

}  // namespace
}  // namespace kdb
