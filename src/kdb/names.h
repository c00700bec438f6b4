// The name map of a kdb document: full names to positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kdb {

// A hash map from full name to position, made for documents of any size: the
// names are kept in the order stored, all in one text, and the table holds
// 8 bytes per slot. So a document makes a handful of allocations however many
// names it has (a node-based map made one or two per name, at cold places of
// a heap that a large document spreads wide), and the table of a document of
// 100,000 names still fits in a core's cache.
//
// Names are never removed; storing a name again points it at the new position.
// Copies are independent (the table holds indexes, not pointers).
class NameMap {
 public:
  // One stored name and the position it leads to.
  struct Entry {
    std::string_view first;
    std::int64_t second;
  };

  // Walks the stored names in the order in which they were first stored.
  class const_iterator {
   public:
    Entry operator*() const;
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

   private:
    friend class NameMap;
    const_iterator(const NameMap* map, std::size_t index) : map_(map), index_(index) {}
    const NameMap* map_;
    std::size_t index_;
  };

  // The hash under which a name is stored; Prefetch and the insert with a
  // hash take it so that a caller can compute it once. It is keyed with a
  // random key drawn once per process, so it differs from run to run.
  static std::size_t Hash(std::string_view name);

  std::size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  // The position a name leads to, or null when it is not stored.
  const std::int64_t* find(std::string_view name) const;
  // The position a name leads to; std::out_of_range when it is not stored.
  std::int64_t at(std::string_view name) const;
  // The slots a lookup of the name visits: 1 when the name, or the empty slot
  // where it would go, is its home slot; 0 in a map that has no table yet.
  // What crowding costs, as a count.
  std::size_t Steps(std::string_view name) const;

  void insert_or_assign(std::string_view name, std::int64_t position) {
    insert_or_assign(name, Hash(name), position);
  }
  // `hash` must be Hash(name).
  void insert_or_assign(std::string_view name, std::size_t hash, std::int64_t position);
  // Asks the core to bring the slot of a hash into its cache: a caller that
  // knows a name some work before it stores it hides the miss behind that work.
  void Prefetch(std::size_t hash) const;

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, names_.size()); }

 private:
  // A slot holds the top 32 bits of the name's mixed hash (its home slot for
  // any table of up to 2^32 slots, so the table grows without reading a name)
  // and 1 + the name's index in names_; 0 is an empty slot.
  using Slot = std::uint64_t;
  struct Name {
    std::size_t start;  // in text_
    std::size_t length;
    std::int64_t position;
  };

  static std::uint32_t Tag(std::size_t hash);
  std::size_t home(std::uint32_t tag) const { return static_cast<std::size_t>(std::uint64_t{tag} >> shift_); }
  // The slot of a stored name, or of the empty slot where it would go.
  std::size_t probe(std::string_view name, std::uint32_t tag) const;
  std::string_view text(const Name& n) const { return std::string_view(text_).substr(n.start, n.length); }
  void grow(std::size_t capacity);

  std::vector<Slot> slots_;  // a power of two of them, at most half in use
  std::vector<Name> names_;  // in the order first stored
  std::string text_;         // every stored name, one after another
  int shift_ = 32;           // 32 - log2 of the slot count
};

}  // namespace kdb
