#include "modules/registry.h"

#include <algorithm>
#include <array>

#include "modules/hwctl/hwctl.h"
#include "modules/hwctl/hwctl_module.h"
#include "modules/led/led.h"

namespace zorv::modules {

namespace {

using namespace std::string_view_literals;

constexpr std::array kDiscoveryRelay = {"cmd:lan_discovery_config"sv};
constexpr std::array kMonitor = {"cmd:gpu_live_start"sv, "cmd:gpu_live_stop"sv,
                                 "cmd:gpu_crash_diagnostic"sv, "cmd:gpu_xid_journal"sv};
constexpr std::array kGpuReintegration = {"cmd:gpu_torture_start"sv, "cmd:gpu_torture_cancel"sv,
                                          "cmd:gpu_burn_in"sv};
constexpr std::array kModelTransfer = {"cmd:model_transfer_status"sv, "cmd:probe_model_transfer"sv};
constexpr std::array kDocker = {
    "cmd:docker_launch"sv,   "cmd:docker_start"sv,     "cmd:docker_restart"sv,
    "cmd:docker_stop"sv,     "cmd:docker_remove"sv,    "cmd:docker_inspect"sv,
    "cmd:docker_logs"sv,     "cmd:docker_wait_exit"sv, "cmd:log_stream_start"sv,
    "cmd:log_stream_stop"sv, "cmd:health_check"sv,     "cmd:http_forward"sv};
constexpr std::array kPcie = {"cmd:pcie_aer"sv, "cmd:pcie_bandwidth"sv};
constexpr std::array kHost = {"cmd:host_mkdir"sv, "cmd:host_browse"sv};
constexpr std::array kModelImport = {"cmd:probe_model_folder"sv, "cmd:import_model_folder"sv,
                                     "cmd:delete_model_folder_units"sv,
                                     "cmd:cancel_model_import"sv};
constexpr std::array kRegistry = {"cmd:registry_config"sv, "cmd:stage_engine_image"sv};
constexpr std::array kAppcontainer = {"cmd:host_apply"sv, "cmd:host_update"sv,
                                      "cmd:host_manifest"sv};
constexpr std::array kApps = {"cmd:app_preflight"sv, "cmd:app_pull"sv, "cmd:app_launch"sv,
                              "cmd:app_network_remove"sv, "cmd:app_purge_data"sv};
constexpr std::array kSelfupdate = {"cmd:handover_drain"sv, "cmd:handover_status"sv,
                                    "cmd:handover_abort"sv, "cmd:handover_abort_finalize"sv};
constexpr std::array kStaging = {
    "cmd:stage_resources"sv,      "cmd:cancel_stage_resources"sv,    "cmd:list_stage_operations"sv,
    "cmd:update_stage_limits"sv,  "cmd:update_inference_pressure"sv, "cmd:launch_recipe"sv,
    "cmd:refresh_cache_status"sv, "cmd:describe_model_files"sv,      "cmd:probe_origin"sv,
    "cmd:scan_model_caches"sv,    "cmd:list_unowned_models"sv,       "cmd:delete_unowned_model"sv,
    "cmd:delete_cached_model"sv,  "cmd:delete_cached_model_files"sv, "cmd:delete_origin_model"sv,
    "cmd:evict_stale"sv,          "cmd:seed_model_to_origin"sv,      "cmd:pull_inventory"sv};
constexpr std::array kBench = {"cmd:run_benchmark"sv, "cmd:cancel_benchmark"sv,
                               "cmd:cancel_benchmark_session"sv};

constexpr std::array<ModuleTableEntry, 16> kTable = {{
    {"discovery_relay", kDiscoveryRelay},
    {"monitor", kMonitor},
    {"gpu_reintegration", kGpuReintegration},
    {"model_transfer", kModelTransfer},
    {"docker", kDocker},
    {hwctl::kModuleName, hwctl::kCommands},
    {"pcie", kPcie},
    {led::kName, led::kCommands},
    {"host", kHost},
    {"model_import", kModelImport},
    {"registry", kRegistry},
    {"appcontainer", kAppcontainer},
    {"apps", kApps},
    {"selfupdate", kSelfupdate},
    {"staging", kStaging},
    {"bench", kBench},
}};

// Each subsystem's module takes the place of its shell here once it is built.
ModulePtr make_module(const ModuleTableEntry& entry, const SessionModuleInputs& inputs) {
  // Docker runtime until the session passes the engine runtime in use.
  if (entry.name == hwctl::kModuleName) return std::make_shared<hwctl::HwctlModule>();
  if (entry.name == led::kName) return std::make_shared<led::LedModule>();
  if (entry.name == "docker" && inputs.docker_status) {
    return std::make_shared<ShellModule>(
        entry, ModuleStatus{.name = std::string(entry.name),
                            .available = inputs.docker_available,
                            .detail = *inputs.docker_status});
  }
  return std::make_shared<ShellModule>(entry);
}

}  // namespace

std::span<const ModuleTableEntry> module_table() { return kTable; }

boost::asio::awaitable<HandlerResult> ShellModule::handle(std::string command, boost::json::value,
                                                          const ModuleContext&) {
  if (std::find(entry_.commands.begin(), entry_.commands.end(), command) ==
      entry_.commands.end()) {
    co_return std::unexpected(
        ModuleError::unavailable(std::string(entry_.name) + " owns no command " + command));
  }
  co_return std::unexpected(ModuleError::failed("not implemented: " + command));
}

ModuleStatus ShellModule::status(const ModuleContext&) {
  if (status_) return *status_;
  return ModuleStatus{
      .name = std::string(entry_.name), .available = true, .detail = "not implemented"};
}

ModuleList build_modules(const SessionModuleInputs& inputs) {
  ModuleList modules;
  modules.reserve(kTable.size());
  for (const auto& entry : kTable) modules.push_back(make_module(entry, inputs));
  return modules;
}

}  // namespace zorv::modules
