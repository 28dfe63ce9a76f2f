// What the companion application commands read: the payloads (as JSON text), the container and
// data-folder names and the launch description built from an accepted payload, each given the
// same bytes. They may refuse anything; they must not crash, and a description must be an object.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostapps/companion.h"
#include "hostapps/companion_launch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorv::hostapps;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)check_app_container_name(text);
  (void)check_app_data_subdir(text);
  boost::system::error_code ec;
  const boost::json::value payload = boost::json::parse(text, ec);
  if (ec) return 0;
  (void)read_app_payload<PullPayload>(payload);
  (void)read_app_payload<NetworkPayload>(payload);
  (void)read_app_payload<PurgePayload>(payload);
  if (auto launch = read_app_payload<LaunchPayload>(payload)) {
    auto body = boost::json::parse(app_container_body(*launch, "/srv/apps/x"), ec);
    if (ec || !body.is_object()) std::abort();
  }
  return 0;
}
