#include "kio/text.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

namespace kio {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

bool Bequal(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

std::pair<Bytes, Error> Bread(std::string_view hex) {
  if (hex.size() % 2 != 0) return {{}, Error("not even length")};
  // Range tests, not a search per digit: kdb documents carry long hex texts.
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = value(hex[2 * i]);
    if (hi < 0) return {{}, Error("invalid character")};
    int lo = value(hex[2 * i + 1]);
    if (lo < 0) return {{}, Error("invalid character")};
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return {std::move(out), Error()};
}

std::string Bprint(ByteView data) {
  std::string out(data.size() * 2, '0');
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

std::int64_t ParseInt(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulate the magnitude, stopping at the limit of the sign.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t acc = 0;
  bool clamped = false;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (clamped || acc > (limit - digit) / 10) {
      clamped = true;
    } else {
      acc = acc * 10 + digit;
    }
  }
  if (clamped) acc = limit;
  return neg ? static_cast<std::int64_t>(0 - acc) : static_cast<std::int64_t>(acc);
}

std::string HumanBytes(double n) {
  static constexpr std::array<const char*, 5> kUnits = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t u = 0;
  while (n >= 1024 && u + 1 < kUnits.size()) n /= 1024, ++u;
  char buf[64];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, kUnits[u]);
  return buf;
}

std::size_t CountChars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` whose code
// point is not a control character, or 0: a control character (C0, DEL, C1)
// or a byte that starts no well-formed sequence.
std::size_t PrintableSequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x20 || c == 0x7F) return 0;
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Overlong forms, surrogates, code points past Unicode and the C1 controls.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp >= 0x80 && cp <= 0x9F) return 0;
  return n;
}

}  // namespace

std::string Visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendVisible(out, text);
  return out;
}

void AppendVisible(std::string& out, std::string_view text) {
  while (!text.empty()) {
    // A run of printable characters is appended whole: printable ASCII is
    // told at a glance, and most text is nothing else.
    std::size_t run = 0;
    for (;;) {
      if (run < text.size()) {
        const auto c = static_cast<unsigned char>(text[run]);
        if (c >= 0x20 && c < 0x7F) {
          ++run;
          continue;
        }
      }
      const std::size_t n = run < text.size() ? PrintableSequence(text.substr(run)) : 0;
      if (n == 0) break;
      run += n;
    }
    out.append(text.substr(0, run));
    text.remove_prefix(run);
    if (text.empty()) break;
    // A C1 control is escaped whole (both of its bytes); any other bad byte alone.
    const std::size_t n = text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xC2 &&
                                  static_cast<unsigned char>(text[1]) >= 0x80 &&
                                  static_cast<unsigned char>(text[1]) <= 0x9F
                              ? 2
                              : 1;
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    text.remove_prefix(n);
  }
}

std::string Utc(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[64] = "?";
  if (::gmtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

bool HasControl(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = PrintableSequence(text);
    if (n == 0) return true;
    text.remove_prefix(n);
  }
  return false;
}

std::string PadLeft(std::string_view text, std::size_t width) {
  std::size_t n = CountChars(text);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out += text;
  return out;
}

}  // namespace kio
