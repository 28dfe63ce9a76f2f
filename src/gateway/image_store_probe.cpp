/*
 * Decides whether images can be served out of containerd by asking two daemons in turn. Docker's
 * info must name a containerd snapshotter before any containerd socket is tried; then a full image
 * listing shows that the namespace can be read. The listed images are dropped, and the caller gets
 * one line of text either way, as the value or as the error.
 */
#include "gateway/image_store_probe.h"

#include <fmt/format.h>

#include "docker/client.h"
#include "gateway/containerd.h"
#include "gateway/proto/containerd_images.pb.h"

namespace zorv::gateway {

namespace asio = boost::asio;
namespace images = containerd::services::images::v1;

bool uses_containerd_snapshotter(const docker::SystemInfo& info) {
  if (!info.driver_status) return false;
  for (const auto& row : *info.driver_status) {
    // The prefix is looked for in every text of a row, so it counts whether it stands as a label
    // or as a value.
    for (const auto& text : row) {
      if (text.starts_with("io.containerd.snapshotter.")) return true;
    }
  }
  return false;
}

asio::awaitable<std::expected<std::string, std::string>> probe_containerd_image_store() {
  return probe_containerd_image_store(docker::local_socket_path(), find_containerd_socket());
}

asio::awaitable<std::expected<std::string, std::string>> probe_containerd_image_store(
    std::filesystem::path docker_socket, std::vector<std::filesystem::path> containerd_sockets) {
  const auto not_containerd = std::unexpected(std::string(kNotContainerdImageStore));
  {
    // The client lives only in this block, so it is gone before the containerd calls begin.
    auto docker = docker::Client::connect(std::move(docker_socket));
    if (!docker) co_return not_containerd;
    auto info = co_await docker->info();
    if (!info || !uses_containerd_snapshotter(*info)) co_return not_containerd;
  }

  auto connect = connect_containerd_channel(std::move(containerd_sockets));
  auto channel = co_await std::move(connect);
  if (!channel) co_return std::unexpected(std::move(channel.error()));

  images::ListImagesRequest request;  // no filters: every image
  auto call = call_containerd<images::ListImagesResponse>(std::move(*channel),
                                                          std::string(kImagesListMethod), request);
  auto listed = co_await std::move(call);
  if (!listed) {
    // A service that is not ready tells nothing about the namespace, so its text goes out without
    // the namespace prefix.
    if (listed.error().kind == ContainerdCallError::Kind::kNotReady) {
      co_return std::unexpected(listed.error().text());
    }
    co_return std::unexpected(
        fmt::format("containerd namespace {}: {}", kContainerdNamespace, listed.error().text()));
  }
  co_return fmt::format("containerd namespace {} is readable", kContainerdNamespace);
}

}  // namespace zorv::gateway
