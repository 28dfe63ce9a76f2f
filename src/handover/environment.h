// What the rest of the worker knows of a hand-over between two generations: the environment that
// makes a `run` process a replacement, the runtime directory, and the process-wide flags with the
// notification that wakes everyone waiting on them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorv::handover {

struct HandoverEnvironment {
  std::string generation;
  std::string token;
  std::uint16_t gateway_port = 0;  // non-zero
  std::uint32_t old_pid = 0;       // non-zero

  bool operator==(const HandoverEnvironment&) const = default;
};

// ZORV_HANDOVER_GENERATION, ZORV_HANDOVER_TOKEN (both trimmed, not empty),
// ZORV_HANDOVER_GATEWAY_PORT and ZORV_HANDOVER_OLD_PID; nothing unless all four are set and valid.
std::optional<HandoverEnvironment> read_handover_environment();

// A non-zero decimal number that fits the type; digits with at most one leading "+".
std::optional<std::uint16_t> parse_nonzero_port(std::string_view text);
std::optional<std::uint32_t> parse_nonzero_pid(std::string_view text);

// ZORV_RUNTIME_DIR when set, else /run/gpu-zorvane (under ZORV_TEST_ROOT in tests).
std::filesystem::path worker_runtime_dir();

// The process-wide flags. Reads use acquire ordering; every setter stores with release ordering
// and then fires the notification, so a waiter woken by it sees the new value.
bool handover_in_progress();
bool handover_link_released();
void set_handover_in_progress(bool value);
void set_handover_link_released(bool value);
// The aborted hand-over: both flags cleared, then one notification.
void clear_handover_flags();

// Set once by the replacement when it has moved the record to `complete`; never cleared.
bool handover_completed();
void set_handover_completed();
// The hand-over generation while this process is a replacement whose hand-over has not completed.
std::optional<std::string> active_handover_generation();
// Set by cmd:handover_abort in a replacement; never cleared.
bool replacement_abort_requested();
void set_replacement_abort_requested();
// Tests only: every flag back to false.
void reset_handover_flags_for_test();

// The notification: a counter bumped on every change. Take the counter before reading a flag and
// wait with it, so a change between the read and the wait is never missed.
std::uint64_t handover_notification_count();
void notify_handover_waiters();
// Completes once the counter differs from `seen`; ends with operation_aborted when the task is
// aborted.
boost::asio::awaitable<void> await_handover_notification(std::uint64_t seen);

}  // namespace zorv::handover
