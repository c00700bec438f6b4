/*
 * Renders success as empty text or a printed nil, and builds errors from errno through strerror.
 */
#include "kio/error.h"

#include <cstring>

namespace kio {

const std::string& Error::message() const {
  static const std::string kEmpty;
  return message_ ? *message_ : kEmpty;
}

std::string Error::str() const { return message_ ? *message_ : "%!s(<nil>)"; }

Error Errno(int errnum) { return Error(std::strerror(errnum)); }

}  // namespace kio
