// A /renew reply body through the RenewResponse reader, and its expiry through the expiry parser
// (an accepted expiry must read back to the same second when formatted again); the body as error
// text must come out valid UTF-8, unchanged when it was valid already.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "common/text/text.h"
#include "link/renewal.h"

namespace {

void check_expiry(std::string_view text) {
  auto unix = zorv::parse_expiry(text);
  if (!unix) return;
  // Years before 1970 are valid (already expired).
  std::time_t t = static_cast<std::time_t>(*unix);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) std::abort();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (zorv::parse_expiry(buf) != unix) std::abort();
  if (std::string_view(buf).substr(0, 19) != text.substr(0, 19)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_expiry(text);
  const std::string shown = zorv::text::lossy_utf8(text);
  if (!zorv::text::is_valid_utf8(shown)) std::abort();
  if (zorv::text::is_valid_utf8(text) && shown != text) std::abort();
  auto reply = zorv::read_renew_response(text);
  if (!reply) {
    if (reply.error().message.empty()) std::abort();
    return 0;
  }
  check_expiry(reply->not_after);
  return 0;
}
