// Release signatures downloaded from the controller: the .minisig reader and the whole check
// against the test update key. The input is "<signature text>\0<artifact bytes>"; a check either
// passes or says why, and nothing but a real signature of that key passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "handover/minisign.h"
#include "handover/release.h"

namespace {
// tests/support/update-key/test-update.pub
constexpr std::string_view kFuzzUpdateKey =
    "RWRJwShvskwjo5lV9N/oiEJjVL3hLOVqNAxZyijlmpuSAnW8aFZQ8irx";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string_view signature = input.substr(0, split);
  const std::string_view artifact =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  (void)zorv::handover::decode_minisign_public_key(signature);
  auto decoded = zorv::handover::decode_minisign_signature(signature);
  if (!decoded && decoded.error().empty()) std::abort();
  auto verified = zorv::handover::verify_release_signature(
      kFuzzUpdateKey, artifact, signature, zorv::handover::kWorkerReleaseName, "20000101000000");
  if (!verified && verified.error().empty()) std::abort();
  if (verified && (!decoded || verified->release != zorv::handover::kWorkerReleaseName)) {
    std::abort();
  }
  return 0;
}
