// Stage operations: the worker's record of each running cmd:stage_resources, with its adjustable
// limits, sources added while it runs, the lock on its target, and the signals with which it is
// cancelled and with which the command waits for its blocking work. Cancelling never kills a
// thread: the operation is marked abandoned, no new blocking work may begin, and the target is
// released only once the work that had begun has returned.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache/hub_layout.h"
#include "common/async/mutex.h"
#include "common/json/read.h"
#include "cache/source_plan.h"
#include "traffic/traffic_gate.h"

namespace zorv::staging {

inline constexpr std::string_view kTransferCancelledText = "Model transfer cancelled by the operator";
inline constexpr std::uint64_t kDefaultMaxConnections = 8;

// The connections all downloads of one operation may hold together.
struct StageConnectionLimit {
  explicit StageConnectionLimit(std::uint64_t max) : max_connections(max) {}
  std::mutex mutex;
  std::uint64_t max_connections;  // under mutex
  std::uint64_t in_use = 0;       // under mutex
  async::Broadcast changed;       // connections given back or the maximum changed
};

enum class StageFinishState : std::uint8_t { kLive = 0, kUnregistered = 1, kRetained = 2 };

struct StageOperation {
  StageOperation(std::string repo, cache::CacheStorageKind storage,
                 std::optional<std::uint64_t> max_bytes_per_second,
                 std::optional<std::uint64_t> max_connections);

  const std::string repo_id;
  const cache::CacheStorageKind target_storage;
  const std::shared_ptr<traffic::BandwidthLimiter> limiter;
  const std::shared_ptr<StageConnectionLimit> connections;

  std::mutex extra_sources_mutex;
  std::vector<ModelSourceRef> extra_sources;  // under extra_sources_mutex

  std::mutex target_lock_mutex;
  async::AsyncMutex::Guard target_lock;  // under target_lock_mutex; empty until held

  std::mutex work_mutex;
  std::uint64_t in_flight = 0;  // under work_mutex
  bool running = true;          // under work_mutex

  async::Broadcast abandon_notify;
  async::Broadcast drained_notify;
  async::Broadcast finished_notify;
  std::atomic<bool> abandoned{false};
  std::atomic<StageFinishState> finished{StageFinishState::kLive};
};

using StageOperationPtr = std::shared_ptr<StageOperation>;

// One piece of blocking work running for an operation; moved into the job, dropped when it ends.
class StageWorkGuard {
 public:
  explicit StageWorkGuard(StageOperationPtr op) : op_(std::move(op)) {}
  StageWorkGuard(StageWorkGuard&&) noexcept = default;
  StageWorkGuard& operator=(StageWorkGuard&&) noexcept = default;
  StageWorkGuard(const StageWorkGuard&) = delete;
  StageWorkGuard& operator=(const StageWorkGuard&) = delete;
  ~StageWorkGuard();

 private:
  StageOperationPtr op_;
};

// A guard for new blocking work, or "Model transfer cancelled by the operator" once abandoned.
std::expected<StageWorkGuard, std::string> begin_stage_work(const StageOperationPtr& op);
void mark_stage_operation_abandoned(StageOperation& op);
boost::asio::awaitable<void> wait_stage_operation_abandoned(StageOperationPtr op);
boost::asio::awaitable<void> wait_stage_work_drained(StageOperationPtr op);
// Removes the entry when it is this very operation, releases the target lock, marks it
// unregistered and wakes its waiters.
void unregister_stage_operation(const std::string& id, const StageOperationPtr& op);

// The staging command's hold on its registration. Completing it unregisters the operation;
// dropping it uncompleted abandons the operation and unregisters it once its work has drained (on
// the executor given at registration; without one the operation is retained with its lock).
class StageOperationGuard {
 public:
  StageOperationGuard(std::string id, StageOperationPtr op, boost::asio::any_io_executor ex)
      : id_(std::move(id)), op_(std::move(op)), ex_(std::move(ex)) {}
  StageOperationGuard(StageOperationGuard&&) noexcept = default;
  StageOperationGuard& operator=(StageOperationGuard&&) = delete;
  StageOperationGuard(const StageOperationGuard&) = delete;
  ~StageOperationGuard();

  const std::string& id() const { return id_; }
  const StageOperationPtr& operation() const { return op_; }
  void complete();

 private:
  std::string id_;
  StageOperationPtr op_;
  boost::asio::any_io_executor ex_;
  bool completed_ = false;
};

// Registers `op` under `id`: "stage operation <id> is already running" when the id is taken.
std::expected<StageOperationGuard, std::string> register_stage_operation(
    std::string id, StageOperationPtr op, boost::asio::any_io_executor ex);
StageOperationPtr find_stage_operation(const std::string& id);
// Every registered operation, as the registry holds them now.
std::vector<StageOperationPtr> registered_stage_operations();

struct StageOperationSummary {
  std::string operation_id;
  std::optional<std::uint64_t> max_bytes_per_second;
  std::uint64_t max_connections = 0;
  bool abandoned = false;
};
StageOperationSummary summarize_stage_operation(const std::string& id, StageOperation& op);

// ---- commands ----

struct StageOperationLimits {
  std::string operation_id;
  std::optional<std::uint64_t> max_bytes_per_second;
  std::uint64_t max_connections = 0;
};

constexpr auto json_record(json::Tag<StageOperationLimits>) {
  using L = StageOperationLimits;
  return json::record<L>("StageOperationLimits", json::Unknown::kIgnore,
                         json::field("operationId", &L::operation_id, json::kRequired),
                         json::field("maxBytesPerSecond", &L::max_bytes_per_second),
                         json::field("maxConnections", &L::max_connections, json::kRequired));
}

struct ExtendStageSourcesPayload {
  std::string operation_id;
  std::vector<ModelSourceRef> sources;
};

constexpr auto json_record(json::Tag<ExtendStageSourcesPayload>) {
  using E = ExtendStageSourcesPayload;
  return json::record<E>("ExtendStageSourcesPayload", json::Unknown::kIgnore,
                         json::field("operationId", &E::operation_id, json::kRequired),
                         json::field("sources", &E::sources, json::kRequired));
}

// {"operations": [...]}, sorted by operation id.
boost::json::value list_stage_operations();
boost::asio::awaitable<std::expected<boost::json::value, std::string>> update_stage_limits(
    StageOperationLimits limits);
boost::json::value extend_stage_sources(const ExtendStageSourcesPayload& payload);

// Test seam: forgets every registered operation.
void clear_stage_operations_for_tests();

}  // namespace zorv::staging
