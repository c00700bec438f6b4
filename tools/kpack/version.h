// How clients read a package's version: one decimal number (a 64-bit
// float), compared as a number and shown to 4 decimal places. A version
// written so that it reads back as another text (1.10 is the number 1.1,
// below 1.9; 1.0000001 shows as 1.0000) would surprise its users: the
// commands that take a version refuse it.
#pragma once

#include <string>
#include <string_view>

namespace kpack {

// The version as clients show it, without the zeros after the 4 decimal
// places that carry nothing: 1.1, 2.0, 1.0 for 1.0000001.
std::string VersionShown(double version);

// Why the version written as `text` is refused, or "" when it reads back as
// itself: a whole number, or a decimal number of at most 4 places that ends
// in a digit other than 0.
std::string VersionProblem(std::string_view text);

// The version's own shortest text, for a version that comes as a number.
std::string VersionText(double version);

}  // namespace kpack
