// A cmd:lan_discovery_config payload through the relay's reader and checks: an accepted
// configuration always has a cluster of 1..64 bytes, non-zero ports and a known mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/json.h"
#include "core/discovery_datagrams.h"
#include "modules/discovery_relay/discovery_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace relay = zorv::modules::discovery_relay;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = zorv::json::parse(text);
  if (!doc) return 0;
  auto config = relay::read_lan_discovery_config(*doc);
  if (!config) {
    if (config.error().message.empty()) std::abort();
    return 0;
  }
  if (relay::check_lan_discovery_config(*config)) return 0;
  if (config->cluster.empty() || config->cluster.size() > 64 || config->discovery_port == 0 ||
      config->mtls_port == 0 || !zorv::parse_enrollment_mode(config->enrollment_mode)) {
    std::abort();
  }
  return 0;
}
