/*
 * Holds the fixed table of log target names and answers whether a word selects something in it.
 * The lookup walks the table front to back through the same accessor that callers use, so a row
 * added there is recognised without further change. Neither function keeps mutable state, so calls
 * need no order and no lock.
 */
#include "core/log_targets.h"

namespace zorv {

// Every target a log call in src/ names; tests/layout/check_log_targets.py keeps the two in step.
std::span<const std::string_view> worker_log_targets() {
  // Static storage keeps the array alive after the return; a span over an ordinary local array
  // would dangle.
  static constexpr std::string_view kTargets[] = {
    "gpu_zorvane_worker",
    "gpu_zorvane_worker::args_map",
    "gpu_zorvane_worker::cache_lock",
    "gpu_zorvane_worker::config",
    "gpu_zorvane_worker::connection",
    "gpu_zorvane_worker::engine::docker_runtime",
    "gpu_zorvane_worker::engine::process_runtime",
    "gpu_zorvane_worker::engine::process_workloads",
    "gpu_zorvane_worker::engine_metrics",
    "gpu_zorvane_worker::enroll",
    "gpu_zorvane_worker::fs",
    "gpu_zorvane_worker::gateway::limits",
    "gpu_zorvane_worker::gateway::peer_files",
    "gpu_zorvane_worker::gateway::serve",
    "gpu_zorvane_worker::handover",
    "gpu_zorvane_worker::health",
    "gpu_zorvane_worker::hostapps::app_container",
    "gpu_zorvane_worker::http",
    "gpu_zorvane_worker::manifest",
    "gpu_zorvane_worker::model_import",
    "gpu_zorvane_worker::module",
    "gpu_zorvane_worker::modules",
    "gpu_zorvane_worker::modules::bench",
    "gpu_zorvane_worker::modules::cache::copy",
    "gpu_zorvane_worker::modules::cache::eviction",
    "gpu_zorvane_worker::modules::cache::inventory",
    "gpu_zorvane_worker::modules::cache::layout",
    "gpu_zorvane_worker::modules::cache::origin::nfs::repo",
    "gpu_zorvane_worker::modules::cache::origin::nfs::seed",
    "gpu_zorvane_worker::modules::cache::origin::nfs::stripe",
    "gpu_zorvane_worker::modules::cache::status",
    "gpu_zorvane_worker::modules::cache::watch",
    "gpu_zorvane_worker::modules::discovery_relay",
    "gpu_zorvane_worker::modules::docker",
    "gpu_zorvane_worker::modules::gpu_reintegration",
    "gpu_zorvane_worker::modules::gpu_reintegration::logic",
    "gpu_zorvane_worker::modules::led",
    "gpu_zorvane_worker::modules::led::session",
    "gpu_zorvane_worker::modules::led_report",
    "gpu_zorvane_worker::modules::selfupdate",
    "gpu_zorvane_worker::modules::staging",
    "gpu_zorvane_worker::modules::staging::activity",
    "gpu_zorvane_worker::modules::staging::chunked",
    "gpu_zorvane_worker::modules::staging::engine",
    "gpu_zorvane_worker::modules::staging::image",
    "gpu_zorvane_worker::modules::staging::model",
    "gpu_zorvane_worker::modules::staging::operation",
    "gpu_zorvane_worker::modules::staging::peer::file",
    "gpu_zorvane_worker::modules::staging::seed",
    "gpu_zorvane_worker::modules::weights",
    "gpu_zorvane_worker::node_paths",
    "gpu_zorvane_worker::panic",
    "gpu_zorvane_worker::stall",
    "gpu_zorvane_worker::worker_state",
    "gpu_zorvane_worker::xid_journal",
  };
  return kTargets;
}

bool is_worker_log_target(std::string_view name) {
  if (name.empty()) return false;
  for (std::string_view target : worker_log_targets()) {
    if (target == name) return true;
    // The remainder must begin with `::`, so a match ends on a segment boundary.
    // "gpu_zorvane_worker::modules::cache" is accepted although it has no row of its own, because
    // "::copy" follows it in one; "gpu_zorvane_worker::mod" leaves "ule" or "el_import" and is
    // refused.
    if (target.starts_with(name) && target.substr(name.size()).starts_with("::")) return true;
  }
  // A name that goes deeper than a target, such as "gpu_zorvane_worker::http::client", ends up
  // here too, as does one that differs only in letter case.
  return false;
}

}  // namespace zorv
