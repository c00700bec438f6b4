// Internal to kdb: the text forms of single values, shared by the reader, the
// writer and their tests. Not for other packages.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kdb/kdb.h"
#include "kio/kio.h"

namespace kdb {

// The text form of one dynamic value; "invalid type : %s" for an unsupported one.
std::pair<std::string, kio::Error> conv(const Value& value);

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
