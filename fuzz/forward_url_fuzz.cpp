// The forwarder's reading of URLs and redirect locations, and the allow list it checks them
// against. Input: the allow list on the first line, the URL on the second, a redirect location on
// the rest (the second line is also read as a health probe's path). A URL's own serialisation must
// read back as itself (the request goes to that text), and no reading of any text may reach a
// link-local address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/http/web_url.h"
#include "engine/forward_policy.h"
#include "modules/docker/http_forward.h"

namespace {

void check_round_trip(const zorv::http::WebUrl& url) {
  if (!url.special()) return;
  auto again = zorv::http::parse_web_url(url.href());
  if (!again || again->href() != url.href() || again->host != url.host) std::abort();
}

void check_never_link_local(const zorv::http::WebUrl& url,
                            const std::vector<zorv::ForwardAllowedHost>& allowed) {
  if (!zorv::check_forward_target(url, allowed)) return;
  if (url.host.starts_with("169.254.") || url.host.starts_with("fe8") ||
      url.host.starts_with("fe9") || url.host.starts_with("fea") || url.host.starts_with("feb") ||
      url.host.starts_with("::ffff:169.254.")) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = text.find('\n');
  const std::string_view list = text.substr(0, first);
  text = first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
  const auto second = text.find('\n');
  const std::string_view target = text.substr(0, second);
  const std::string_view location =
      second == std::string_view::npos ? std::string_view() : text.substr(second + 1);

  const auto allowed = zorv::parse_forward_allowed_hosts(list);
  for (const auto& entry : allowed) {
    for (char c : entry.host) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  // A health probe's path is a request target on the loopback address, never part of an address.
  if (auto probe = zorv::docker_module::health_request_target(target)) {
    if (!probe->starts_with('/')) std::abort();
    for (char c : *probe) {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
        std::abort();
    }
  }
  auto url = zorv::http::parse_web_url(target);
  if (!url) return 0;
  check_round_trip(*url);
  check_never_link_local(*url, allowed);
  if (!url->special()) return 0;
  auto next = zorv::http::parse_web_url(location, &*url);
  if (!next) return 0;
  check_round_trip(*next);
  check_never_link_local(*next, allowed);
  return 0;
}
