// What a peer's Docker Engine sends the LAN image registry and what containerd streams back:
// request paths, Basic credentials, LAN repository names, manifest bodies, Content/Read messages
// (cut into pieces at the bytes the input gives) and image references. The first byte picks the
// parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/text.h"
#include "docker/image_reference.h"
#include "gateway/containerd.h"
#include "gateway/registry_v2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace gw = zorv::gateway;
  switch (data[0] % 6) {
    case 0: {
      const auto path = gw::parse_registry_path(rest);
      if (path && (path->name.empty() || path->reference.empty())) std::abort();
      if (path) (void)gw::is_sha256_digest(path->reference);
      break;
    }
    case 1: {
      const auto password = gw::registry_basic_password(rest);
      if (password && (password->empty() || !zorv::text::is_valid_utf8(*password))) std::abort();
      const auto decoded = gw::decode_strict_base64(rest);
      if (decoded && decoded->size() != rest.size() / 4 * 3 - (rest.ends_with("==")  ? 2
                                                               : rest.ends_with("=") ? 1
                                                                                     : 0)) {
        std::abort();
      }
      break;
    }
    case 2: {
      const auto repository = gw::decode_lan_repository_name(rest);
      if (repository && (repository->empty() || repository->size() > 255 ||
                         !zorv::text::is_valid_utf8(*repository))) {
        std::abort();
      }
      break;
    }
    case 3:
      (void)gw::manifest_media_type(rest);
      break;
    case 4: {
      // Byte 1 gives the piece length; the rest is the message.
      if (rest.empty()) break;
      const std::size_t step = static_cast<unsigned char>(rest[0]) + 1;
      const std::string_view wire = rest.substr(1);
      std::vector<std::string_view> pieces;
      for (std::size_t i = 0; i < wire.size(); i += step) pieces.push_back(wire.substr(i, step));
      const auto message = gw::decode_read_content_response(pieces);
      if (message && message->size() > wire.size()) std::abort();
      break;
    }
    default: {
      const auto parsed = zorv::docker::parse_image_reference(rest);
      if (parsed.repository.size() > rest.size() + 18) std::abort();  // "docker.io/library/"
      break;
    }
  }
  return 0;
}
