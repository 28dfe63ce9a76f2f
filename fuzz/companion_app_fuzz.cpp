// What the companion application commands read: the payloads (as JSON text) and the container
// and data-folder names, each given the same bytes. They may refuse anything; they must not crash.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostapps/companion.h"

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
  return 0;
}
