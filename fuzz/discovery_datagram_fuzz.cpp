// A LAN datagram as a worker reads it (an announce) and as a relay reads it (a query): an accepted
// announce always names a host, a port and a pin; a query rebuilt from an accepted one reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/discovery_datagrams.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view datagram(reinterpret_cast<const char*>(data), size);
  if (auto found = zorv::parse_discovery_announce(datagram, "default")) {
    if (found->host.empty() || found->spki_pin.empty() || found->mtls_port == 0) std::abort();
  }
  if (auto query = zorv::parse_discovery_query(datagram)) {
    std::optional<std::string_view> directed;
    if (query->directed_to) directed = *query->directed_to;
    auto rebuilt = zorv::build_discovery_query(query->cluster, directed);
    if (!rebuilt) return 0;
    auto again = zorv::parse_discovery_query(*rebuilt);
    if (!again || again->cluster != query->cluster || again->directed_to != query->directed_to ||
        again->v != zorv::kDiscoveryVersion) {
      std::abort();
    }
  }
  return 0;
}
