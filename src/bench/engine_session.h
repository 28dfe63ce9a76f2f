// The inference engine a benchmark request is measured against: launched once per request through
// the recipe launch, watched during each harness run, checked between runs and removed at the
// end. An engine that runs as a host process is watched, checked and removed through the process
// runtime's own workload records, not through Docker, which knows nothing of it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "bench/run_request.h"
#include "common/async/oneshot.h"
#include "core/module.h"

namespace zorv::bench {

inline constexpr std::chrono::seconds kBenchEngineWatchInterval{5};
inline constexpr std::uint32_t kBenchEngineStopGraceSeconds = 30;
inline constexpr std::string_view kBenchNoEngineText =
    "engine launch returned no container id / port";

enum class BenchEngineRuntime { kDocker, kProcess };

struct BenchEngineInfo {
  std::string docker_container_id;  // a process workload id under the process runtime
  std::uint16_t api_port = 0;
  std::string engine_host = "127.0.0.1";
  BenchEngineRuntime runtime = BenchEngineRuntime::kDocker;
  bool operator==(const BenchEngineInfo&) const = default;
};

// What the watch saw when the engine stopped running.
struct BenchEngineExit {
  std::optional<std::int64_t> exit_code;
  bool oom_killed = false;
  bool operator==(const BenchEngineExit&) const = default;
};

enum class BenchEngineCheck { kGone, kRunning, kUnknown };

// "bench-infer-<recipeId>-<benchmarkId of the first run>".
std::string bench_engine_name(const RunBenchmarkPayload& request);
// The cmd:launch_recipe payload of a request (no source plan: the model is already staged).
boost::json::object bench_launch_payload(const RunBenchmarkPayload& request);
// The engine from a launch reply, on `runtime`; kBenchNoEngineText without a container id or port.
std::expected<BenchEngineInfo, std::string> read_bench_launch_reply(const boost::json::value& reply,
                                                                    BenchEngineRuntime runtime);

// The launch: "cmd:launch_recipe" of the staging service, or the test launcher when one is set.
using BenchEngineLauncher =
    std::function<boost::asio::awaitable<HandlerResult>(boost::json::value payload, ContextPtr)>;
boost::asio::awaitable<HandlerResult> launch_bench_engine(boost::json::value payload,
                                                          ContextPtr ctx);
// Test seam: an empty function restores the real launch.
void set_bench_engine_launcher_for_tests(BenchEngineLauncher launcher);
// The runtime the launch uses on this node now.
BenchEngineRuntime current_bench_engine_runtime();

// Looks at the engine every 5 s and sends one message once it no longer runs. Ends without a
// message (the receiver sees the sender dropped) when Docker cannot be reached.
boost::asio::awaitable<void> bench_engine_watch_task(BenchEngineInfo engine,
                                                     async::OneShotSender<BenchEngineExit> exit);
// Between runs: running, gone (also when it cannot be inspected), or unknown without Docker.
boost::asio::awaitable<BenchEngineCheck> check_bench_engine(BenchEngineInfo engine);
// Stops the engine (30 s grace) and removes it; failures leave it in place, unreported.
boost::asio::awaitable<void> remove_bench_engine(BenchEngineInfo engine);

}  // namespace zorv::bench
