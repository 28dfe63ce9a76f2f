// Node settings read once from the environment at agent start, and the node id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/text/text.h"

namespace zorv {

inline constexpr std::uint16_t kDefaultDiscoveryPort = 48700;
inline constexpr std::uint16_t kDefaultHealthPort = 8001;

struct WorkerConfig {
  std::vector<std::string> controller_urls;               // ZORV_CONTROLLER_URLS
  std::map<std::string, std::string> node_labels;         // NODE_LABELS
  bool discovery_enabled = true;                          // DISCOVERY_ENABLED
  std::string cluster = "default";                        // ZORV_CLUSTER
  std::uint16_t discovery_port = kDefaultDiscoveryPort;   // ZORV_DISCOVERY_PORT
  std::string display_name;                               // NODE_DISPLAY_NAME
  std::uint16_t health_port = kDefaultHealthPort;         // ZORV_WORKER_HEALTH_PORT
  std::string health_bind = "127.0.0.1";                  // ZORV_HEALTH_BIND
  std::optional<std::filesystem::path> self_enroll_file;  // ZORV_SELF_ENROLL_FILE
  std::string node_id;                                    // NODE_ID or the node-id file
};

// Reads every setting and the node id; malformed values fall back to their defaults.
WorkerConfig read_worker_config();

// The variable's value when present, valid UTF-8 and not empty.
std::optional<std::string> env_nonempty(const char* name);
// The variable read by `parse` (a decimal 16-bit port unless said otherwise), else `fallback`. A
// value that is set but does not parse, empty included, is logged as a warning naming the
// variable: a port typed wrong must not go unnoticed behind the default.
std::uint16_t env_port_or_default(
    const char* name, std::uint16_t fallback,
    std::optional<std::uint16_t> (*parse)(std::string_view) = text::parse_port);

// Splits at "," and trims each piece; empty pieces are dropped.
std::vector<std::string> parse_controller_urls(std::string_view text);
// A JSON object whose values are all strings; anything else gives an empty map.
std::map<std::string, std::string> parse_node_labels(std::string_view text);

// "$HOME/.gpu-zorvane-node-id", or "/tmp/.gpu-zorvane-node-id" without a usable HOME.
std::filesystem::path node_id_path();
// NODE_ID, else the id kept in the node-id file, else a fresh UUID (written there for the next
// start). Never fails.
std::string load_node_id();

}  // namespace zorv
