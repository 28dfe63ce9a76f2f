// Controller URLs (from identity.json, the command line, discovery answers) through the host and
// port parser; an accepted address has a host without "/" or ":" and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "link/controller_https.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto address = zorv::parse_controller_url(url);
  if (!address) {
    if (!address.error().is<zorv::StartupError::Config>()) std::abort();
    return 0;
  }
  if (address->host.empty() || address->host.find_first_of("/:") != std::string::npos) {
    std::abort();
  }
  auto again = zorv::parse_controller_url("wss://" + address->host + ":" +
                                          std::to_string(address->port) + "/ws/worker");
  if (!again || !(*again == *address)) std::abort();
  return 0;
}
