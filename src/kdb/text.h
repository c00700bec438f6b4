// Internal to kdb: the text forms of single values, shared by the reader, the
// writer and their tests. Not for other packages.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kdb/kdb.h"
#include "kio/kio.h"

namespace kdb {

// The text form of one dynamic value; "invalid type : %s" for an unsupported one.
std::pair<std::string, kio::Error> conv(const Value& value);

// The bytes of full names that one Read may build from a text of n bytes:
// 8 n + 1 MiB. A line with leading dots names a long entry in a few bytes
// (after one long name, every ".c = 1" line repeats it), and each full name is
// built, hashed and, when new, kept in Keys; unbounded, a 209 KB text took
// 1.6 GB. Bounded, the time and the memory that names cost are linear in the
// text for any text. Sound documents stay far below: a full name is mostly
// components of the lines above it, and each line carries its own component
// and a value, so catalogue, info and signature documents build fewer bytes of
// names than they have text, and a document nested at every level twice as
// many; the floor leaves room for small texts with long names. Beyond the
// bound Read fails with "names too long : %s".
inline constexpr std::size_t kNameBytesPerTextByte = 8;
inline constexpr std::size_t kNameBytesFloor = std::size_t{1} << 20;

// Value text parsers of the reader. Bad text gives 0; see text.cc for the
// forms each accepts.
std::int64_t parse_int(std::string_view text);
double parse_float(std::string_view text);
std::complex<double> parse_complex(std::string_view text);

// Writers of the text forms, appending to `out`.
void append_int(std::string& out, std::int64_t v);
void append_float(std::string& out, double v);
void append_complex(std::string& out, std::complex<double> v);
void append_bytes(std::string& out, kio::ByteView v);
void append_str(std::string& out, std::string_view v);

}  // namespace kdb
