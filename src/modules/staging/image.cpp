/*
 * Reads a peer's LAN registry source from JSON through its record description; the pull function
 * answers each call with an error that names the image, without contacting a source.
 */
#include "modules/staging/image.h"

namespace zorv::staging {

json::Result<LanRegistrySource> read_lan_registry_source(const boost::json::value& v,
                                                         const json::Context& ctx) {
  return json::read<LanRegistrySource>(v, ctx);
}

boost::asio::awaitable<std::expected<std::string, std::string>> pull_engine_image_from_sources(
    ContextPtr, std::string image, std::optional<LanRegistrySource>, std::optional<std::string>) {
  co_return std::unexpected("engine image staging is not available yet for " + image);
}

}  // namespace zorv::staging
