// Host files the worker reads for its registration: /proc/cpuinfo, /proc/meminfo and the
// installation id file, each given the same bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text/text.h"
#include "link/host_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zorv::cpu_model_from_cpuinfo(text);
  if (zorv::physical_cores_from_cpuinfo(text) < 0) std::abort();
  const zorv::HostMeminfo mem = zorv::meminfo_from_text(text);
  for (double v : {mem.total_gb, mem.used_gb, mem.free_gb}) {
    if (!std::isfinite(v) || v < 0) std::abort();
  }
  if (zorv::is_uuid_v4(zorv::text::trim(text)) && zorv::text::trim(text).size() != 36) std::abort();
  return 0;
}
