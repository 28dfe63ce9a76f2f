// Transfer grants as peers present them. The first byte picks the mode: odd, the rest is a whole
// token; even, the rest is a grant payload that is signed here so the JSON reader behind the MAC
// is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "common/crypto/crypto.h"
#include "gateway/grant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::string_view kKey = "fuzz-key";
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string token;
  if (data[0] % 2 == 1) {
    token = rest;
  } else {
    const std::string payload = zorv::crypto::base64url(
        std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
    const auto mac = zorv::crypto::hmac_sha256(kKey, payload);
    token = payload + "." + zorv::crypto::base64url(mac);
  }
  const auto grant = zorv::gateway::verify_transfer_grant(token, kKey, "src", 1000);
  if (grant && (grant->source_node_id != "src" || grant->expires_at <= 1000)) std::abort();
  return 0;
}
