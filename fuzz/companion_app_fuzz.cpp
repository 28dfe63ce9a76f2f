// What a companion application's commands read: the five payloads (as JSON text), the proxy URL,
// the kernel release and /proc/meminfo, each given the same bytes. They may refuse anything; they
// must not crash, and what they accept must keep its invariants.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostapps/companion.h"
#include "hostapps/companion_launch.h"
#include "hostapps/companion_preflight.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv::hostapps;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = split_proxy_url(text); url && url->host.empty()) std::abort();
  (void)parse_kernel_version(text);
  (void)parse_mem_available(text);
  (void)check_app_container_name(text);
  (void)check_app_data_subdir(text);
  boost::system::error_code ec;
  const boost::json::value payload = boost::json::parse(text, ec);
  if (ec) return 0;
  (void)read_app_payload<PullPayload>(payload);
  (void)read_app_payload<NetworkPayload>(payload);
  (void)read_app_payload<PurgePayload>(payload);
  (void)read_app_payload<PreflightPayload>(payload);
  if (auto launch = read_app_payload<LaunchPayload>(payload)) {
    auto body = boost::json::parse(app_container_body(*launch, "/srv/apps/x"), ec);
    if (ec || !body.is_object()) std::abort();
  }
  return 0;
}
