// Byte strings and text: byte strings kept apart from text, hex text both
// ways, strict decimal numbers, widths in characters, text from outside made
// safe for a terminal, and the ASCII case folding that protocol names use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kio/error.h"

namespace kio {

// A byte string, kept apart from text (std::string) so that the two never mix
// by accident.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string AsText(ByteView data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}
inline Bytes ToBytes(std::string_view text) {
  auto v = AsBytes(text);
  return Bytes(v.begin(), v.end());
}

bool Bequal(ByteView a, ByteView b);

// Hex text to bytes, letters in either case: "not even length" or
// "invalid character" on bad text, tested in this order.
std::pair<Bytes, Error> Bread(std::string_view hex);

// Bytes to lowercase hex text.
std::string Bprint(ByteView data);

// A decimal integer: an optional "+" or "-" and one or more digits, nothing
// else; any other text is 0, and a number beyond the 64-bit range gives the
// nearest limit.
std::int64_t ParseInt(std::string_view text);

// The text padded with spaces on the left to `width` characters (UTF-8 code
// points); a longer text is never cut.
std::string PadLeft(std::string_view text, std::size_t width);

// Number of UTF-8 code points (bytes that do not continue a sequence).
std::size_t CountChars(std::string_view text);

// "1.5 MiB" and the like: an amount of bytes in the largest binary unit it
// fills, with one decimal ("512 B" below 1 KiB).
std::string HumanBytes(double n);

// Text from outside (catalogue, package, server) made safe for a terminal:
// C0 and C1 control characters, DEL and bytes that are not UTF-8 become the
// visible escape "\xNN" for each of their bytes, so no text can clear the
// screen, set a title, write the clipboard or overwrite what was printed.
// Printable text, Unicode included, is returned unchanged.
std::string Visible(std::string_view text);
// Visible(text), appended to `out`: for a caller that builds one long text.
void AppendVisible(std::string& out, std::string_view text);

// "YYYY-MM-DD HH:MM:SS UTC" for seconds since the epoch; "?" for a time the
// platform cannot break down.
std::string Utc(std::int64_t seconds);

// True when Visible would change the text.
bool HasControl(std::string_view text);

// ASCII lowercase: other bytes, UTF-8 included, stay as they are. Header
// names, URL schemes, HTML tag names and hex digits are matched through it.
inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `text` begins with the lowercase ASCII `prefix`, in any case.
bool StartsNoCase(std::string_view text, std::string_view prefix);

// True when the text holds a NUL byte: such a name never reaches the platform,
// which would silently read it as a shorter one.
inline bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace kio
