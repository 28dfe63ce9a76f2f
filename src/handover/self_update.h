// The worker's update of itself (cmd:host_update on a node without an application container):
// obtain a new binary and its minisign signature, verify them against the embedded key and the
// running build, swap the binary on disk with a backup and a fresh update marker, then restart the
// process, or start the next generation and hand the node over to it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/module.h"
#include "handover/error.h"
#include "handover/store.h"
#include "handover/systemd.h"

namespace zorv::handover {

inline constexpr std::chrono::milliseconds kRestartExitDelay{250};
inline constexpr std::uint16_t kDefaultHandoverDataPort = 8302;
// The staged binary and signature a payload without URLs falls back to, in the runtime directory.
inline constexpr std::string_view kStagedBinaryName = "gpu-zorvane-worker.incoming";
inline constexpr std::string_view kStagedSignatureName = "gpu-zorvane-worker.incoming.minisig";

// What the self-update learns from outside this library: the data gateway lies above it, so its
// caller reads the ports (gateway/ports.h) and the module context.
struct SelfUpdateInputs {
  bool data_gateway_enabled = false;
  // The port the data gateway is bound to now, or the one it would bind when it is not bound.
  std::uint16_t current_data_port = 0;
  std::uint16_t base_data_port = 0;  // ZORV_DATA_PORT, else 8300
  std::filesystem::path runtime_dir;
  // The session's controller address, for the release endpoint when none is configured.
  std::optional<std::string> controller_url;

  // Defaults: the embedded key, /proc/self/exe, the marker under /var/lib/gpu-zorvane, systemd's
  // readiness, async::exit_process. Tests put their own here.
  std::optional<std::string> public_key;
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> marker_path;
  std::function<SystemdHandoverReadiness()> systemd_readiness;
  std::function<void(int)> exit;

  // Starts the old generation's orchestration of a prepared hand-over (its task outlives the
  // command). Without it a hand-over is refused before anything on disk changes.
  std::function<void(OldGenerationContext)> start_old_side;
};

// The procedure: the reply of a restart ({ok, handover false, restart true, version}) or of a
// hand-over ({ok, handover true, version, generation, gatewayPort}), or the command error. In
// restart mode (the data gateway off) the process ends with status 0 250 ms after the reply; in
// hand-over mode the replacement runs and the old side decides how this process ends.
boost::asio::awaitable<std::expected<boost::json::value, ModuleError>> host_update_self_update(
    boost::json::value payload, SelfUpdateInputs inputs);

// A hand-over error as a command error: its display text, tagged "storage.disk" for Storage,
// RecordIo and RecordEncoding.
ModuleError handover_error_to_command_error(const HandoverError& error);

// The executable with its extension replaced by "new" (".new" appended when it has none).
std::filesystem::path update_staging_path(const std::filesystem::path& executable);

// ZORV_HANDOVER_DATA_PORT as a non-zero 16-bit decimal, else 8302.
std::uint16_t handover_data_port_from_env();

// Whether a self-update is being prepared in this process (tests).
bool self_update_in_progress();

}  // namespace zorv::handover
