/*
 * Reads the hand-over settings from the environment and keeps the process-wide flags that track a
 * hand-over's progress. Changes to the in-progress and link-released flags also bump a
 * notification counter, which coroutines can await instead of polling. The completed and abort
 * flags are set silently, so waiting code isn't woken by them.
 */
#include "handover/environment.h"

#include <atomic>
#include <charconv>

#include "common/async/watch.h"
#include "common/env/env.h"
#include "common/env/host_root.h"
#include "common/text/text.h"
#include "core/config.h"

namespace zorv::handover {
namespace {

// Accepts decimal digits after at most one plus sign, so no spaces, minus or trailing text. For a
// port, "+8080" gives 8080, while "0", "++1" and "65536", which overflows 16 bits, give none.
template <class T>
std::optional<T> parse_nonzero(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

struct Flags {
  std::atomic<bool> in_progress{false};
  std::atomic<bool> link_released{false};
  std::atomic<bool> completed{false};
  std::atomic<bool> abort_requested{false};
  async::Watch<std::uint64_t> notification{0};
};

// Never destroyed: detached tasks may still wait on it while the process exits.
Flags& flags() {
  static Flags* f = new Flags();
  return *f;
}

}  // namespace

std::optional<std::uint16_t> parse_nonzero_port(std::string_view text) {
  return parse_nonzero<std::uint16_t>(text);
}

std::optional<std::uint32_t> parse_nonzero_pid(std::string_view text) {
  return parse_nonzero<std::uint32_t>(text);
}

std::optional<HandoverEnvironment> read_handover_environment() {
  constexpr std::string_view kPlainStart = "a plain start (no hand-over)";
  auto generation = env_nonempty("ZORV_HANDOVER_GENERATION", kPlainStart);
  auto token = env_nonempty("ZORV_HANDOVER_TOKEN", kPlainStart);
  auto port_text = env_nonempty("ZORV_HANDOVER_GATEWAY_PORT", kPlainStart);
  auto pid_text = env_nonempty("ZORV_HANDOVER_OLD_PID", kPlainStart);
  // All four variables are needed; with one missing the process counts as plainly started, without
  // a warning from this function.
  if (!generation || !token || !port_text || !pid_text) return std::nullopt;
  const std::string_view trimmed_generation = text::trim(*generation);
  const std::string_view trimmed_token = text::trim(*token);
  if (trimmed_generation.empty() || trimmed_token.empty()) return std::nullopt;
  auto port = parse_nonzero_port(*port_text);
  if (!port) {
    env::warn_setting("ZORV_HANDOVER_GATEWAY_PORT", *port_text,
                      "is not a port number from 1 to 65535", kPlainStart);
  }
  // Parsed even when the port was bad, so that one start reports both mistakes.
  auto pid = parse_nonzero_pid(*pid_text);
  if (!pid) {
    env::warn_setting("ZORV_HANDOVER_OLD_PID", *pid_text, "is not a process id", kPlainStart);
  }
  if (!port || !pid) return std::nullopt;
  return HandoverEnvironment{std::string(trimmed_generation), std::string(trimmed_token), *port,
                             *pid};
}

std::filesystem::path worker_runtime_dir() {
  const std::filesystem::path fallback = env::fixed_path("/run/gpu-zorvane");
  if (auto dir = env_nonempty("ZORV_RUNTIME_DIR", fallback.string())) return *dir;
  return fallback;
}

bool handover_in_progress() { return flags().in_progress.load(std::memory_order_acquire); }

bool handover_link_released() { return flags().link_released.load(std::memory_order_acquire); }

void set_handover_in_progress(bool value) {
  // Stored before the notification, so a woken waiter already finds the new value.
  flags().in_progress.store(value, std::memory_order_release);
  notify_handover_waiters();
}

void set_handover_link_released(bool value) {
  flags().link_released.store(value, std::memory_order_release);
  notify_handover_waiters();
}

void clear_handover_flags() {
  // Lowered first: a reader that sees in_progress cleared by this call then also sees the link
  // flag cleared. One notification covers both.
  flags().link_released.store(false, std::memory_order_release);
  flags().in_progress.store(false, std::memory_order_release);
  notify_handover_waiters();
}

bool handover_completed() { return flags().completed.load(std::memory_order_acquire); }

void set_handover_completed() { flags().completed.store(true, std::memory_order_release); }

std::optional<std::string> active_handover_generation() {
  // The environment variables stay set after a hand-over, so this flag is what ends the
  // generation's active state.
  if (handover_completed()) return std::nullopt;
  auto environment = read_handover_environment();
  if (!environment) return std::nullopt;
  return std::move(environment->generation);
}

bool replacement_abort_requested() {
  return flags().abort_requested.load(std::memory_order_acquire);
}

void set_replacement_abort_requested() {
  flags().abort_requested.store(true, std::memory_order_release);
}

void reset_handover_flags_for_test() {
  flags().completed.store(false);
  flags().abort_requested.store(false);
  clear_handover_flags();
}

std::uint64_t handover_notification_count() { return flags().notification.version(); }

void notify_handover_waiters() {
  auto& n = flags().notification;
  n.set(n.version() + 1);
}

// Take `seen` from handover_notification_count before testing the flags. A count taken after the
// test may already include a change the test missed, and the wait would then be for a further one.
boost::asio::awaitable<void> await_handover_notification(std::uint64_t seen) {
  co_await flags().notification.changed(seen);
}

}  // namespace zorv::handover
