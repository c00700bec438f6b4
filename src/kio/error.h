// The error model shared by every package: an error value that carries its
// kind beside a message for people, the error made from a platform errno, and
// the one exception, for a condition under which a command cannot go on.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace kio {

// An error value: one message text and the kind of failure, or none for
// success. `if (err)` reads "if it failed". Code decides by the kind; the
// message is for people, and no decision reads its words.
class Error {
 public:
  enum class Kind : std::uint8_t {
    kFailed,  // any failure that no caller tells apart
    kNoPage,  // a page was not had: no response, a status other than 200, a body cut or over its limit
    kNoText,  // the page was read and holds no text for the paragraph asked for
    kStopped,  // the caller's watch asked to stop
    kNoRoom,   // writing would take the disk reserve (see room.h): nothing was written past the check
  };

  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kFailed) : message_(std::move(message)), kind_(kind) {}

  explicit operator bool() const { return message_.has_value(); }
  bool ok() const { return !message_.has_value(); }
  // Whether it failed, and in this way.
  bool is(Kind kind) const { return message_.has_value() && kind_ == kind; }
  // The message; empty text for success.
  const std::string& message() const;
  // The message, or "%!s(<nil>)" for success: how an absent error prints.
  std::string str() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::optional<std::string> message_;
  Kind kind_ = Kind::kFailed;
};

// An error carrying the platform's text for errno value `errnum`.
Error Errno(int errnum);

// The one exception of the system: a condition under which the running command
// cannot go on. Only the closing handler of the program catches it.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kio
