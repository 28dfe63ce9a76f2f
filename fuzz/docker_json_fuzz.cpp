// Docker daemon answers at the JSON layer: every decoder of the client on the same bytes. They may
// refuse anything; they must not crash, and what they accept must keep its invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "docker/network.h"
#include "docker/types.h"
#include "engine/engine_runtime.h"
#include "engine/images_event.h"
#include "gateway/image_store_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto containers = zorv::docker::decode_container_list(body)) {
    for (const auto& [id, name] : zorv::managed_containers_of(*containers)) {
      if (id.empty() || name.empty() || name.front() == '/') std::abort();
    }
  }
  (void)zorv::docker::decode_container_inspect(body);
  if (auto images = zorv::docker::decode_image_list(body)) {
    auto list = zorv::image_entries(*images);
    if (list.entries.size() > zorv::kMaxImagesInEvent) std::abort();
    (void)zorv::images_payload("fuzz", list);
  }
  if (auto info = zorv::docker::decode_system_info(body)) {
    (void)zorv::gateway::uses_containerd_snapshotter(*info);
  }
  (void)zorv::docker::decode_network_inspect(body);
  (void)zorv::docker::decode_error_message(body);
  (void)zorv::docker::decode_event(body);
  if (auto id = zorv::docker::decode_create_response(body)) {
    if (id->empty() && body.find("\"Id\"") == std::string_view::npos) std::abort();
  }
  return 0;
}
