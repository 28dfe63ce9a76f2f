/*
 * Keeps the process-wide registry of stage operations and takes each one from registration to
 * release. Registering yields a guard; blocking work is counted in in_flight through its own
 * guards. Completing the command's guard unregisters at once, while dropping it marks the
 * operation abandoned, waits for in_flight to reach zero and only then gives up the target lock.
 * The command functions find an operation by id and change its shared state under that state's own
 * mutex, so a running transfer can see new limits and sources.
 */
#include "cache/stage_operation.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <unordered_map>

#include "common/async/task.h"
#include "common/log/log.h"

namespace zorv::staging {

namespace {

constexpr std::string_view kStageOperationTarget = "gpu_zorvane_worker::modules::staging::operation";

struct StageOperationRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, StageOperationPtr> operations;
};

StageOperationRegistry& stage_registry() {
  static auto* r = new StageOperationRegistry();  // never destroyed: guards may drop at exit
  return *r;
}

// Holds its own reference, so the operation outlives the guard that started this. It runs after
// the operation was abandoned, when in_flight can only fall, so a count of zero is final.
boost::asio::awaitable<void> stage_operation_cleanup_task(std::string id, StageOperationPtr op) {
  auto drained = wait_stage_work_drained(op);
  co_await std::move(drained);
  unregister_stage_operation(id, op);
}

}  // namespace

// A missing rate becomes 0, which stands for no limit. A missing or zero connection count becomes
// kDefaultMaxConnections: none or 0 gives 8, while 3 stays 3.
StageOperation::StageOperation(std::string repo, cache::CacheStorageKind storage,
                               std::optional<std::uint64_t> max_bytes_per_second,
                               std::optional<std::uint64_t> max_connections)
    : repo_id(std::move(repo)),
      target_storage(storage),
      limiter(traffic::BandwidthLimiter::create(max_bytes_per_second.value_or(0))),
      connections(std::make_shared<StageConnectionLimit>(
          max_connections && *max_connections != 0 ? *max_connections : kDefaultMaxConnections)) {}

// A moved-from guard holds no operation and counts nothing. The count falls before the
// notification, so a woken waiter reads the new value, and the mutex is already free when it does.
StageWorkGuard::~StageWorkGuard() {
  if (!op_) return;
  {
    std::lock_guard lock(op_->work_mutex);
    if (op_->in_flight > 0) --op_->in_flight;
  }
  op_->drained_notify.notify_all();
}

// The check of `running` and the increment share one lock with mark_stage_operation_abandoned.
// Work is therefore either counted before the abandonment or refused; otherwise the drain could
// see zero and release the target just as a job starts.
std::expected<StageWorkGuard, std::string> begin_stage_work(const StageOperationPtr& op) {
  std::lock_guard lock(op->work_mutex);
  if (!op->running) return std::unexpected(std::string(kTransferCancelledText));
  ++op->in_flight;
  // The temporary is moved into the result and left empty, so its destructor returns before it
  // would lock work_mutex, which is still held here.
  return StageWorkGuard(op);
}

// Repeating the call changes nothing and only wakes the waiters again. The flag is set before the
// notification, so whoever wakes finds it.
void mark_stage_operation_abandoned(StageOperation& op) {
  {
    std::lock_guard lock(op.work_mutex);
    op.running = false;
    op.abandoned.store(true, std::memory_order_release);
  }
  op.abandon_notify.notify_all();
}

boost::asio::awaitable<void> wait_stage_operation_abandoned(StageOperationPtr op) {
  while (true) {
    // Read before the flag: an abandonment that falls between the check and the wait then belongs
    // to a later epoch and is not slept through.
    const auto epoch = op->abandon_notify.epoch();
    if (op->abandoned.load(std::memory_order_acquire)) co_return;
    auto wait = op->abandon_notify.wait(epoch);
    co_await std::move(wait);
  }
}

// Returns at once when no work is running. Zero is lasting only after the operation has been
// abandoned; before that, new work may begin right after this returns.
boost::asio::awaitable<void> wait_stage_work_drained(StageOperationPtr op) {
  while (true) {
    const auto epoch = op->drained_notify.epoch();
    {
      std::lock_guard lock(op->work_mutex);
      if (op->in_flight == 0) co_return;
    }
    auto wait = op->drained_notify.wait(epoch);
    co_await std::move(wait);
  }
}

void unregister_stage_operation(const std::string& id, const StageOperationPtr& op) {
  {
    auto& r = stage_registry();
    std::lock_guard lock(r.mutex);
    auto it = r.operations.find(id);
    // The id may have been registered again meanwhile. If "a" first named one operation and now
    // names another, a late call for the first leaves the second's entry in place.
    if (it != r.operations.end() && it->second == op) r.operations.erase(it);
  }
  // The lock is moved out under the mutex but released after it, so nothing the release sets off
  // runs with target_lock_mutex held. The finished state follows the release, so a waiter that
  // reads kUnregistered knows this operation has let go of the target.
  async::AsyncMutex::Guard released;
  {
    std::lock_guard lock(op->target_lock_mutex);
    released = std::move(op->target_lock);
  }
  released.release();
  op->finished.store(StageFinishState::kUnregistered, std::memory_order_release);
  op->finished_notify.notify_all();
}

// Can be called twice; the second call does nothing. It does not wait for in_flight, so the
// command's blocking work must have returned before.
void StageOperationGuard::complete() {
  if (completed_ || !op_) return;
  unregister_stage_operation(id_, op_);
  completed_ = true;
}

// A destructor cannot wait for work to drain, so the wait goes to a detached task. A completed or
// moved-from guard does nothing.
StageOperationGuard::~StageOperationGuard() {
  if (completed_ || !op_) return;
  mark_stage_operation_abandoned(*op_);
  if (ex_) {
    // Detached: the task ends once the work has drained and the operation is unregistered.
    async::spawn(ex_, stage_operation_cleanup_task(id_, op_), "stage-operation-cleanup");
    return;
  }
  // The registry entry stays, which keeps the operation and its target lock alive: new work is
  // refused and the id cannot be registered again.
  op_->finished.store(StageFinishState::kRetained, std::memory_order_release);
  op_->finished_notify.notify_all();
  log::error(kStageOperationTarget, "stage command dropped without a cleanup runtime; target retained",
             {{"operation_id", id_},
              {"repo_id", op_->repo_id},
              {"target_storage", cache::to_string(op_->target_storage)},
              {"error", "no asynchronous runtime to run the clean-up on"}});
}

// The lookup and the insertion share one lock, so of two callers with the same id only one gets a
// guard. A refused caller gets none, and so abandons nothing.
std::expected<StageOperationGuard, std::string> register_stage_operation(
    std::string id, StageOperationPtr op, boost::asio::any_io_executor ex) {
  auto& r = stage_registry();
  std::lock_guard lock(r.mutex);
  if (r.operations.contains(id)) {
    return std::unexpected("stage operation " + id + " is already running");
  }
  r.operations.emplace(id, op);
  return StageOperationGuard(std::move(id), std::move(op), std::move(ex));
}

// Null when the id is unknown. The result shares ownership, so it stays usable even if the
// operation is unregistered right after the lookup.
StageOperationPtr find_stage_operation(const std::string& id) {
  auto& r = stage_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.operations.find(id);
  return it == r.operations.end() ? nullptr : it->second;
}

std::vector<StageOperationPtr> registered_stage_operations() {
  auto& r = stage_registry();
  std::lock_guard lock(r.mutex);
  std::vector<StageOperationPtr> out;
  out.reserve(r.operations.size());
  for (const auto& [id, op] : r.operations) out.push_back(op);
  return out;
}

// A cap of 0 is reported as no value. `abandoned` is true only for a retained operation; one that
// was cancelled and is still draining is listed as running.
StageOperationSummary summarize_stage_operation(const std::string& id, StageOperation& op) {
  StageOperationSummary s;
  s.operation_id = id;
  if (const auto cap = op.limiter->cap(); cap != 0) s.max_bytes_per_second = cap;
  {
    std::lock_guard lock(op.connections->mutex);
    s.max_connections = op.connections->max_connections;
  }
  s.abandoned = op.finished.load(std::memory_order_acquire) == StageFinishState::kRetained;
  return s;
}

boost::json::value list_stage_operations() {
  std::vector<StageOperationSummary> rows;
  {
    auto& r = stage_registry();
    std::lock_guard lock(r.mutex);
    rows.reserve(r.operations.size());
    // Takes each operation's connection mutex while the registry mutex is held, so code holding a
    // connection mutex must not call into the registry.
    for (const auto& [id, op] : r.operations) rows.push_back(summarize_stage_operation(id, *op));
  }
  // The map has no stable order; sorting makes replies comparable.
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.operation_id < b.operation_id; });
  boost::json::array operations;
  operations.reserve(rows.size());
  for (const auto& row : rows) {
    boost::json::object o;
    o.reserve(4);
    o.emplace("operationId", row.operation_id);
    o.emplace("maxBytesPerSecond", row.max_bytes_per_second
                                       ? boost::json::value(*row.max_bytes_per_second)
                                       : boost::json::value(nullptr));
    o.emplace("maxConnections", row.max_connections);
    o.emplace("state", row.abandoned ? "abandoned" : "running");
    operations.push_back(std::move(o));
  }
  boost::json::object reply;
  reply.emplace("operations", std::move(operations));
  return reply;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> update_stage_limits(
    StageOperationLimits limits) {
  // Zero is refused because the limiter would take it as no limit; an absent rate is the way to
  // ask for that. This comes before the lookup, so bad limits fail for unknown ids too.
  if (limits.max_bytes_per_second == std::optional<std::uint64_t>(0) || limits.max_connections == 0) {
    co_return std::unexpected(std::string(
        "maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive"));
  }
  const StageOperationPtr op = find_stage_operation(limits.operation_id);
  if (op) {
    op->limiter->set_cap(limits.max_bytes_per_second.value_or(0));
    auto reset = op->limiter->reset_timeline();
    // The operation may be unregistered during this wait. The shared pointer keeps it valid, and
    // the reply still says it was updated.
    co_await std::move(reset);
    {
      std::lock_guard lock(op->connections->mutex);
      // Connections in use are not taken back: with 6 in use and a new maximum of 2, in_use stays
      // 6 here.
      op->connections->max_connections = std::max<std::uint64_t>(limits.max_connections, 1);
    }
    op->connections->changed.notify_all();
  }
  boost::json::object reply;
  reply.reserve(4);
  reply.emplace("operationId", limits.operation_id);
  reply.emplace("maxBytesPerSecond", limits.max_bytes_per_second
                                         ? boost::json::value(*limits.max_bytes_per_second)
                                         : boost::json::value(nullptr));
  reply.emplace("maxConnections", limits.max_connections);
  // An unknown id is not an error; it is answered with false.
  reply.emplace("updated", op != nullptr);
  co_return boost::json::value(std::move(reply));
}

boost::json::value extend_stage_sources(const ExtendStageSourcesPayload& payload) {
  std::uint64_t added = 0;
  if (const StageOperationPtr op = find_stage_operation(payload.operation_id)) {
    std::lock_guard lock(op->extra_sources_mutex);
    for (const auto& source : payload.sources) {
      // Sources added earlier in this same call are compared too, so a payload naming the origin
      // twice adds it once. The first entry for a place stays, with its grant.
      const bool known = std::any_of(op->extra_sources.begin(), op->extra_sources.end(),
                                     [&](const auto& s) { return s.same_place(source); });
      if (known) continue;
      op->extra_sources.push_back(source);
      ++added;
    }
  }
  boost::json::object reply;
  reply.emplace("operationId", payload.operation_id);
  reply.emplace("added", added);
  return reply;
}

void clear_stage_operations_for_tests() {
  auto& r = stage_registry();
  std::lock_guard lock(r.mutex);
  // Drops only the registry's references. Guards still alive keep their operations, and later find
  // no entry to erase.
  r.operations.clear();
}

}  // namespace zorv::staging
