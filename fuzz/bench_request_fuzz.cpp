// The cmd:run_benchmark and cancellation payloads from the controller, and the engine launch
// payload built from an accepted request. A refusal always says why.
#include <boost/json/serialize.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bench/engine_session.h"
#include "bench/run_request.h"
#include "common/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = zorv::json::parse_as<zorv::bench::RunBenchmarkPayload>(text);
  if (!request) {
    if (request.error().message.empty()) std::abort();
  } else {
    const auto launch = zorv::bench::bench_launch_payload(*request);
    if (!launch.contains("name") || launch.size() != 9) std::abort();
    (void)boost::json::serialize(launch);
  }
  auto cancel = zorv::json::parse_as<zorv::bench::CancelBenchmarkPayload>(text);
  if (!cancel && cancel.error().message.empty()) std::abort();
  auto session = zorv::json::parse_as<zorv::bench::CancelBenchmarkSessionPayload>(text);
  if (!session && session.error().message.empty()) std::abort();
  return 0;
}
