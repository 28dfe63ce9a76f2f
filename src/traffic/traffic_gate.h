// The inference-traffic gate and the bandwidth limiter. The gate decides whether model transfers
// run freely, at a floor rate or not at all, from the relays the data gateway has open to local
// engines, the controller's inference-pressure report and, until the controller reports in a
// session, whether inference workloads run. A limiter paces all tasks of one operation against
// its cap and the gate's floor on one shared timeline. The gateway and the engine's workload
// registry, above this folder, feed the gate's inputs and wake parked transfers through it.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/async/gate.h"
#include "common/async/mutex.h"
#include "common/json/read.h"
#include "common/time/time.h"

namespace zorv::traffic {

// ---- the gate's inputs ----

// Whether the controller currently manages the gate. The session clears the flag at its end.
bool traffic_gate_controller_managed();
// Wakes parked transfers when the flag changes.
void set_traffic_gate_controller_managed(bool managed);

// Notified whenever something the gate's verdict depends on may have changed: the workload
// registry and the relay accounting signal their changes, so a transfer paused by a condition that
// has gone never stays parked.
async::Broadcast& traffic_gate_wakeup();

// The relayed inference streams open now: the gateway's relay gate admits and counts them here.
async::Gate& relay_streams();

// Whether inference workloads run; the workload registry sets it with each replacement.
void set_inference_workloads_running(bool running);

// ---- the verdict ----

struct TrafficAllowance {
  enum class Kind { kFree, kThrottled, kPaused };
  Kind kind = Kind::kFree;
  std::uint64_t rate = 0;  // bytes per second, only for kThrottled (never 0 there)
  bool operator==(const TrafficAllowance&) const = default;
};

// The controller's last pressure report (process-wide, atomics).
struct InferencePressureSnapshot {
  bool active = false;
  bool controller_managed = false;
  std::uint64_t floor_bytes_per_second = 0;
};
InferencePressureSnapshot inference_pressure();

TrafficAllowance evaluate_traffic_gate();
// Returns at once unless the gate is paused; while paused it waits for a wake-up and evaluates
// again. No time limit; aborting the task ends the wait. The rate when throttled.
boost::asio::awaitable<std::optional<std::uint64_t>> wait_for_traffic_allowance();

class BandwidthLimiter {
 public:
  // cap in bytes per second; 0 means no cap.
  static std::shared_ptr<BandwidthLimiter> create(std::uint64_t cap);

  std::uint64_t cap() const { return cap_.load(); }
  void set_cap(std::uint64_t cap) { cap_.store(cap); }
  // Starts the timeline afresh at now, so a new cap applies from the next chunk without a
  // backlog of reservations made under the old one.
  boost::asio::awaitable<void> reset_timeline();

 private:
  friend boost::asio::awaitable<void> throttle_bandwidth(std::shared_ptr<BandwidthLimiter>,
                                                         std::uint64_t);
  explicit BandwidthLimiter(std::uint64_t cap);
  std::atomic<std::uint64_t> cap_;
  std::shared_ptr<async::AsyncMutex> timeline_mutex_ = async::AsyncMutex::create();
  time::Clock::time_point next_free_;  // under timeline_mutex_
};

// Returns when a chunk of `bytes` may proceed: after the gate allows it and, with a cap or a
// throttled gate, at the start of the chunk's slot on the limiter's timeline.
boost::asio::awaitable<void> throttle_bandwidth(std::shared_ptr<BandwidthLimiter> limiter,
                                                std::uint64_t bytes);

// cmd:update_inference_pressure.
struct InferencePressure {
  bool active = false;
  std::string mode = "strict";
  std::optional<std::uint64_t> floor_bytes_per_second;
};

constexpr auto json_record(json::Tag<InferencePressure>) {
  return json::record<InferencePressure>(
      "InferencePressure", json::Unknown::kIgnore,
      json::field("active", &InferencePressure::active, json::kRequired),
      json::field("mode", &InferencePressure::mode),
      json::field("floorBytesPerSecond", &InferencePressure::floor_bytes_per_second));
}

// Stores the report and answers {"active", "mode", "floorBytesPerSecond"}.
boost::json::value apply_inference_pressure(const InferencePressure& report);

// Test seam: back to the start state (no report, not managed).
void reset_inference_pressure_for_tests();

}  // namespace zorv::traffic
