// The PCIe address and AER counter readers (sysfs files and NVML bus ids): a normalized address
// holds only address characters, and no counted detail exceeds the total.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gpu/cuda_bw.h"
#include "gpu/pcie.h"

namespace {

bool aer_fuzz_address_chars(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                    c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const boost::json::object counters = zorv::gpu::parse_aer_counters(text);
  const std::uint64_t total = counters.at("total").as_uint64();
  for (const auto& kv : counters.at("details").as_object()) {
    if (kv.value().as_uint64() == 0 || kv.value().as_uint64() > total) std::abort();
  }
  if (auto bdf = zorv::gpu::normalize_pci_bdf(text); bdf && !aer_fuzz_address_chars(*bdf)) {
    std::abort();
  }
  (void)zorv::gpu::normalize_cuda_bus_id(text);
  return 0;
}
