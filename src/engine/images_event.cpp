/*
 * Turns a Docker image listing into one JSON event and queues it. The listing is flattened to one
 * entry per tag up to a limit, the entries become the payload, and the payload is wrapped in a
 * timestamped message. Only the coroutines talk to the daemon; the two conversion steps work on
 * their arguments alone.
 */
#include "engine/images_event.h"

#include "common/json/read.h"

namespace zorv {

namespace bj = boost::json;

ImagesList image_entries(std::span<const docker::ImageSummary> images) {
  ImagesList out;
  for (const auto& image : images) {
    for (const auto& tag : image.repo_tags) {
      if (tag == "<none>:<none>") continue;
      // Tested before an entry is added, so exactly 256 tags leave `truncated` false and the 257th
      // sets it.
      if (out.entries.size() == kMaxImagesInEvent) {
        out.truncated = true;
        return out;
      }
      // The last colon starts the tag: "reg:5000/app:v1" gives the prefix "reg:5000/app@". The "@"
      // keeps "app" from matching a digest of "app2".
      const auto colon = tag.rfind(':');
      const std::string prefix = (colon == std::string::npos ? tag : tag.substr(0, colon)) + "@";
      std::optional<std::string> digest;
      for (const auto& repo_digest : image.repo_digests) {
        if (repo_digest.starts_with(prefix)) {
          digest = repo_digest.substr(repo_digest.find('@') + 1);
          break;
        }
      }
      // A negative size is sent as 0, because the cast would turn it into a huge unsigned number.
      out.entries.push_back({tag, image.id,
                             image.size < 0 ? 0 : static_cast<std::uint64_t>(image.size),
                             std::move(digest)});
    }
  }
  return out;
}

bj::object images_payload(std::string_view node_id, const ImagesList& images) {
  static constexpr auto kEntryRecord = json::record<ImageEntry>(
      "ImageEntry", json::Unknown::kIgnore, json::field("ref", &ImageEntry::ref),
      json::field("imageId", &ImageEntry::image_id),
      json::field("sizeBytes", &ImageEntry::size_bytes),
      json::field("manifestDigest", &ImageEntry::manifest_digest, json::kSkipIfNone));
  bj::array entries;
  entries.reserve(images.entries.size());
  for (const auto& e : images.entries) entries.push_back(json::write_record(kEntryRecord, e));
  bj::object payload;
  payload["nodeId"] = node_id;
  payload["images"] = std::move(entries);
  if (images.truncated) payload["truncated"] = true;
  return payload;
}

void write_images_payload(const EventSender& events, std::string type, bj::object payload) {
  try_queue_worker_event(events, WsMessage{std::move(type), std::nullopt,
                                           bj::value(std::move(payload)), now_unix_ms()});
}

boost::asio::awaitable<void> send_images_event(const EventSender& events, std::string node_id,
                                               const docker::Client& client) {
  auto images = co_await client.list_images();
  if (!images) co_return;
  write_images_payload(events, std::string(kImagesEventMessage),
                       images_payload(node_id, image_entries(*images)));
}

boost::asio::awaitable<void> send_images_event(const EventSender& events, std::string node_id) {
  auto client = docker::Client::connect_local();
  if (!client) co_return;
  // The client lives in this coroutine's frame, so the reference stays valid until the listing has
  // finished.
  co_await send_images_event(events, std::move(node_id), *client);
}

}  // namespace zorv
