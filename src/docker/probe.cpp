#include "docker/probe.h"

namespace zorv::docker {

boost::asio::awaitable<DockerProbe> probe_docker(bool process_runtime,
                                                 std::filesystem::path socket) {
  // Filled in place and returned whole: GCC 12 -O3 reports a false array-bounds error for an
  // aggregate built inside co_return.
  DockerProbe probe;
  auto client = Client::connect(std::move(socket));
  if (!client) {
    probe.status = "docker socket unavailable: " + client.error().message;
  } else {
    auto ping = client->ping();
    auto pong = co_await std::move(ping);
    if (!pong) {
      probe.status = "docker ping failed: " + pong.error().message;
    } else {
      probe.client = std::move(*client);
      probe.status = std::string(kDockerReachable);
    }
  }
  if (process_runtime) probe.status = std::string(kProcessRuntimeCommands);
  co_return probe;
}

}  // namespace zorv::docker
