#include "docker/probe.h"

namespace zorv::docker {

boost::asio::awaitable<DockerProbe> probe_docker(bool process_runtime,
                                                 std::filesystem::path socket) {
  auto status = [&](std::string text) {
    return process_runtime ? std::string(kProcessRuntimeCommands) : std::move(text);
  };
  auto client = Client::connect(std::move(socket));
  if (!client)
    co_return DockerProbe{std::nullopt,
                          status("docker socket unavailable: " + client.error().message)};
  auto pong = co_await client->ping();
  if (!pong) {
    co_return DockerProbe{std::nullopt, status("docker ping failed: " + pong.error().message)};
  }
  co_return DockerProbe{std::move(*client), status(std::string(kDockerReachable))};
}

}  // namespace zorv::docker
