// "worker:images_event": the engine images present in the node's Docker Engine, one entry per
// repository tag, at most 256.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "docker/client.h"
#include "core/event_queue.h"

namespace zorv {

inline constexpr std::string_view kImagesEventMessage = "worker:images_event";
inline constexpr std::size_t kMaxImagesInEvent = 256;

struct ImageEntry {
  std::string ref;
  std::string image_id;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> manifest_digest;

  bool operator==(const ImageEntry&) const = default;
};

struct ImagesList {
  std::vector<ImageEntry> entries;
  bool truncated = false;  // entries were left out at the limit

  bool operator==(const ImagesList&) const = default;
};

// Entries in listing order, one per tag other than "<none>:<none>"; the manifest digest is that of
// the first repository digest naming the tag's repository.
ImagesList image_entries(std::span<const docker::ImageSummary> images);

// {"nodeId", "images": [{"ref", "imageId", "sizeBytes", "manifestDigest"?}], "truncated"?: true}
boost::json::object images_payload(std::string_view node_id, const ImagesList& images);

// Queues the payload as a message of `type` without waiting (dropped with a warning when full).
void write_images_payload(const EventSender& events, std::string type, boost::json::object payload);

// Lists the images through `client` and queues the event; a failed listing sends nothing.
boost::asio::awaitable<void> send_images_event(const EventSender& events, std::string node_id,
                                               const docker::Client& client);
// The same on a client of the local daemon; nothing is sent when it cannot be reached.
boost::asio::awaitable<void> send_images_event(const EventSender& events, std::string node_id);

}  // namespace zorv
