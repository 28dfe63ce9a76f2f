// Host and port of a controller, as parsed from an operator-given or controller-given URL.
#pragma once

#include <cstdint>
#include <string>

namespace zorv {

// Port of a controller URL that names none.
inline constexpr std::uint16_t kDefaultControllerPort = 8443;

struct ControllerAddress {
  std::string host;
  std::uint16_t port = kDefaultControllerPort;
  friend bool operator==(const ControllerAddress&, const ControllerAddress&) = default;
};

}  // namespace zorv
