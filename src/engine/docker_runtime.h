// The engine runtime of Docker nodes: an engine launch becomes a container with fixed host
// settings (host IPC, the model cache bind, one published port, the GPUs as a device request,
// bounded json-file logs, the image's own health check off, the four engine-metrics labels),
// started, found on the network and polled on its health path until it answers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/client.h"
#include "engine/engine_launch.h"

namespace zorv {

// The host address engine ports are published on: ZORV_ENGINE_BIND_IP when set and not empty (as
// it is, unchecked), else "127.0.0.1". Read on every call.
std::string engine_bind_ip();
// BACKEND_DOCKER_NETWORK when set and not empty: the network engine containers join.
std::optional<std::string> backend_docker_network();

// The device request that hands a container the GPUs of these ids (the "gpu" capability).
boost::json::object gpu_device_request(const std::vector<std::string>& device_ids);

// The body of the container creation: exactly the members the engine's container needs, so that
// the daemon's and the image's defaults apply to everything else.
std::string docker_engine_create_body(const EngineLaunchSpec& spec, std::string_view bind_ip,
                                      const std::optional<std::string>& network);

struct DockerRuntimeTiming {
  std::chrono::nanoseconds health_interval = std::chrono::seconds(5);  // pause between probes
  std::chrono::nanoseconds probe_timeout = std::chrono::seconds(5);    // one health GET
};

class DockerEngineRuntime final : public EngineRuntime {
 public:
  explicit DockerEngineRuntime(docker::Client client, DockerRuntimeTiming timing = {})
      : client_(std::move(client)), timing_(timing) {}

  std::string_view name() const override { return "docker"; }
  // Creates the container (Categorized "create_container: ...", tag docker), claims its GPUs under
  // the container id, starts it (PortConflict when its port is taken, else Categorized
  // "start_container: ...", tag engine.launch; the container is removed either way) and waits for
  // its health path. An engine that exits, is OOM-killed or stays unhealthy past its launch
  // time-out is stopped and removed, and the launch fails with the reason and the tail of its log.
  // The GPU claim stays after a failure: the claim reconciliation releases it.
  boost::asio::awaitable<LaunchResult> launch(EngineLaunchSpec spec, ContextPtr ctx) override;

 private:
  docker::Client client_;
  DockerRuntimeTiming timing_;
};

}  // namespace zorv
