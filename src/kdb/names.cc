#include "kdb/names.h"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "kio/kio.h"

namespace kdb {

namespace {

constexpr std::size_t kFirstCapacity = 16;

// The key of the name hash, drawn once per process. Names come from outside
// (catalogue pages, packages before their signature is checked), and with a
// fixed hash anyone can make names that all land in one slot, so that storing
// n of them costs n^2 steps: 200,000 such names took 14.5 s. A text cannot be
// made to collide under a key it never sees.
struct Key {
  std::uint64_t k0, k1;
};

Key draw_key() {
  Key key;
  auto* p = reinterpret_cast<unsigned char*>(&key);
  std::size_t got = 0;
  while (got < sizeof key) {
    const ssize_t r = getrandom(p + got, sizeof key - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (errno != EINTR) {
      throw kio::Fault(std::string("no random key for names: ") + std::strerror(errno));
    }
  }
  return key;
}

}  // namespace

// SipHash-1-3 under the process's key: a keyed hash made for tables that
// outside text fills, and fast on short inputs; the 8-byte blocks of a name
// are mixed in one round each.
std::size_t NameMap::Hash(std::string_view name) {
  static const Key kKey = draw_key();
  std::uint64_t v0 = kKey.k0 ^ 0x736f6d6570736575ull, v1 = kKey.k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = kKey.k0 ^ 0x6c7967656e657261ull, v3 = kKey.k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  };
  const char* p = name.data();
  const std::size_t n = name.size();
  const char* const end = p + (n & ~std::size_t{7});
  for (; p != end; p += 8) {
    std::uint64_t m;
    std::memcpy(&m, p, 8);
    v3 ^= m, round(), v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t i = 0; i < (n & 7); ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  v3 ^= last, round(), v0 ^= last;
  v2 ^= 0xff;
  round(), round(), round();
  return static_cast<std::size_t>(v0 ^ v1 ^ v2 ^ v3);
}

// The top bits of the hash times the golden ratio: every bit of the hash
// counts, whatever its quality in the low bits.
std::uint32_t NameMap::Tag(std::size_t hash) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15ull) >> 32);
}

std::size_t NameMap::probe(std::string_view name, std::uint32_t tag) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(tag);; i = (i + 1) & mask) {
    const Slot s = slots_[i];
    if (s == 0) return i;
    if (static_cast<std::uint32_t>(s >> 32) == tag && text(names_[(s & 0xFFFFFFFFu) - 1]) == name) return i;
  }
}

const std::int64_t* NameMap::find(std::string_view name) const {
  if (names_.empty()) return nullptr;
  const Slot s = slots_[probe(name, Tag(Hash(name)))];
  return s == 0 ? nullptr : &names_[(s & 0xFFFFFFFFu) - 1].position;
}

std::int64_t NameMap::at(std::string_view name) const {
  const std::int64_t* p = find(name);
  if (p == nullptr) throw std::out_of_range("kdb name not stored: " + std::string(name));
  return *p;
}

std::size_t NameMap::Steps(std::string_view name) const {
  if (slots_.empty()) return 0;
  const std::uint32_t tag = Tag(Hash(name));
  return ((probe(name, tag) - home(tag)) & (slots_.size() - 1)) + 1;
}

void NameMap::insert_or_assign(std::string_view name, std::size_t hash, std::int64_t position) {
  if (2 * (names_.size() + 1) > slots_.size()) grow(std::max(kFirstCapacity, 2 * slots_.size()));
  const std::uint32_t tag = Tag(hash);
  Slot& s = slots_[probe(name, tag)];
  if (s != 0) {
    names_[(s & 0xFFFFFFFFu) - 1].position = position;
    return;
  }
  if (names_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("kdb: too many names");
  names_.push_back({text_.size(), name.size(), position});
  text_.append(name);
  s = (static_cast<Slot>(tag) << 32) | names_.size();
}

// Old slots are visited in order, and their homes in the new table follow the
// same order, so growing is one pass over each table.
void NameMap::grow(std::size_t capacity) {
  if (capacity > (std::size_t{1} << 32)) throw std::length_error("kdb: too many names");
  std::vector<Slot> old(capacity, 0);
  old.swap(slots_);
  shift_ = 32 - std::countr_zero(capacity);
  const std::size_t mask = capacity - 1;
  for (const Slot s : old) {
    if (s == 0) continue;
    std::size_t i = home(static_cast<std::uint32_t>(s >> 32));
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void NameMap::Prefetch(std::size_t hash) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[home(Tag(hash))], 1);
}

NameMap::Entry NameMap::const_iterator::operator*() const {
  const Name& n = map_->names_[index_];
  return {map_->text(n), n.position};
}

}  // namespace kdb
