// Two of the monitor's session tasks: the heartbeat (alive, current backend error, digests of the
// managed containers and the model cache) and the flusher that drains the process-wide
// error-report store into "worker:error_report" messages.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_report.h"
#include "core/module.h"

namespace zorv::monitor {

inline constexpr auto kHeartbeatPeriod = std::chrono::seconds(10);
inline constexpr auto kErrorReportFlushPeriod = std::chrono::seconds(30);

inline constexpr std::string_view kHeartbeatMessage = "worker:heartbeat";
inline constexpr std::string_view kErrorReportMessage = "worker:error_report";

// {"nodeId", "seq", "digests": {"containers", "cache"}, "gpuError"}; a null gpuError when the
// backend answers.
boost::json::object heartbeat_payload(std::string_view node_id, std::uint64_t seq,
                                      std::string_view containers_digest,
                                      std::string_view cache_digest,
                                      const std::optional<std::string>& gpu_error);

// {"nodeId", "tag", "name", "message", "frames", "context"?, "occurrences", "dropped"}.
boost::json::object error_report_payload(std::string_view node_id, const ErrorReport& report,
                                         std::uint32_t dropped);

// The digest of the published cache status; empty until the first publication.
std::string model_inventory_digest();

// One flush round: takes the store's entries and sends them in order without waiting. What cannot
// be sent (queue full or closed) goes back into the store with the loss figure not yet reported.
// Returns how many were sent.
std::size_t flush_error_reports(ErrorReportStore& store, const ModuleContext& ctx);

// Runs until aborted: a heartbeat at once and every kHeartbeatPeriod, seq from 0.
boost::asio::awaitable<void> heartbeat_task(ContextPtr ctx);

// Runs until aborted: a flush at once and every kErrorReportFlushPeriod, skipped while the
// session's queue is closed.
boost::asio::awaitable<void> error_report_task(ContextPtr ctx,
                                               ErrorReportStore* store = &error_report_store());

// Waits until `next`, then moves it on by `period`; a tick that ran late by more than a period
// does not catch up (the next one is a period after now).
boost::asio::awaitable<void> wait_next_tick(time::Clock::time_point& next,
                                            time::Clock::duration period);

}  // namespace zorv::monitor
