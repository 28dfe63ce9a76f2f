// The engine metrics text matcher (Prometheus text exposition from an engine's /metrics). Every
// value found is finite, and the matcher always moves forward through the text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/engine_metrics.h"

namespace {

constexpr std::string_view kPrometheusNames[] = {"vllm:num_requests_running", "sglang:token_usage",
                                                 "a", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : kPrometheusNames) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t before = rest.size();
      auto v = zorv::find_metric_sample(rest, name);
      if (v && !std::isfinite(*v)) std::abort();
      if (rest.size() >= before && !rest.empty()) std::abort();
      if (!v) break;
    }
  }
  return 0;
}
