/*
 * Decides whether transfers may run and spaces out their chunks. The verdict is computed afresh
 * from process-wide atomics and the count of open relay streams; a paused transfer parks on one
 * shared broadcast and evaluates again after a wake-up. throttle_bandwidth passes the gate first,
 * then reserves a slot on the limiter's timeline under its mutex and sleeps with the mutex
 * released, so other tasks can reserve behind it.
 */
#include "traffic/traffic_gate.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>


namespace zorv::traffic {

namespace {

struct PressureState {
  std::atomic<bool> active{false};
  std::atomic<std::uint64_t> floor{0};
};

PressureState& pressure() {
  static auto* state = new PressureState();  // never destroyed: read by tasks at exit
  return *state;
}

std::atomic<bool>& controller_managed() {
  static std::atomic<bool> managed{false};
  return managed;
}

std::atomic<bool>& workloads_running() {
  static std::atomic<bool> running{false};
  return running;
}

// The effective rate of a chunk: the smaller of the cap and the throttled rate where both apply;
// 0 when neither does.
std::uint64_t effective_rate(std::uint64_t cap, const TrafficAllowance& allowance) {
  const bool throttled = allowance.kind == TrafficAllowance::Kind::kThrottled;
  // A cap of 0 must not reach std::min, where it would win. Cap 100 with a throttled rate of 40
  // gives 40, cap 0 gives 40 too, and cap 100 on a free gate stays 100.
  if (cap != 0) return throttled ? std::min(cap, allowance.rate) : cap;
  return throttled ? allowance.rate : 0;
}

}  // namespace

bool traffic_gate_controller_managed() { return controller_managed().load(); }

void set_traffic_gate_controller_managed(bool managed) {
  // exchange returns the old value, so setting the same value again wakes nobody.
  if (controller_managed().exchange(managed) != managed) traffic_gate_wakeup().notify_all();
}

async::Broadcast& traffic_gate_wakeup() {
  static auto* wakeup = new async::Broadcast();  // never destroyed: waiters may outlive main
  return *wakeup;
}

async::Gate& relay_streams() {
  // Never destroyed: streams may still leave it while the process exits.
  static auto* streams = new async::Gate();
  return *streams;
}

// Only stores the flag: whoever clears it must also notify traffic_gate_wakeup(), or transfers
// paused by it stay parked.
void set_inference_workloads_running(bool running) { workloads_running().store(running); }

InferencePressureSnapshot inference_pressure() {
  return {pressure().active.load(), traffic_gate_controller_managed(), pressure().floor.load()};
}

TrafficAllowance evaluate_traffic_gate() {
  bool busy = false;
  if (relay_streams().count() != 0) {
    busy = true;
  } else if (pressure().active.load()) {
    busy = true;
  } else if (!traffic_gate_controller_managed()) {
    // The local workload flag counts only until the controller manages the gate; open relay
    // streams count in both cases.
    busy = workloads_running().load();
  }
  if (!busy) return {};
  const std::uint64_t floor = pressure().floor.load();
  // A floor of 0 means pause, which keeps the rate of kThrottled above 0.
  if (floor == 0) return {TrafficAllowance::Kind::kPaused, 0};
  return {TrafficAllowance::Kind::kThrottled, floor};
}

boost::asio::awaitable<std::optional<std::uint64_t>> wait_for_traffic_allowance() {
  auto& wakeup = traffic_gate_wakeup();
  while (true) {
    // The epoch is taken before the evaluation, so a wake-up between the two is not lost.
    const std::uint64_t epoch = wakeup.epoch();
    const TrafficAllowance a = evaluate_traffic_gate();
    if (a.kind == TrafficAllowance::Kind::kFree) co_return std::nullopt;
    if (a.kind == TrafficAllowance::Kind::kThrottled) co_return a.rate;
    auto wait = wakeup.wait(epoch);
    co_await std::move(wait);
  }
}

std::shared_ptr<BandwidthLimiter> BandwidthLimiter::create(std::uint64_t cap) {
  return std::shared_ptr<BandwidthLimiter>(new BandwidthLimiter(cap));
}

BandwidthLimiter::BandwidthLimiter(std::uint64_t cap) : cap_(cap), next_free_(time::Clock::now()) {}

// Tasks already asleep keep their slots, since each holds its start time in a local variable.
boost::asio::awaitable<void> BandwidthLimiter::reset_timeline() {
  const auto now = time::Clock::now();
  auto locking = timeline_mutex_->lock();
  auto guard = co_await std::move(locking);
  next_free_ = now;
}

boost::asio::awaitable<void> throttle_bandwidth(std::shared_ptr<BandwidthLimiter> limiter,
                                                std::uint64_t bytes) {
  auto waiting = wait_for_traffic_allowance();
  const auto rate_opt = co_await std::move(waiting);
  const TrafficAllowance allowance =
      rate_opt ? TrafficAllowance{TrafficAllowance::Kind::kThrottled, *rate_opt} : TrafficAllowance{};
  if (effective_rate(limiter->cap(), allowance) == 0) co_return;

  const auto now = time::Clock::now();
  time::Clock::time_point slot;
  {
    auto locking = limiter->timeline_mutex_->lock();
    auto guard = co_await std::move(locking);
    // Computed again because set_cap may have changed the cap while this task waited for the
    // mutex; a 0 must not reach the division below.
    const std::uint64_t rate = effective_rate(limiter->cap(), allowance);
    if (rate == 0) {
      limiter->next_free_ = now;
      co_return;
    }
    // Idle time is not saved up, as a slot never starts in the past. At 1000 bytes per second, two
    // 500-byte chunks arriving together start at 0 s and 0.5 s, and the next is free at 1 s.
    slot = std::max(now, limiter->next_free_);
    const std::chrono::duration<double> length(static_cast<double>(bytes) /
                                               static_cast<double>(rate));
    limiter->next_free_ = slot + std::chrono::duration_cast<time::Clock::duration>(length);
  }
  // A chunk waits for the start of its own reservation, not its end.
  if (slot > now) {
    time::Timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(slot);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

boost::json::value apply_inference_pressure(const InferencePressure& report) {
  const bool effective = report.mode == "throttled" && report.floor_bytes_per_second.value_or(0) != 0;
  auto& wakeup = traffic_gate_wakeup();
  // Stored before `active`, so a gate that this report switches on already has its floor.
  pressure().floor.store(effective ? *report.floor_bytes_per_second : 0);
  wakeup.notify_all();
  pressure().active.store(report.active);
  set_traffic_gate_controller_managed(true);
  // The earlier wake-up came before `active` was cleared, so a transfer may have evaluated the old
  // state and parked again.
  if (!report.active) wakeup.notify_all();

  boost::json::object reply;
  reply.reserve(3);
  reply.emplace("active", report.active);
  reply.emplace("mode", effective ? "throttled" : "strict");
  reply.emplace("floorBytesPerSecond", effective ? boost::json::value(*report.floor_bytes_per_second)
                                                 : boost::json::value(nullptr));
  return reply;
}

void reset_inference_pressure_for_tests() {
  pressure().active.store(false);
  pressure().floor.store(0);
  set_traffic_gate_controller_managed(false);
}

}  // namespace zorv::traffic
