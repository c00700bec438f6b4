#include "kdb/names.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <limits>
#include <stdexcept>

namespace kdb {

namespace {

constexpr std::size_t kFirstCapacity = 16;

}  // namespace

std::size_t NameMap::Hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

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
