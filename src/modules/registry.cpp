#include "modules/registry.h"

#include <array>
#include <cstddef>

#include "modules/appcontainer/appcontainer_module.h"
#include "modules/apps/apps_module.h"
#include "modules/bench/bench_module.h"
#include "modules/discovery_relay/discovery_relay.h"
#include "modules/docker/docker_module.h"
#include "modules/gpu_reintegration/gpu_reintegration_module.h"
#include "modules/host/host_module.h"
#include "modules/hwctl/hwctl.h"
#include "modules/hwctl/hwctl_module.h"
#include "modules/led/led.h"
#include "modules/model_import/model_import_module.h"
#include "modules/model_transfer/model_transfer_module.h"
#include "modules/monitor/monitor_module.h"
#include "modules/pcie/pcie_module.h"
#include "modules/registry/registry_module.h"
#include "modules/staging/staging_module.h"

namespace zorv::modules {

namespace {

using namespace std::string_view_literals;

template <std::size_t N>
struct ShellSpec {
  std::string_view name;
  std::array<std::string_view, N> commands;
};

constexpr ShellSpec<4> kSelfupdate{"selfupdate",
                                   {"cmd:handover_drain"sv, "cmd:handover_status"sv,
                                    "cmd:handover_abort"sv, "cmd:handover_abort_finalize"sv}};

// A module whose subsystem is not built yet: every command of its table answers
// "not implemented: <command>".
template <const auto& Spec>
class ShellModule final : public TableModule<ShellModule<Spec>> {
  using Base = TableModule<ShellModule<Spec>>;

 public:
  static constexpr std::string_view kName = Spec.name;
  static constexpr auto kCommands = [] {
    std::array<typename Base::Command, Spec.commands.size()> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i] = {Spec.commands[i], &ShellModule::not_implemented};
    }
    return rows;
  }();

  ModuleStatus status(const ModuleContext&) override {
    return ModuleStatus{.name = std::string(kName), .available = true, .detail = "not implemented"};
  }
};

template <class M>
ModuleTableEntry module_entry(bool shell = false) {
  return {M::kName, M::command_names(), shell,
          [](const SessionModuleInputs&) -> ModulePtr { return std::make_shared<M>(); }};
}

template <const auto& Spec>
ModuleTableEntry shell_entry() {
  return module_entry<ShellModule<Spec>>(true);
}

ModulePtr make_docker(const SessionModuleInputs& inputs) {
  return std::make_shared<docker_module::DockerModule>(inputs.docker_status, inputs.docker_client,
                                                       inputs.process_runtime,
                                                       inputs.forward_allowed_hosts);
}

ModulePtr make_registry(const SessionModuleInputs& inputs) {
  return std::make_shared<registry::RegistryModule>(inputs.docker_client);
}

ModulePtr make_led(const SessionModuleInputs& inputs) {
  return std::make_shared<led::LedModule>(
      led::LedModuleOptions{.process_runtime = inputs.process_runtime,
                            .running_as_root = [] { return hwctl::hwctl_running_as_root(); }});
}

ModulePtr make_hwctl(const SessionModuleInputs& inputs) {
  return std::make_shared<hwctl::HwctlModule>(inputs.process_runtime
                                                  ? hwctl::EngineRuntimeKind::kProcess
                                                  : hwctl::EngineRuntimeKind::kDocker);
}

// Model import is refused by the dispatcher under the process runtime.
ModulePtr make_model_import(const SessionModuleInputs& inputs) {
  return std::make_shared<model_import::ModelImportModule>(inputs.process_runtime);
}

ModulePtr make_host(const SessionModuleInputs& inputs) {
  return std::make_shared<host::HostModule>(inputs.process_runtime);
}

// cmd:host_update on a node without an app container is the worker's self-update.
ModulePtr make_appcontainer(const SessionModuleInputs& inputs) {
  return std::make_shared<appcontainer::AppContainerModule>(inputs.process_runtime,
                                                            &appcontainer::worker_self_update);
}

}  // namespace

// Each subsystem's module takes the place of its shell here once it is built.
std::span<const ModuleTableEntry> module_table() {
  static const std::array<ModuleTableEntry, 16> table = {{
      module_entry<discovery_relay::DiscoveryRelayModule>(),
      module_entry<monitor::MonitorModule>(),
      module_entry<gpu_reintegration::GpuReintegrationModule>(),
      module_entry<model_transfer::ModelTransferModule>(),
      {docker_module::DockerModule::kName, docker_module::DockerModule::command_names(), false,
       make_docker},
      {hwctl::HwctlModule::kName, hwctl::HwctlModule::command_names(), false, make_hwctl},
      module_entry<pcie::PcieModule>(),
      {led::LedModule::kName, led::LedModule::command_names(), false, make_led},
      {host::HostModule::kName, host::HostModule::command_names(), false, make_host},
      {model_import::ModelImportModule::kName, model_import::ModelImportModule::command_names(),
       false, make_model_import},
      {registry::RegistryModule::kName, registry::RegistryModule::command_names(), false,
       make_registry},
      {appcontainer::AppContainerModule::kName, appcontainer::AppContainerModule::command_names(),
       false, make_appcontainer},
      module_entry<apps::AppsModule>(),
      shell_entry<kSelfupdate>(),
      module_entry<staging::StagingModule>(),
      module_entry<bench_module::BenchModule>(),
  }};
  return table;
}

ModuleList build_modules(const SessionModuleInputs& inputs) {
  ModuleList modules;
  modules.reserve(module_table().size());
  for (const auto& entry : module_table()) modules.push_back(entry.make(inputs));
  return modules;
}

}  // namespace zorv::modules
