// The kdb text form: the reader (Read, add), the writer (Write, conv) and the
// number texts both sides share.
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "kdb/kdb.h"
#include "kdb/text.h"

namespace kdb {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence that starts at s[0] (a byte of 0x80 or
// more), or 0 when there is none: overlong forms, surrogates, code points
// above U+10FFFF and cut sequences are invalid.
std::size_t utf8_len(const unsigned char* s, std::size_t avail) {
  const unsigned char b = s[0];
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < avail && s[k] >= lo && s[k] <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

using StopSet = std::array<bool, 128>;

constexpr StopSet stop_set(std::string_view chars) {
  StopSet set{};
  for (char c : chars) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// The ASCII characters at which a run of plain characters ends, per state.
constexpr StopSet kIdStop = stop_set("\n;\r =");
constexpr StopSet kNonstrStop = stop_set("\n;\r ");
constexpr StopSet kStrStop = stop_set("\n#\"");

// Appends the characters from s[i] up to the first ASCII character of `stop`
// (or n) to `buf`, each byte outside valid UTF-8 as U+FFFD. Returns where it
// stopped. Runs are copied whole so that plain text costs no work per byte
// beyond the scan.
std::size_t take_run(const unsigned char* s, std::size_t i, std::size_t n, const StopSet& stop,
                     std::string& buf) {
  std::size_t start = i;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      if (stop[b]) break;
      ++i;
      continue;
    }
    if (std::size_t len = utf8_len(s + i, n - i)) {
      i += len;
      continue;
    }
    buf.append(reinterpret_cast<const char*>(s + start), i - start);
    buf.append(kReplacement);
    start = ++i;
  }
  buf.append(reinterpret_cast<const char*>(s + start), i - start);
  return i;
}

// Parses a float text: an optional "+" or "-", then what std::from_chars takes
// in its general format: decimal digits with an optional point and an optional
// exponent ("1.5", "1.", ".5", "2e-3", "1.0e+05"), and inf, infinity and nan in
// any letter case, nan also as nan(chars). So the writer's "+Inf", "-Inf",
// "NaN" and "+NaN" read back. Hexadecimal forms, spaces and a second sign are
// rejected. A magnitude beyond the float range gives infinity of its sign, one
// below the smallest float zero of its sign.
bool float_text(std::string_view text, double& out) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return false;
  const char* end = text.data() + text.size();
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), end, d, std::chars_format::general);
  if (ptr != end) return false;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves d alone here; the power of ten of the first
    // significant digit tells an overflow from an underflow.
    long long power = -1, exponent = 0;
    bool point = false, significant = false, exp_neg = false;
    std::size_t k = 0;
    for (; k < text.size() && text[k] != 'e' && text[k] != 'E'; ++k) {
      if (text[k] == '.') {
        point = true;
      } else if (!significant && text[k] != '0') {
        significant = true;
        power = point ? power : 0;
      } else if (!significant && point) {
        --power;
      } else if (significant && !point) {
        ++power;
      }
    }
    if (k < text.size()) {
      ++k;
      if (k < text.size() && (text[k] == '+' || text[k] == '-')) exp_neg = text[k++] == '-';
      for (; k < text.size() && exponent < 100000; ++k) exponent = exponent * 10 + (text[k] - '0');
    }
    power += exp_neg ? -exponent : exponent;
    d = power > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return false;
  }
  out = neg ? -d : d;
  return true;
}

}  // namespace

std::int64_t parse_int(std::string_view text) { return kio::ParseInt(text); }

double parse_float(std::string_view text) {
  double d = 0;
  return float_text(text, d) ? d : 0.0;
}

// Forms: N, Ni, N+Ni and N-Ni, each N a float text as above (so also the
// writer's Inf and NaN parts). "i", "+i" and "-i" without digits are rejected.
std::complex<double> parse_complex(std::string_view text) {
  double re = 0, im = 0;
  if (text.empty() || text.back() != 'i') {
    return float_text(text, re) ? std::complex<double>(re, 0) : std::complex<double>();
  }
  text.remove_suffix(1);
  // The imaginary part starts at the last sign that is neither the first
  // character nor the sign of an exponent.
  std::size_t split = 0;
  for (std::size_t j = text.size(); j-- > 1;) {
    if ((text[j] == '+' || text[j] == '-') && text[j - 1] != 'e' && text[j - 1] != 'E') {
      split = j;
      break;
    }
  }
  if (split == 0) {
    return float_text(text, im) ? std::complex<double>(0, im) : std::complex<double>();
  }
  if (!float_text(text.substr(0, split), re) || !float_text(text.substr(split), im)) return {};
  return {re, im};
}

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// "%f", then trailing zeros removed and one put back after a bare point. The
// fixed form of to_chars at precision 6 is the "%f" form, without a locale.
void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[400];  // the largest double has 309 integer digits
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  char* end = r.ptr;
  while (end[-1] == '0') --end;
  if (end[-1] == '.') *end++ = '0';
  out.append(buf, end);
}

namespace {

// One part of a complex number: the shortest digits that read back exactly,
// plain when the power of ten of the first digit is from -4 to 5, else d.ddde±XX.
void append_part(std::string& out, double v, bool imaginary) {
  if (std::isnan(v)) {
    out += imaginary ? "+NaN" : "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (imaginary && !std::signbit(v)) out += '+';
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  const std::size_t e = sci.find('e');
  int power = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), power);
  if (power < -4 || power > 5) {
    out += sci;
    return;
  }
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char digits[24];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  if (power < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-power - 1), '0');
    out.append(digits, n);
    return;
  }
  const std::size_t whole = static_cast<std::size_t>(power) + 1;
  if (n <= whole) {
    out.append(digits, n);
    out.append(whole - n, '0');
  } else {
    out.append(digits, whole);
    out += '.';
    out.append(digits + whole, n - whole);
  }
}

}  // namespace

void append_complex(std::string& out, std::complex<double> v) {
  append_part(out, v.real(), false);
  append_part(out, v.imag(), true);
  out += 'i';
}

void append_bytes(std::string& out, kio::ByteView v) {
  out += '\'';
  out += kio::Bprint(v);
  out += '\'';
}

void append_str(std::string& out, std::string_view v) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char* escape = nullptr;
    switch (v[i]) {
      case '#': escape = "##"; break;
      case ' ': escape = "#s"; break;
      case '\n': escape = "#n"; break;
      case '"': escape = "#\""; break;
      default: continue;
    }
    out.append(v, start, i - start);
    out += escape;
    start = i + 1;
  }
  out.append(v, start);
  out += '"';
}

std::pair<std::string, kio::Error> conv(const Value& value) {
  std::string out;
  kio::Error err;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out = "None";
        } else if constexpr (std::is_same_v<T, bool>) {
          out = v ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          append_int(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          append_float(out, v);
        } else if constexpr (std::is_same_v<T, std::complex<double>>) {
          append_complex(out, v);
        } else if constexpr (std::is_same_v<T, kio::Bytes>) {
          append_bytes(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_str(out, v);
        } else {
          err = kio::Error("invalid type : " + v.text);
        }
      },
      value.storage());
  return {std::move(out), std::move(err)};
}

// The last name that Read has read, not yet in Keys. Its slot in the map is
// fetched into the cache when the name is read and the name stored once the
// next entry is read: on a document too large for the cache, storing each
// name at once waited for a miss of the cache every time, since names land at
// random places of the map.
struct toolbox::Late {
  std::string name, next;
  std::size_t hash = 0;
  std::int64_t position = -1;  // -1: no name waits

  void store(NameMap& keys) {
    if (position >= 0) keys.insert_or_assign(name, hash, position);
    position = -1;
  }
};

std::string_view toolbox::add(std::string_view name, std::string_view value, std::string_view end,
                              std::size_t& name_budget, Late& late) {
  std::size_t dots = 0;
  while (dots < name.size() && (name[dots] == '.' || name[dots] == '/')) ++dots;
  if (dots == name.size() || dots > Stack.size()) return "invalid key : ";
  // The full name's length, known before it is built.
  std::size_t length = name.size() - dots;
  for (std::size_t k = 0; k < dots; ++k) length += Stack[k].size() + 1;
  if (length > name_budget) return "names too long : ";
  name_budget -= length;

  Stack.resize(dots + 1);
  std::string& last = Stack.back();
  last.assign(name.substr(dots));
  for (char& c : last) {
    if (c == '/') c = '.';
  }
  std::string& full = late.next;
  full.clear();
  for (const auto& part : Stack) {
    if (!full.empty()) full += '.';
    full += part;
  }

  // The kind follows from the value text, tested in this order.
  std::uint8_t code;
  std::int64_t v = 0;
  auto inner = [&value] { return value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string_view(); };
  if (value == "None") {
    code = kNone;
  } else if (value == "True" || value == "False") {
    code = kBool, v = value == "True";
  } else if (!value.empty() && value.front() == '"') {
    code = kStr, v = static_cast<std::int64_t>(Blobs.size());
    Blobs.emplace_back(kio::ToBytes(inner()));
  } else if (!value.empty() && value.front() == '\'') {
    // A lone "'" has nothing between its ends: the empty byte string.
    code = kBytes, v = static_cast<std::int64_t>(Blobs.size());
    Blobs.push_back(kio::Bread(inner()).first);
  } else if (!value.empty() && value.back() == 'i') {
    code = kComplex, v = static_cast<std::int64_t>(Complexes.size());
    Complexes.push_back(parse_complex(value));
  } else if (value.find('.') != std::string_view::npos) {
    code = kFloat, v = static_cast<std::int64_t>(Floats.size());
    Floats.push_back(parse_float(value));
  } else {
    code = kInt, v = parse_int(value);
  }

  const std::uint8_t flag = end == "\n" ? 0 : kEndFlag;
  const auto p = static_cast<std::int64_t>(Kinds.size());
  const std::size_t hash = NameMap::Hash(full);
  Keys.Prefetch(hash);
  late.store(Keys);
  late.name.swap(full);
  late.hash = hash;
  late.position = p;
  Kinds.push_back(static_cast<std::uint8_t>(flag | code));
  Values.push_back(v);
  return {};
}

kio::Error toolbox::Read(std::string_view text) {
  Stack.clear();
  enum class State { kPass, kId, kSetter, kStr, kSharp, kEnd, kNonstr };
  State state = State::kPass;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Every line ends with a LF; a text without a final LF gets one after its
  // last line, read at position n.
  const std::size_t stop = n + (n == 0 || s[n - 1] != '\n' ? 1 : 0);
  std::size_t line = 0;  // start of the current line
  std::string buf, name;
  // The last name read waits to be stored (see Late), on every way out too.
  Late late;
  std::size_t name_budget = kNameBytesFloor + kNameBytesPerTextByte * n;

  auto fail = [&](std::string_view what) {
    late.store(Keys);
    std::size_t e = text.find('\n', line);
    if (e == std::string_view::npos) e = n;
    std::string message(what);
    message.append(text.substr(line, e - line));
    message += '\n';
    return kio::Error(std::move(message));
  };

  std::size_t i = 0;
  while (i < stop) {
    switch (state) {
      case State::kId: i = take_run(s, i, n, kIdStop, buf); break;
      case State::kStr: i = take_run(s, i, n, kStrStop, buf); break;
      case State::kNonstr: i = take_run(s, i, n, kNonstrStop, buf); break;
      default: break;
    }
    if (i >= stop) break;
    // One character; only ASCII ones steer the states, others are text.
    const unsigned char c = i < n ? s[i] : '\n';
    switch (state) {
      case State::kPass:
        if (c == '=') return fail("invalid key : ");
        if (c == '\n' || c == ';') {
          buf.clear(), name.clear();
        } else if (c != '\r' && c != ' ') {
          state = State::kId;
          continue;  // the run of the name starts here
        }
        break;
      case State::kId:
        if (c == '\n' || c == ';') {
          buf.clear(), name.clear();
          state = State::kPass;
        } else if (c == '=') {
          name.swap(buf);
          buf.clear();
          state = State::kSetter;
        }
        break;
      case State::kSetter:
        if (c == '\n' || c == ';') return fail("invalid value : ");
        if (c == '"') {
          buf += '"';
          state = State::kStr;
        } else if (c != '\r' && c != ' ') {
          state = State::kNonstr;
          continue;  // the run of the value starts here
        }
        break;
      case State::kStr:
        if (c == '\n') return fail("invalid value : ");
        if (c == '"') {
          buf += '"';
          state = State::kEnd;
        } else {
          state = State::kSharp;  // c is '#'
        }
        break;
      case State::kSharp:
        switch (c) {
          case '"': buf += '"'; break;
          case '#': buf += '#'; break;
          case 'n': buf += '\n'; break;
          case 's': buf += ' '; break;
          default: return fail("invalid escaping : ");
        }
        state = State::kStr;
        break;
      case State::kEnd:
      case State::kNonstr:
        if (c == '\n' || c == ';') {
          const std::string_view error = add(name, buf, c == '\n' ? "\n" : ";", name_budget, late);
          if (!error.empty()) return fail(error);
          buf.clear(), name.clear();
          state = State::kPass;
        }
        break;
    }
    if (c == '\n') line = i + 1;
    ++i;
  }
  late.store(Keys);
  return kio::Error();
}

std::pair<std::string, kio::Error> toolbox::Write() const {
  // The name of each position that a name still leads to.
  std::vector<std::string_view> names(Kinds.size());
  std::vector<bool> named(Kinds.size(), false);
  std::size_t size = 0;
  for (const auto [name, p] : Keys) {
    names[p] = name, named[p] = true;
    size += name.size() + 8;
  }
  for (const auto& blob : Blobs) size += 2 * blob.size() + 2;
  std::string out;
  out.reserve(size);
  for (std::size_t p = 0; p < names.size(); ++p) {
    if (!named[p]) continue;
    const int code = Kinds[p] & 15;
    const std::int64_t v = Values[p];
    out += names[p];
    out += " = ";
    switch (code) {
      case kNone: out += "None"; break;
      case kBool: out += v != 0 ? "True" : "False"; break;
      case kInt: append_int(out, v); break;
      case kFloat: append_float(out, Floats[v]); break;
      case kComplex: append_complex(out, Complexes[v]); break;
      case kBytes: append_bytes(out, Blobs[v]); break;
      case kStr: append_str(out, {reinterpret_cast<const char*>(Blobs[v].data()), Blobs[v].size()}); break;
      default: return {std::string(), kio::Error("invalid type : " + std::to_string(code))};
    }
    out += Kinds[p] >= kEndFlag ? "; " : "\n";
  }
  return {std::move(out), kio::Error()};
}

}  // namespace kdb
