// kdb: small documents of named, typed values with a line-oriented text form.
// Package descriptions, signature blocks, catalogue lists and the version
// marker file are kdb texts, so the reader and the writer are byte exact.
#pragma once

#include <charconv>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "kdb/names.h"
#include "kio/kio.h"

namespace kdb {

// Kind codes: the low four bits of a kind byte.
enum KindCode : std::uint8_t {
  kNone = 0, kBool = 1, kInt = 2, kFloat = 3, kComplex = 4, kBytes = 5, kStr = 6,
};
// Set in a kind byte when the entry was ended by ";" rather than a line feed;
// the writer then ends it with "; " so that entries sharing a line share it again.
inline constexpr std::uint8_t kEndFlag = 16;

// The kind name of a kind code ("None" ... "str"); "" for a code out of range.
std::string_view KindName(int code);

// Typed value record; only the field of Kind is filled, every other field keeps
// its zero value, so a caller can read the field it expects without testing Kind.
struct Data {
  std::string Kind;  // "None","bool","int","float","complex","bytes","str", or "" when not found
  bool Bool = false;
  std::int64_t Int = 0;
  double Float = 0;
  std::complex<double> Complex{};
  kio::Bytes Bytes;
  std::string Str;
};

// {position, kind code, integer from Values}, or empty when no entry was found.
using Locator = std::vector<std::int64_t>;

// A dynamic value: constructible from any C++ value. Seven types are accepted:
// nothing (default, nullptr, std::monostate), bool, a 64-bit signed integer
// (std::int64_t; long long, its twin on this platform, too), double,
// std::complex<double>, a byte string (kio::Bytes, kio::ByteView) and text
// (std::string, std::string_view, const char*). Any other type (int, float,
// unsigned, long double, ...) is kept as "unsupported" together with its value
// rendered as text, so that Fix and conv can refuse it with "invalid type : %s".
class Value {
 public:
  struct Unsupported {
    std::string text;  // the refused value, rendered for the error message
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::complex<double>,
                               kio::Bytes, std::string, Unsupported>;

  Value() = default;

  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Value>)
  Value(T&& v) : v_(make(std::forward<T>(v))) {}  // NOLINT: implicit on purpose

  const Storage& storage() const { return v_; }
  bool supported() const { return !std::holds_alternative<Unsupported>(v_); }

 private:
  template <class T>
  static Storage make(T&& v) {
    using U = std::remove_cvref_t<T>;
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::monostate>) {
      return nullptr;
    } else if constexpr (std::is_same_v<U, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && sizeof(U) == 8) {
      return static_cast<std::int64_t>(v);  // std::int64_t and long long
    } else if constexpr (std::is_same_v<U, double>) {
      return v;
    } else if constexpr (std::is_same_v<U, std::complex<double>>) {
      return v;
    } else if constexpr (std::is_same_v<U, kio::Bytes>) {
      return kio::Bytes(std::forward<T>(v));
    } else if constexpr (std::is_same_v<U, kio::ByteView>) {
      return kio::Bytes(v.begin(), v.end());
    } else if constexpr (std::is_same_v<U, std::string>) {
      return std::string(std::forward<T>(v));
    } else if constexpr (std::is_same_v<U, std::string_view>) {
      return std::string(v);
    } else if constexpr (std::is_array_v<U> && (std::is_same_v<D, const char*> || std::is_same_v<D, char*>)) {
      return std::string(v);  // a string literal
    } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
      if (v == nullptr) return nullptr;  // a null pointer is no text at all: nothing
      return std::string(v);
    } else if constexpr (std::is_integral_v<U>) {
      if constexpr (std::is_signed_v<U>) {
        return Unsupported{std::to_string(static_cast<long long>(v))};
      } else {
        return Unsupported{std::to_string(static_cast<unsigned long long>(v))};
      }
    } else if constexpr (std::is_floating_point_v<U>) {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest form at the value's own width
      return Unsupported{std::string(buf, r.ptr)};
    } else if constexpr (requires(std::ostream& os) { os << v; }) {
      std::ostringstream os;
      os << v;
      return Unsupported{os.str()};
    } else {
      return Unsupported{type_name(typeid(U).name())};
    }
  }
  // The readable name of a type without a text form of its own.
  static std::string type_name(const char* mangled);

  Storage v_{nullptr};
};

// Wraps a dynamic value into a Data record; an unsupported type gives Kind "None".
Data Set(const Value& value);

// An in-memory kdb document. Entries keep the order in which they were stored:
// position p is described by Kinds[p] and Values[p]. Storing a name again adds
// a new position and points Keys at it; the old position is never returned nor
// written again. Payload lists only grow.
struct toolbox {
  NameMap Keys;                      // full name -> position (see names.h)
  std::vector<std::uint8_t> Kinds;                      // kind code + end flag, per position
  std::vector<std::int64_t> Values;  // value (None, bool, int) or payload index, per position
  std::vector<double> Floats;
  std::vector<std::complex<double>> Complexes;
  std::vector<kio::Bytes> Blobs;  // shared by "bytes" and "str" entries
  std::vector<std::string> Stack;  // name components of the entry the reader stored last

  // One entry; "/" in the name reads as ".". A missing name gives Kind "" and
  // an empty locator.
  std::pair<Data, Locator> Get(std::string_view name) const;
  // The value at position `p`, one that Keys leads to, as Get gives it: for a
  // caller that walks Keys rather than looking each name up.
  Data At(std::int64_t p) const;
  // Replaces the value of an existing entry, keeping its position and end flag.
  // "KeyError : %s" for a missing name (as passed), "invalid type : %s" for an
  // unsupported value; the document is unchanged after either.
  kio::Error Fix(std::string_view name, const Value& value);
  // Adds the entries of a kdb text. Stops at the first fault with "invalid
  // key : %s", "invalid value : %s", "invalid escaping : %s" or "names too
  // long : %s", %s being the whole line with its line feed; entries stored
  // before the fault stay.
  kio::Error Read(std::string_view text);
  // The text form of the whole document, or "" and the error.
  std::pair<std::string, kio::Error> Write() const;

 private:
  struct Late;
  // Stores one entry read from text; `end` is the text that ended it (a single
  // line feed, or ";"). Returns the start of Read's error, with nothing changed,
  // when the name cannot be placed: "invalid key : " when it is only dots, or
  // has more leading dots than Stack has components; "names too long : " when
  // its full name is longer than `name_budget`, which is otherwise reduced by
  // that length (see text.h). Empty when the entry is stored. The name goes
  // into Keys one entry late, through `late` (see Read).
  std::string_view add(std::string_view name, std::string_view value, std::string_view end,
                       std::size_t& name_budget, Late& late);
};

// A new, empty document.
toolbox Initkdb();

}  // namespace kdb
