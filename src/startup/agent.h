// The agent run path: everything `run` does after the node lock is held.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "gpu/backend.h"
#include "gpu/records.h"
#include "core/startup_error.h"

namespace zorv {

// SIGTERM and SIGINT, registered when constructed so that none is lost between start-up and the
// wait. `wait()` completes on either, and at once after one has arrived; it never completes when
// the signals cannot be registered.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(const boost::asio::any_io_executor& ex);
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::signal_set signals_;
  bool registered_ = false;
  // A signal taken by a wait whose race was already lost still counts for the next wait.
  bool received_ = false;
};

// End-to-end tests shorten the keep-alive period (and with it the silence limit) through
// ZORV_TEST_KEEPALIVE_MS; honoured only in a test sandbox (ZORV_TEST_ROOT set).
std::optional<std::chrono::milliseconds> test_keepalive_period();

// Starts the agent and runs it until a stop signal (success) or a start-up error.
boost::asio::awaitable<std::expected<void, StartupError>> run_worker();

// An operator-given controller address names only scheme, host and port (or already ends in
// /ws/worker); anything else is a Config error naming the address as given.
std::expected<void, StartupError> check_controller_address(std::string_view address);

// What the blocking start-up task found: the warning of saving the local models path, and the
// GPU inventory for the lighting replay (or its error).
struct StartupLocalState {
  std::optional<std::string> models_path_warning;
  gpu::Result<std::vector<gpu::GpuInventoryEntry>> inventory;
  // What interrupted removals, writes and imports left in the hubs, swept at start.
  std::size_t removed_leftovers = 0;
};

// Blocking: records the resolved primary cache directory in the local state file beside
// `manifest_path`, sweeps what interrupted model removals left in the hubs the worker writes, then
// asks `backend` for its inventory.
StartupLocalState startup_local_state_task(const std::filesystem::path& manifest_path,
                                           gpu::GpuBackend& backend);

}  // namespace zorv
