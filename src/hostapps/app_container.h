// The node's own application container, defined by the manifest: (re)created with the Docker
// command line, checked for health, and otherwise replaced by the container that ran before.
// Everything here blocks: it runs as one job on the blocking pool.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest.h"
#include "hostapps/docker_cli.h"

namespace zorv::hostapps {

// The trimmed containerName, or the first failing check: "manifest.dataRoot is empty",
// "manifest.containerName is empty", "manifest.peerServe.maxSessions must be positive".
std::expected<std::string, std::string> validate_app_container_manifest(const Manifest& manifest);

// What `docker inspect <container>` tells. All but `exists` are empty unless the run succeeded
// and printed a container.
struct AppContainerInspect {
  bool exists = false;
  bool running = false;
  std::string status;                     // State.Status
  std::optional<std::string> health;      // State.Health.Status
  std::optional<std::string> image;       // Config.Image
  std::optional<std::string> ip_address;  // the first non-empty network address, else the top one
  std::string restart_policy;             // HostConfig.RestartPolicy.Name
  std::int64_t restart_count = 0;         // RestartCount: restarts under the restart policy

  bool operator==(const AppContainerInspect&) const = default;
};

AppContainerInspect parse_app_container_inspect(const DockerOutput& run);
// {"exists", "running", "status", "health", "image"}, or null for a container that is not there.
boost::json::value app_container_json(const AppContainerInspect& container);

// A secret read from its file, for the container's environment.
struct AppSecret {
  std::string name;
  std::string value;
};

// The `docker create` arguments. Secrets travel in `env_file` (never on the command line, where
// any local user could read them); an `env` entry that a secret also names is left out, so the
// secret's value wins as it would with both on the command line.
std::vector<std::string> app_container_create_args(
    const Manifest& manifest, const std::filesystem::path& runtime_dir,
    const std::vector<AppSecret>& secrets, const std::optional<std::filesystem::path>& env_file);

// The port the health probe asks: the first of ZORV_WORKER_HEALTH_PORT (mode "worker"; default
// 8001) or ZORV_PORT, PORT (otherwise; default 8080) in the manifest's env that reads as a port.
std::uint16_t app_container_probe_port(const Manifest& manifest);

struct HealthProbe {
  bool healthy = false;
  std::string note;
};
// One "GET /health HTTP/1.0" to host:port (2 s to connect, 3 s per read and write); healthy on
// status 200. The note says what was seen ("HTTP 503 on 10.0.0.2:8080/health", "connect ...").
HealthProbe probe_app_container_health(std::string_view host, std::uint16_t port);

struct ReplaceOptions {
  DockerRunner docker = DockerCli();
  // How long a new container has to come up, and the pause between health rounds.
  std::chrono::milliseconds health_window{60'000};
  std::chrono::milliseconds health_interval{1'000};
};

// (Re)creates the container; the success object is {"ok": true, "note", "container"}, the error
// an operator's text.
std::expected<boost::json::object, std::string> replace_app_container(
    const Manifest& manifest, const std::filesystem::path& runtime_dir,
    const ReplaceOptions& options = {});

// `docker pull <image>` ("docker pull failed: <stderr>" when it fails), then the replacement.
std::expected<boost::json::object, std::string> update_app_container(
    const Manifest& manifest, const std::filesystem::path& runtime_dir,
    const ReplaceOptions& options = {});

}  // namespace zorv::hostapps
