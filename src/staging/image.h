// Engine-image staging: makes sure the node's Docker daemon holds an engine image, taking it from
// the daemon itself, an alias left by an earlier LAN pull, a peer's LAN registry under a transfer
// grant, or the image's own upstream registry, and says which reference to start containers from.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/read.h"
#include "core/module.h"
#include "docker/types.h"
#include "cache/activity.h"

namespace zorv::staging {

inline constexpr std::string_view kImageLogTarget = "gpu_zorvane_worker::modules::staging::image";

// Where a peer serves the image from its LAN registry.
struct LanRegistrySource {
  std::string host;  // an IPv6 address comes without brackets
  std::uint16_t port = 0;
  std::string grant;  // transfer grant of kind "registry"
  std::string serving_node_id;
  bool operator==(const LanRegistrySource&) const = default;
};

constexpr auto json_record(json::Tag<LanRegistrySource>) {
  return json::record<LanRegistrySource>(
      "LanRegistrySource", json::Unknown::kIgnore,
      json::field("host", &LanRegistrySource::host, json::kRequired),
      json::field("port", &LanRegistrySource::port, json::kRequired),
      json::field("grant", &LanRegistrySource::grant, json::kRequired),
      json::field("servingNodeId", &LanRegistrySource::serving_node_id, json::kRequired));
}

// Object form (unknown keys skipped, a key twice refused) or array form of the four values.
json::Result<LanRegistrySource> read_lan_registry_source(const boost::json::value& v,
                                                         const json::Context& ctx = {});

// ---- names ----

// <base>/image-aliases/<SHA-256 of the reference, 64 lowercase hex digits>.json
std::filesystem::path image_alias_path(const std::filesystem::path& base, std::string_view image);

// (image, tag) for a Docker pull: (repository, tag), or (repository "@" digest, "") for a digest.
std::pair<std::string, std::string> image_pull_reference(std::string_view image);

// "host:port", an IPv6 host in brackets.
std::string lan_registry_address(std::string_view host, std::uint16_t port);

// "zorv/" and the qualified repository in lowercase hex; none when longer than 255 characters.
std::optional<std::string> lan_repository(std::string_view qualified_repository);
inline constexpr std::size_t kMaxLanRepositoryLength = 255;

// The LAN reference of `image` in the registry at `address`: address "/" LAN repository, then
// ":" tag or "@" digest. Fails with the operator's text when the repository is too long.
std::expected<std::string, std::string> lan_image_reference(std::string_view address,
                                                            std::string_view image);

// (repository, tag) under which a LAN-pulled image is tagged locally: the qualified repository
// and the tag, or for a digest reference the tag written before "@", else "zorv-digest".
std::pair<std::string, std::string> canonical_image_tag(std::string_view image);
inline constexpr std::string_view kDigestFallbackTag = "zorv-digest";

// ---- files ----

struct ImageAlias {
  std::string canonical;
  std::string image_id;
  bool operator==(const ImageAlias&) const = default;
};

constexpr auto json_record(json::Tag<ImageAlias>) {
  return json::record<ImageAlias>("ImageAlias", json::Unknown::kIgnore,
                                  json::field("canonical", &ImageAlias::canonical, json::kRequired),
                                  json::field("image_id", &ImageAlias::image_id, json::kRequired));
}

// The image id the alias at `path` records for `image`; none for a missing, unreadable or
// unparsable file or one recorded for another reference. Blocks.
std::optional<std::string> read_image_alias(const std::filesystem::path& path,
                                            std::string_view image);
// Publishes the alias by a rename; concurrent writers of one path each publish a whole record.
// Blocks.
std::expected<void, std::string> write_image_alias(const std::filesystem::path& path,
                                                   const ImageAlias& alias);

// ZORV_DOCKER_CERTS_DIR, else /etc/docker/certs.d.
std::filesystem::path docker_certs_root();

// Writes `content` at `path` by a rename of a temporary sibling; with `private_key` the file is
// 0600 from its creation on. Blocks.
std::expected<void, std::string> write_registry_cert_file(const std::filesystem::path& path,
                                                          std::string_view content,
                                                          bool private_key);

// ---- progress ----

// status, layer id and progress text joined with " · "; "pulling image layers" when none.
std::string image_pull_progress_text(const docker::PullRecord& record);
// Sends `text` when a second has passed since the record's last emission.
void report_pull_progress(const ActivityRecord& record, std::string text);

// The X-Registry-Auth value for a LAN pull: user "registry", the grant as password.
std::string docker_registry_credentials(std::string_view grant);

// The reference to start the container from (the image reference itself or an immutable image
// id), or the failure text naming every source tried.
boost::asio::awaitable<std::expected<std::string, std::string>> pull_engine_image_from_sources(
    ContextPtr ctx, std::string image, std::optional<LanRegistrySource> lan,
    std::optional<std::string> operation_id);

}  // namespace zorv::staging
