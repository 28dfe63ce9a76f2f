/*
 * Maps the three bench commands onto one registry of running requests. Starting a benchmark checks
 * the payload, claims GPUs, spawns a task that waits at a one-shot gate, registers the request and
 * opens the gate last, so the pipeline cannot start before cancellation can find it. Cancelling a
 * session and ending one set the cancel state, wake the control and then wait; the task itself
 * leaves the registry and signals its end. The module and its tasks share the registry, the run
 * control and the done signal through shared pointers.
 */
#include "modules/bench/bench_module.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "common/async/oneshot.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/json/read.h"
#include "common/log/log.h"
#include "handover/release.h"
#include "staging/failure_classifier.h"

namespace zorv::bench_module {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

inline constexpr std::string_view kBenchModuleTarget = "gpu_zorvane_worker::modules::bench";
inline constexpr std::string_view kBenchRegistryUnavailable =
    "benchmark run registry is unavailable";

// Busy GPUs are an ordinary reply, not an error: `{"started": false, "reason": "gpu_busy"}`. On
// success the `reason` key is absent.
bj::value started_reply(bool started) {
  bj::object o;
  o["started"] = started;
  if (!started) o["reason"] = "gpu_busy";
  return o;
}

bj::value cancelled_reply(bool cancelled) {
  bj::object o;
  o["cancelled"] = cancelled;
  return o;
}

// The request's task: waits for the start gate, runs the pipeline, then leaves the registry and
// says it is done. A gate dropped unfired ends it at once, and the claim with it.
asio::awaitable<void> bench_run_task(bench::BenchPipelineInputs inputs,
                                     async::OneShotReceiver<bool> gate,
                                     std::shared_ptr<bench::BenchRunRegistry> registry,
                                     std::int64_t key, std::shared_ptr<bench::BenchRunDone> done) {
  auto opening = gate.receive();
  auto opened = co_await std::move(opening);
  // Must return before `remove(key)` below: the registry may have refused this request because
  // another one holds the key, and that entry has to stay.
  if (!opened) co_return;
  {
    // The inner scope destroys the pipeline's coroutine, with whatever its frame still owns,
    // before the request leaves the registry.
    auto running = bench::run_benchmark_pipeline(std::move(inputs));
    co_await std::move(running);
  }
  // Leaving the registry comes before the done signal, so whoever waits on `done` finds the entry
  // already gone.
  registry->remove(key);
  done->finish();
}

}  // namespace

BenchModule::BenchModule()
    : BenchModule(handover::embedded_update_public_key()
                      ? std::optional<std::string>(*handover::embedded_update_public_key())
                      : std::nullopt) {}

BenchModule::BenchModule(std::optional<std::string> public_key, bench::BenchEngineWatcher watch)
    : public_key_(std::move(public_key)), watch_(std::move(watch)) {
  // An empty key counts as no key, so `status` and the pipeline have only one "absent" case to
  // handle.
  if (public_key_ && public_key_->empty()) public_key_.reset();
}

ModuleStatus BenchModule::status(const ModuleContext&) {
  if (public_key_) {
    return ModuleStatus{.name = std::string(kName), .available = true,
                        .detail = std::string(kBenchAvailableDetail)};
  }
  return ModuleStatus{.name = std::string(kName), .available = false,
                      .detail = std::string(kBenchUnavailableDetail)};
}

// Whatever can refuse the payload runs before the GPU claim, so a bad request never holds a GPU.
// From the claim on, each early return gives up the gate or the claim by leaving scope.
asio::awaitable<HandlerResult> BenchModule::run_benchmark(Call call) {
  auto read = json::read<bench::RunBenchmarkPayload>(call.payload);
  if (!read) co_return std::unexpected(ModuleError::bad_payload(std::move(read.error().message)));
  bench::RunBenchmarkPayload request = std::move(*read);
  if (auto bad = staging::validate_failure_patterns(request.engine.failure_patterns)) {
    co_return std::unexpected(ModuleError::bad_payload(std::move(*bad)));
  }
  if (request.runs.empty()) {
    co_return std::unexpected(
        ModuleError::bad_payload("cmd:run_benchmark carries no run to measure"));
  }
  // The pairs are copied out now because `request` is moved into the pipeline inputs below. The
  // first run's result id becomes the registry key: runs (7, 41) and (7, 42) are registered under
  // 41.
  std::vector<bench::BenchRunPair> runs;
  for (const auto& r : request.runs) runs.emplace_back(r.benchmark_id, r.result_id);
  const std::int64_t key = runs.front().second;

  auto claim = bench::claim_bench_gpus(request.gpu_list());
  if (!claim) co_return bj::value(started_reply(false));

  auto control = std::make_shared<bench::BenchRunControl>();
  auto done = std::make_shared<bench::BenchRunDone>();
  auto [gate, gate_receiver] = async::make_oneshot<bool>();
  bench::BenchPipelineInputs inputs{
      .request = std::move(request),
      .claim = std::move(*claim),
      .control = control,
      .public_key = public_key_,
      .ctx = module_context_to_arc(*call.ctx),
      .watch = watch_,
  };
  auto ex = async::unstranded(co_await asio::this_coro::executor);
  async::TaskHandle task =
      async::spawn(ex, bench_run_task(std::move(inputs), std::move(gate_receiver), registry_, key, done),
                   "bench-run");

  // `control` and `done` are the same objects the task works with, which is how a cancel command
  // reaches a running pipeline.
  bench::BenchRunEntry entry{runs, control, done, task};
  if (auto running = registry_->insert_unless_running(key, std::move(entry))) {
    // `gate` is dropped unfired: the task ends without running and gives the GPUs back.
    co_return std::unexpected(
        ModuleError::failed("result " + std::to_string(*running) + " is already running"));
  }
  // A failed send means the task has already gone and never reached its own `remove`, so the entry
  // is taken out here.
  if (!gate.send(true)) {
    registry_->remove(key);
    co_return std::unexpected(
        ModuleError::failed("result " + std::to_string(key) + " task stopped before launch"));
  }
  co_return bj::value(started_reply(true));
}

asio::awaitable<HandlerResult> BenchModule::cancel_benchmark(Call call) {
  auto read = json::read<bench::CancelBenchmarkPayload>(call.payload);
  if (!read) {
    log::warn(kBenchModuleTarget, "rejected benchmark cancellation",
              {{"command", std::string(call.command)}, {"error", read.error().message}});
    co_return std::unexpected(ModuleError::bad_payload(std::move(read.error().message)));
  }
  // Benchmark id 0 is accepted here, while the session cancellation needs at least 1: (0, 5)
  // passes, (0, 0) is refused for its result id.
  if (read->benchmark_id < 0 || read->result_id < 1) {
    log::warn(kBenchModuleTarget, "rejected benchmark cancellation",
              {{"command", std::string(call.command)},
               {"benchmark_id", std::to_string(read->benchmark_id)},
               {"result_id", std::to_string(read->result_id)}});
    co_return std::unexpected(ModuleError::bad_payload(
        "benchmarkId must be non-negative and resultId must be positive"));
  }
  co_return cancelled_reply(registry_->cancel_run(read->benchmark_id, read->result_id));
}

asio::awaitable<HandlerResult> BenchModule::cancel_benchmark_session(Call call) {
  auto read = json::read<bench::CancelBenchmarkSessionPayload>(call.payload);
  if (!read) {
    log::warn(kBenchModuleTarget, "rejected benchmark session cancellation",
              {{"command", std::string(call.command)}, {"error", read.error().message}});
    co_return std::unexpected(ModuleError::bad_payload(std::move(read.error().message)));
  }
  if (read->benchmark_id < 1) {
    log::warn(kBenchModuleTarget, "rejected benchmark session cancellation",
              {{"command", std::string(call.command)},
               {"benchmark_id", std::to_string(read->benchmark_id)}});
    co_return std::unexpected(
        ModuleError::bad_payload("benchmarkId must identify a managed benchmark session"));
  }
  auto matched = registry_->entries_of_benchmark(read->benchmark_id);
  if (matched.empty()) co_return cancelled_reply(false);
  // Every match is cancelled before the first wait, so the requests wind down side by side and the
  // total wait is that of the slowest, not the sum. The wake follows the cancel so that a woken
  // pipeline finds the cancel state set.
  for (const auto& [control, done] : matched) {
    control->cancel_all();
    control->wake().wake();
  }
  for (const auto& [control, done] : matched) {
    auto waiting = done->wait();
    co_await std::move(waiting);
  }
  co_return cancelled_reply(true);
}

asio::awaitable<void> BenchModule::on_session_end() {
  auto taken = registry_->take_all();
  for (auto& [key, entry] : taken) {
    entry.control->cancel_all();
    entry.control->wake().wake();
  }
  if (taken.empty()) co_return;
  // One limit for all of them; tasks still running after it go on detached.
  auto joining = [](std::map<std::int64_t, bench::BenchRunEntry> entries) -> asio::awaitable<void> {
    // The map is a by-value parameter and so lives in this coroutine's frame, keeping the entries
    // alive across each join; the lambda captures nothing that could go out of scope.
    for (auto& [key, entry] : entries) {
      auto joined = entry.task.join();
      co_await std::move(joined);
    }
  };
  // The joins run one after another under a single limit: if the first takes 30 of the 35 seconds,
  // the others have 5 left between them.
  auto bounded = async::with_timeout(joining(std::move(taken)), kBenchSessionEndLimit);
  co_await std::move(bounded);
}

}  // namespace zorv::bench_module
