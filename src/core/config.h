// Node settings read once from the environment at agent start, and the node id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"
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
  // ZORV_CONTROLLER_URLS named at least one entry, usable or not.
  bool controller_urls_given = false;
};

// Reads every setting and the node id; malformed values fall back to their defaults.
WorkerConfig read_worker_config();

// ---- Reading the environment ----
// Every environment variable the worker reads is read and parsed through these functions (the
// README lists them all; tests/layout/check_env_documented.py fails on one it does not, and on a
// read elsewhere). A value that is set but does not parse is warned about once (env::warn_setting):
// the variable, the value and what is used instead. `instead` names that fallback for the warning.

// The value as set, whatever its bytes, and no warning: only for what another program sets for the
// worker (systemd's NOTIFY_SOCKET and INVOCATION_ID, PATH), whose reader refuses a bad value with
// an error of its own or needs no text, and for a reader that words its own warning (the listener
// connection limits).
std::optional<std::string> env_exact(const char* name);
// The value when present, valid UTF-8 and not empty; a value that is not valid UTF-8 is warned
// about.
std::optional<std::string> env_nonempty(const char* name, std::string_view instead = "nothing");
// The same with an empty value kept (a variable whose empty value means something).
std::optional<std::string> env_text(const char* name, std::string_view instead = "nothing");
// The value as it stands when it is not blank once trimmed.
std::optional<std::string> env_not_blank(const char* name, std::string_view instead = "nothing");
// The variable read by `parse` (a decimal 16-bit port unless said otherwise), else `fallback`. A
// value that is set but does not parse, empty included, is warned about: a port typed wrong must
// not go unnoticed behind the default.
std::uint16_t env_port_or_default(
    const char* name, std::uint16_t fallback,
    std::optional<std::uint16_t> (*parse)(std::string_view) = text::parse_port);
// A decimal number from `min` to `max` (one leading "+" allowed); none when unset, and none with a
// warning when set to anything else.
std::optional<std::uint64_t> env_number(const char* name, std::uint64_t min, std::uint64_t max,
                                        std::string_view instead);
std::uint64_t env_number_or_default(const char* name, std::uint64_t fallback, std::uint64_t min,
                                    std::uint64_t max);
// One of a few words: the choice the value names, `fallback` (warned about) for any other value,
// none when the variable is unset or empty.
struct ChoiceMatch {
  bool ignore_case = false;  // ASCII letters compared without regard to case
  bool trim = false;         // white space around the value ignored
};
std::optional<std::string_view> env_choice(const char* name,
                                           std::initializer_list<std::string_view> choices,
                                           std::string_view fallback, ChoiceMatch match = {});

// ZORV_LOG and ZORV_LOG_FORMAT: installs the process-wide logger once, then warn_log_settings().
void init_logging_from_env();
// Warns about a ZORV_LOG filter that does not parse or has an unknown bare word (the filter is
// then "info") and a ZORV_LOG_FORMAT other than "text" or "json".
void warn_log_settings();
// The logger's settings from those two variables. A bare word that is neither a level nor a
// target of this worker makes the filter "info", as a directive that does not parse does.
log::Filter log_filter_from_env();
log::Format log_format_from_env();

// Splits at "," and trims each piece; empty pieces are dropped.
std::vector<std::string> parse_controller_urls(std::string_view text);
// Whether a ZORV_CONTROLLER_URLS entry can name a controller: "wss://", "https://", "ws://" or
// "http://", a host, and a port from 1 to 65535 when one is given; without a scheme, "host:port".
// Others are warned about and skipped.
bool is_usable_controller_url(std::string_view url);
// A JSON object whose values are all strings; anything else gives an empty map.
std::map<std::string, std::string> parse_node_labels(std::string_view text);

// "$HOME/.gpu-zorvane-node-id", or "/tmp/.gpu-zorvane-node-id" without a usable HOME (warned
// about: a reboot may empty /tmp).
std::filesystem::path node_id_path();
// NODE_ID, else the id kept in the node-id file, else a fresh UUID (written there for the next
// start). Never fails.
std::string load_node_id();

}  // namespace zorv
