/*
 * Turns a lighting error or an errno value into the text an operator reads, the prefix chosen by
 * the kind of failure.
 */
#include "rgb/error.h"

#include <cstring>

namespace zorv::rgb {

std::string RgbError::to_string() const {
  switch (kind) {
    case Kind::NoController:
      return "no controllable RGB controller for " + text;
    case Kind::I2c:
      return "i2c error: " + text;
    case Kind::InvalidColor:
      return "invalid color: " + text;
    case Kind::Unsupported:
      return "unsupported: " + text;
  }
  // Reached only when `kind` holds none of the four enumerators.
  return text;
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace zorv::rgb
