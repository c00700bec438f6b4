/*
 * Looks up, decodes and replaces entries of an in-memory document, and turns dynamic values into
 * Data records. Get finds a position through Keys and has At decode it; Fix finds it the same way
 * and rewrites it in place. Both rely on the low four bits of the kind byte to tell what Values[p]
 * means: the value itself for bool and int, or an index into Floats, Complexes or Blobs.
 */
#include "kdb/kdb.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace kdb {

namespace {

// Indexed by KindCode, so the order must follow that enum.
constexpr std::string_view kKindNames[] = {"None", "bool", "int", "float", "complex", "bytes", "str"};

// Get and Fix both look names up in this form, so "a/b" and "a.b" reach the same entry.
std::string dotted(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/') c = '.';
  }
  return out;
}

}  // namespace

std::string_view KindName(int code) {
  return code >= 0 && code <= kStr ? kKindNames[code] : std::string_view();
}

std::string Value::type_name(const char* mangled) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? name.get() : mangled;
}

Data Set(const Value& value) {
  Data d;
  std::visit(
      [&d](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          d.Kind = "bool", d.Bool = v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          d.Kind = "int", d.Int = v;
        } else if constexpr (std::is_same_v<T, double>) {
          d.Kind = "float", d.Float = v;
        } else if constexpr (std::is_same_v<T, std::complex<double>>) {
          d.Kind = "complex", d.Complex = v;
        } else if constexpr (std::is_same_v<T, kio::Bytes>) {
          d.Kind = "bytes", d.Bytes = v;
        } else if constexpr (std::is_same_v<T, std::string>) {
          d.Kind = "str", d.Str = v;
        } else {
          d.Kind = "None";  // nothing, or an unsupported type
        }
      },
      value.storage());
  return d;
}

std::pair<Data, Locator> toolbox::Get(std::string_view name) const {
  const std::int64_t* found = Keys.find(dotted(name));
  if (found == nullptr) return {};
  const std::int64_t p = *found;
  Data d = At(p);
  // At leaves Kind empty for a code above kStr, and such an entry is reported as not found.
  if (d.Kind.empty()) return {};
  const int c = Kinds[p] & 15;
  return {std::move(d), Locator{p, c, Values[p]}};
}

Data toolbox::At(std::int64_t p) const {
  const int c = Kinds[p] & 15;
  const std::int64_t v = Values[p];
  Data d;
  switch (c) {
    case kNone: break;
    case kBool: d.Bool = v != 0; break;
    case kInt: d.Int = v; break;
    case kFloat: d.Float = Floats[v]; break;
    case kComplex: d.Complex = Complexes[v]; break;
    case kBytes: d.Bytes = Blobs[v]; break;
    case kStr: d.Str = kio::AsText(Blobs[v]); break;
    default: return {};
  }
  d.Kind = KindName(c);
  return d;
}

kio::Error toolbox::Fix(std::string_view name, const Value& value) {
  const std::int64_t* found = Keys.find(dotted(name));
  if (found == nullptr) return kio::Error("KeyError : " + std::string(name));
  if (auto* bad = std::get_if<Value::Unsupported>(&value.storage())) {
    return kio::Error("invalid type : " + bad->text);
  }
  const std::int64_t p = *found;
  // Keeps the bits above the code, the end flag among them: a str entry ended by ";" holds 16 | 6
  // = 22 and becomes 16 | 2 = 18 when an int replaces it.
  const std::uint8_t flag = Kinds[p] & ~15;
  // Stays kNone with value 0 when the new value is nothing, which has no branch below.
  std::uint8_t code = kNone;
  std::int64_t v = 0;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          code = kBool, v = x ? 1 : 0;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          code = kInt, v = x;
        } else if constexpr (std::is_same_v<T, double>) {
          // The size before the push is the index of the element about to be added. The old
          // payload stays in its list, so indexes held by other positions do not shift.
          code = kFloat, v = static_cast<std::int64_t>(Floats.size());
          Floats.push_back(x);
        } else if constexpr (std::is_same_v<T, std::complex<double>>) {
          code = kComplex, v = static_cast<std::int64_t>(Complexes.size());
          Complexes.push_back(x);
        } else if constexpr (std::is_same_v<T, kio::Bytes>) {
          code = kBytes, v = static_cast<std::int64_t>(Blobs.size());
          Blobs.push_back(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          code = kStr, v = static_cast<std::int64_t>(Blobs.size());
          Blobs.push_back(kio::ToBytes(x));
        }
      },
      value.storage());
  Kinds[p] = static_cast<std::uint8_t>(flag | code);
  Values[p] = v;
  return kio::Error();
}

toolbox Initkdb() { return toolbox{}; }

}  // namespace kdb
