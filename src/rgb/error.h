// The error of every lighting operation: four kinds, each with a fixed display prefix.
#pragma once

#include <expected>
#include <string>

namespace zorv::rgb {

struct RgbError {
  enum class Kind { NoController, I2c, InvalidColor, Unsupported };

  Kind kind;
  std::string text;

  static RgbError no_controller(std::string text) { return {Kind::NoController, std::move(text)}; }
  static RgbError i2c(std::string text) { return {Kind::I2c, std::move(text)}; }
  static RgbError invalid_color(std::string text) { return {Kind::InvalidColor, std::move(text)}; }
  static RgbError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }

  // The prefixed text shown to operators ("i2c error: ...").
  std::string to_string() const;

  bool operator==(const RgbError&) const = default;
};

template <class T>
using RgbResult = std::expected<T, RgbError>;

// A system error inside a message: "No such device or address (os error 6)".
std::string os_error_text(int err);

}  // namespace zorv::rgb
