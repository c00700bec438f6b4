/*
 * Turns version numbers into text and refuses written versions that do not survive parsing and
 * formatting by VersionShown unchanged.
 */
#include "kpack/version.h"

#include <charconv>
#include <cmath>

namespace kpack {

std::string VersionShown(double version) {
  if (!std::isfinite(version)) return std::isnan(version) ? "NaN" : version > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the largest double has 309 integer digits
  // Precision 4 always writes a point and four digits, so the trim below stops at one decimal:
  // 2.0000 becomes 2.0.
  char* end = std::to_chars(buf, buf + sizeof buf, version, std::chars_format::fixed, 4).ptr;
  while (end[-1] == '0' && end[-2] != '.') --end;
  return std::string(buf, end);
}

std::string VersionText(double version) {
  char buf[400];
  // With no precision given, to_chars writes the fewest digits that parse back to the same double.
  const auto end = std::to_chars(buf, buf + sizeof buf, version, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

std::string VersionProblem(std::string_view text) {
  double version = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
  // Parsing "1.2.3" stops after 1.2, so end must reach the end of the text; from_chars also
  // accepts "inf" and "nan".
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(version))
    return "version " + std::string(text) + " is not a finite decimal number";
  const std::string shown = VersionShown(version);
  // The added ".0" lets a whole number pass: "2" is shown as 2.0.
  if (shown == text || shown == std::string(text) + ".0") return "";
  return "version " + std::string(text) + " is read as the number " + shown +
         " (a version is one decimal number, shown to 4 places: 1.10 is 1.1, below 1.9); write " + shown +
         " if that is meant, or a number above the version before it";
}

}  // namespace kpack
