// The LAN image registry the data gateway serves under /v2/: a read-only subset of the Docker
// registry HTTP API (version 2) over the containerd image store, under registry grants.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"
#include "gateway/context.h"

namespace zorv::gateway {

inline constexpr std::size_t kRegistryManifestLimit = 4 * 1024 * 1024;
inline constexpr std::string_view kDefaultManifestMediaType =
    "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view kRegistryUser = "registry";
inline constexpr std::string_view kRegistryGrantKind = "registry";

// Whether the controller has switched the registry on; false when the process starts. Only
// cmd:registry_config writes it.
bool lan_registry_enabled();
void set_lan_registry_enabled(bool enabled);

// The refusal a /v2/ request gets before its credentials are looked at: 404 while the registry is
// off, 405 for a method other than GET or HEAD. The data gateway also asks on the request's head,
// so that a request with a body is answered before any of it is read.
std::optional<http::Response> lan_registry_early_refusal(std::string_view method);

// Whether a /v2/ request carries a registry grant for the peer worker its connection's certificate
// names (the password of its basic authorization, verified with the data token).
bool lan_registry_authenticated(const http::Request& request,
                                const std::optional<std::string>& peer_worker_id,
                                const GatewayContext& context);

// Answers a /v2/ request; it authenticates the caller itself and never fails: every refusal is a
// GatewayError response.
boost::asio::awaitable<http::Response> serve_lan_registry_request(
    http::Request request, std::optional<std::string> peer_worker_id,
    std::shared_ptr<GatewayContext> context);

// "zorv/<hex of the repository's UTF-8 bytes>" (1 to 510 hex digits, either case) to the
// repository; none for anything else.
std::optional<std::string> decode_lan_repository_name(std::string_view name);

// Standard base64 with "=" padding required and unused bits zero; none otherwise.
std::optional<std::string> decode_strict_base64(std::string_view text);

// The password of a "Basic " credential (scheme exactly so) whose user is "registry"; none for
// anything else, an empty password included.
std::optional<std::string> registry_basic_password(std::string_view authorization);

// What a registry path (without its query) names after "/v2/".
struct RegistryPath {
  enum class Kind { kManifest, kBlob };
  Kind kind = Kind::kManifest;
  std::string name;
  std::string reference;  // a tag or digest (manifests), a digest (blobs)
  friend bool operator==(const RegistryPath&, const RegistryPath&) = default;
};
std::optional<RegistryPath> parse_registry_path(std::string_view path);

// "sha256:" and 64 hex digits in either case.
bool is_sha256_digest(std::string_view text);

// The manifest's own `mediaType` when it is a JSON object carrying it as a string, else the OCI
// image manifest type.
std::string manifest_media_type(std::string_view manifest);

}  // namespace zorv::gateway
