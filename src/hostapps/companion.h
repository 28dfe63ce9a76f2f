// Companion applications: small containers the controller describes in full and the worker runs
// on the local Docker Engine, each named "zorv-app-<slug>", each with a private data folder under
// "<dataRoot>/apps". These two rules and the host path policy confine what the controller can make
// the worker create, bind or delete.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/read.h"
#include "core/module.h"
#include "docker/client.h"

namespace zorv::hostapps {

inline constexpr std::string_view kAppNamePrefix = "zorv-app-";

struct PullPayload {
  std::string image;
};
constexpr auto json_record(json::Tag<PullPayload>) {
  return json::record<PullPayload>("PullPayload", json::Unknown::kIgnore,
                                   json::field("image", &PullPayload::image, json::kRequired));
}

struct NetworkPayload {
  std::string network;
};
constexpr auto json_record(json::Tag<NetworkPayload>) {
  return json::record<NetworkPayload>(
      "NetworkPayload", json::Unknown::kIgnore,
      json::field("network", &NetworkPayload::network, json::kRequired));
}

struct PurgePayload {
  std::string data_subdir;
};
constexpr auto json_record(json::Tag<PurgePayload>) {
  return json::record<PurgePayload>(
      "PurgePayload", json::Unknown::kIgnore,
      json::field("dataSubdir", &PurgePayload::data_subdir, json::kRequired));
}

struct LaunchPayload {
  std::string name;
  std::string image;
  std::optional<std::uint16_t> host_port;
  std::optional<std::uint16_t> container_port;
  std::optional<std::string> network;
  std::optional<std::string> network_alias;
  std::string data_subdir;
  std::string container_data_path;
  std::map<std::string, std::string> env;  // ordered bytewise, as the container's Env is
  std::vector<std::string> extra_hosts;
  std::string restart_policy;
  std::optional<std::vector<std::string>> command;
};
constexpr auto json_record(json::Tag<LaunchPayload>) {
  using P = LaunchPayload;
  return json::record<P>(
      "LaunchPayload", json::Unknown::kIgnore, json::field("name", &P::name, json::kRequired),
      json::field("image", &P::image, json::kRequired), json::field("hostPort", &P::host_port),
      json::field("containerPort", &P::container_port), json::field("network", &P::network),
      json::field("networkAlias", &P::network_alias),
      json::field("dataSubdir", &P::data_subdir, json::kRequired),
      json::field("containerDataPath", &P::container_data_path, json::kRequired),
      json::field("env", &P::env, json::kRequired),
      json::field("extraHosts", &P::extra_hosts, json::kRequired),
      json::field("restartPolicy", &P::restart_policy, json::kRequired),
      json::field("command", &P::command));
}

// A payload read as its record; a misfit is BadPayload with the reader's text.
template <class T>
std::expected<T, ModuleError> read_app_payload(const boost::json::value& payload) {
  auto read = json::read<T>(payload);
  if (!read) return std::unexpected(ModuleError::bad_payload(std::move(read.error().message)));
  return std::move(*read);
}

// "zorv-app-<slug>" after any leading "/", the slug in Docker's name grammar
// ([a-zA-Z0-9][a-zA-Z0-9_.-]*) without ".."; guards container and network names alike.
std::expected<void, ModuleError> check_app_container_name(std::string_view name);
// A canonical relative path below "apps/".
std::expected<void, ModuleError> check_app_data_subdir(std::string_view subdir);
// Whether `path` is `root` canonicalised, or below it, component by component; a root that
// cannot be canonicalised holds nothing. Blocks (file-system calls).
bool is_within_app_root(const std::filesystem::path& path, const std::filesystem::path& root);
// The Engine knows the network; any failure counts as absent.
boost::asio::awaitable<bool> app_network_exists(const docker::Client& client, std::string name);

// The data root of the node manifest at `manifest_path` (its dataRoot trimmed, possibly empty),
// or the manifest reader's failure. Blocks.
std::expected<std::filesystem::path, ModuleError> read_data_root(
    const std::filesystem::path& manifest_path);

// cmd:app_pull: pulls the image without credentials, then marks its use and tells the controller.
boost::asio::awaitable<HandlerResult> pull_app_image(PullPayload payload, ContextPtr ctx);
// cmd:app_network_remove: {"removed": bool}; an Engine failure is an answer, not an error.
boost::asio::awaitable<HandlerResult> remove_app_network(NetworkPayload payload);
// cmd:app_purge_data: deletes the application's data folder without following any link in it.
// Blocks.
HandlerResult purge_app_data(const std::filesystem::path& manifest_path, std::string_view subdir);

}  // namespace zorv::hostapps
