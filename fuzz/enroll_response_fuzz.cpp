// A controller's enrollment reply body through the three enrollment readers and the pin check: a
// reply accepted against a pin must name exactly that pin, and a refusal always has a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "link/enroll.h"

namespace {

constexpr std::string_view kFuzzPin = "pinpinpinpinpinpinpinpinpinpinpinpinpinpinp";

void check_pin(std::string_view body) {
  auto checked = zorv::check_discovery_ca_pin(body, kFuzzPin);
  if (checked) {
    if (checked->spki_pin != kFuzzPin) std::abort();
  } else if (checked.error().to_string().empty()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_pin(text);
  if (auto pending = zorv::read_pending_enroll_response(text); !pending) {
    if (pending.error().message.empty()) std::abort();
  }
  if (auto claim = zorv::read_claim_status_response(text); !claim) {
    if (claim.error().message.empty()) std::abort();
  }
  auto token = zorv::validate_enrollment_token(text);
  if (token && (token->ca_pin.size() != 43 || token->opaque.size() != 43)) std::abort();
  return 0;
}
