/*
 * Builds the heartbeat and error-report messages and runs the two endless tasks that queue them.
 * Both tasks are paced by wait_next_tick, which works with an absolute deadline, so the time a
 * round takes does not lengthen the period. A heartbeat asks the GPU backend in a blocking job
 * before it is put together, while a flush takes a batch out of the shared store and returns
 * whatever the session's queue did not accept.
 */
#include "modules/monitor/heartbeat.h"

#include <boost/json/array.hpp>
#include <utility>
#include <vector>

#include "common/async/runtime.h"
#include "cache/published_status.h"
#include "core/ws_message.h"
#include "engine/engine_runtime.h"
#include "gpu/backend.h"

namespace zorv::monitor {

namespace asio = boost::asio;
namespace bjson = boost::json;

namespace {

WsMessage monitor_event(std::string_view type, bjson::object payload) {
  return WsMessage{.type = std::string(type),
                   .request_id = std::nullopt,
                   .payload = std::move(payload),
                   .timestamp = now_unix_ms()};
}

// Blocks, so it has to run in a blocking job. An answer of any count, even zero, means there is no
// error.
std::optional<std::string> backend_error(const ContextPtr& ctx) {
  if (!ctx->gpu) return std::string("NVML unavailable");
  auto count = ctx->gpu->device_count();
  if (count) return std::nullopt;
  return std::move(count.error());
}

}  // namespace

bjson::object heartbeat_payload(std::string_view node_id, std::uint64_t seq,
                                std::string_view containers_digest, std::string_view cache_digest,
                                const std::optional<std::string>& gpu_error) {
  bjson::object digests;
  digests["containers"] = containers_digest;
  digests["cache"] = cache_digest;
  bjson::object out;
  out["nodeId"] = node_id;
  out["seq"] = seq;
  out["digests"] = std::move(digests);
  if (gpu_error) {
    out["gpuError"] = *gpu_error;
  } else {
    out["gpuError"] = nullptr;
  }
  return out;
}

bjson::object error_report_payload(std::string_view node_id, const ErrorReport& report,
                                   std::uint32_t dropped) {
  bjson::object out;
  out["nodeId"] = node_id;
  out["tag"] = to_string(report.tag);
  out["name"] = report.name;
  out["message"] = report.message;
  bjson::array frames;
  for (const auto& f : report.frames) frames.emplace_back(f);
  out["frames"] = std::move(frames);
  if (report.context) out["context"] = *report.context;
  out["occurrences"] = report.occurrences;
  out["dropped"] = dropped;
  return out;
}

std::string model_inventory_digest() { return cache::published_cache_status_digest(); }

std::size_t flush_error_reports(ErrorReportStore& store, const ModuleContext& ctx) {
  auto batch = store.take();
  if (!batch || batch->entries.empty()) return 0;
  std::uint32_t dropped = batch->dropped;
  std::size_t sent = 0;
  for (; sent < batch->entries.size(); ++sent) {
    const auto message = monitor_event(
        kErrorReportMessage, error_report_payload(ctx.worker_id, batch->entries[sent], dropped));
    // Stopping at the first refusal keeps the reports in order; trying later ones could let them
    // overtake it.
    if (try_send_worker_event(ctx.events, message) != async::SendResult::kQueued) break;
    dropped = 0;  // reported with the first entry sent
  }
  // Example: of five entries the queue takes two, so entries 2 to 4 go back with a loss figure of
  // 0, because entry 0 already carried it. If the very first is refused, the whole batch returns
  // with the full figure.
  if (sent < batch->entries.size()) {
    std::vector<ErrorReport> rest(std::make_move_iterator(batch->entries.begin() + sent),
                                  std::make_move_iterator(batch->entries.end()));
    store.give_back(std::move(rest), dropped);
  }
  return sent;
}

// `next` is held by reference across the suspension, so the caller's variable must outlive the
// wait.
asio::awaitable<void> wait_next_tick(time::Clock::time_point& next, time::Clock::duration period) {
  time::Timer timer(co_await asio::this_coro::executor);
  timer.expires_at(next);
  co_await timer.async_wait(asio::use_awaitable);
  next += period;
  // Example with a 10 s period and a deadline of 100 that moves to 110: at 105 it stays 110, at
  // 125 it becomes 135 and the missed ticks are dropped.
  if (const auto now = time::Clock::now(); next < now) next = now + period;
}

asio::awaitable<void> heartbeat_task(ContextPtr ctx) {
  std::uint64_t seq = 0;
  auto next = time::Clock::now();
  for (;;) {
    auto wait = wait_next_tick(next, kHeartbeatPeriod);
    co_await std::move(wait);
    // The job owns its copy of the context: the task may be aborted while the job runs.
    auto probe = async::blocking([ctx] { return backend_error(ctx); });
    const std::optional<std::string> gpu_error = co_await std::move(probe);
    const ContainerSnapshot containers = snapshot_managed_containers();
    try_queue_worker_event(
        ctx->events,
        monitor_event(kHeartbeatMessage, heartbeat_payload(ctx->worker_id, seq, containers.digest,
                                                           model_inventory_digest(), gpu_error)));
    // Counts rounds, not deliveries: it moves on whatever became of the message.
    ++seq;
  }
}

asio::awaitable<void> error_report_task(ContextPtr ctx, ErrorReportStore* store) {
  auto next = time::Clock::now();
  for (;;) {
    auto wait = wait_next_tick(next, kErrorReportFlushPeriod);
    co_await std::move(wait);
    // Checked before the flush, so the reports stay in the store instead of being taken out and
    // put back.
    if (ctx->events->closed()) continue;
    flush_error_reports(*store, *ctx);
  }
}

}  // namespace zorv::monitor
