#include "core/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstdlib>

#include "common/crypto/crypto.h"
#include "common/env/env.h"
#include "common/env/host_root.h"
#include "common/fs/fs.h"
#include "common/log/log.h"
#include "common/text/text.h"

namespace zorv {
namespace {

// The node-id file may sit in a world-writable directory (/tmp): a symbolic link, a hard link,
// a FIFO or a file someone else owns there is neither trusted nor written through.
fs::PrivateFileChecks node_id_file_checks(int flags) {
  fs::PrivateFileChecks checks;
  checks.flags = flags | O_NONBLOCK;  // a FIFO must not block the open
  checks.create_mode = 0644;
  checks.regular = true;
  checks.single_link = true;
  checks.owner_root_or_euid = true;
  return checks;
}

std::optional<std::string> read_node_id_file(const std::filesystem::path& path) {
  auto fd = fs::open_private(path, node_id_file_checks(O_RDONLY));
  if (!fd) return std::nullopt;
  std::string content;
  char buf[4096];
  while (true) {
    ssize_t n = fs::read_some(fd->get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(content)) return std::nullopt;
  auto id = text::trim(content);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// A failure only means a fresh id at the next start, so it is not reported.
void write_node_id_file(const std::filesystem::path& path, std::string_view id) {
  // Truncated only after the checks passed, never through O_TRUNC on an unchecked inode.
  auto fd = fs::open_private(path, node_id_file_checks(O_WRONLY | O_CREAT));
  if (!fd) return;
  if (::ftruncate(fd->get(), 0) != 0) return;
  (void)fs::write_all(fd->get(), id);
}

}  // namespace

std::optional<std::string> env_nonempty(const char* name) { return env::nonempty(name); }

std::uint16_t env_port_or_default(const char* name, std::uint16_t fallback,
                                  std::optional<std::uint16_t> (*parse)(std::string_view)) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  if (auto port = parse(value)) return *port;
  log::warn("gpu_zorvane_worker::config",
            fmt::format("{} is not a port number, using {}", name, fallback),
            {{"value", std::string(value)}});
  return fallback;
}

std::vector<std::string> parse_controller_urls(std::string_view text) {
  std::vector<std::string> urls;
  while (true) {
    auto comma = text.find(',');
    auto piece = text::trim(text.substr(0, comma));
    if (!piece.empty()) urls.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return urls;
}

std::map<std::string, std::string> parse_node_labels(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return {};
  std::map<std::string, std::string> labels;
  for (const auto& [key, v] : value.get_object()) {
    if (!v.is_string()) return {};
    labels[std::string(key)] = std::string(v.get_string());
  }
  return labels;
}

WorkerConfig read_worker_config() {
  WorkerConfig config;
  if (auto urls = env_nonempty("ZORV_CONTROLLER_URLS")) {
    config.controller_urls = parse_controller_urls(*urls);
  }
  if (auto labels = env_nonempty("NODE_LABELS")) config.node_labels = parse_node_labels(*labels);
  if (auto discovery = env_nonempty("DISCOVERY_ENABLED")) {
    config.discovery_enabled = *discovery != "false";
  } else {
    config.discovery_enabled = config.controller_urls.empty();
  }
  config.cluster = env_nonempty("ZORV_CLUSTER").value_or("default");
  config.discovery_port = env_port_or_default("ZORV_DISCOVERY_PORT", kDefaultDiscoveryPort);
  config.display_name = env_nonempty("NODE_DISPLAY_NAME").value_or("");
  config.health_port = env_port_or_default("ZORV_WORKER_HEALTH_PORT", kDefaultHealthPort);
  config.health_bind = env_nonempty("ZORV_HEALTH_BIND").value_or("127.0.0.1");
  if (auto file = env_nonempty("ZORV_SELF_ENROLL_FILE")) config.self_enroll_file = *file;
  config.node_id = load_node_id();
  return config;
}

std::filesystem::path node_id_path() {
  // An empty HOME still counts: it names "/.gpu-zorvane-node-id".
  if (auto home = env::get_text("HOME")) return *home + "/.gpu-zorvane-node-id";
  return env::fixed_path("/tmp/.gpu-zorvane-node-id");
}

std::string load_node_id() {
  if (auto id = env_nonempty("NODE_ID")) return *id;
  auto path = node_id_path();
  if (auto id = read_node_id_file(path)) return *id;
  std::string id = crypto::uuid_v4();
  write_node_id_file(path, id);
  return id;
}

}  // namespace zorv
