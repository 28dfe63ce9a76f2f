/*
 * Keeps one process-wide table of the worker's modules and builds a session's module list from it.
 * Each entry pairs a module's name and command names with a factory that takes the session's
 * inputs. Modules that need no inputs get their entry from a template, while the others have a
 * small factory that picks out the inputs their constructor takes. The builder calls the factories
 * in table order, so an entry's position decides the module's place in the session.
 */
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
#include "modules/selfupdate/selfupdate_module.h"
#include "modules/staging/staging_module.h"

namespace zorv::modules {

namespace {

// Needs `M` to offer kName, command_names() and a constructor callable without arguments. The
// factory ignores the inputs, so constructor defaults apply: PcieModule gets its default sysfs
// root and CUDA library name.
template <class M>
ModuleTableEntry module_entry() {
  return {M::kName, M::command_names(), false,
          [](const SessionModuleInputs&) -> ModulePtr { return std::make_shared<M>(); }};
}

ModulePtr make_docker(const SessionModuleInputs& inputs) {
  return std::make_shared<docker_module::DockerModule>(inputs.docker_status, inputs.docker_client,
                                                       inputs.process_runtime,
                                                       inputs.forward_allowed_hosts);
}

// Uses the same `docker_client` input as make_docker, so both modules of a session start from one
// client.
ModulePtr make_registry(const SessionModuleInputs& inputs) {
  return std::make_shared<registry::RegistryModule>(inputs.docker_client);
}

// The root check is handed over as a callable, so it runs when the LED module asks and not while
// the session is being built.
ModulePtr make_led(const SessionModuleInputs& inputs) {
  return std::make_shared<led::LedModule>(
      led::LedModuleOptions{.process_runtime = inputs.process_runtime,
                            .running_as_root = [] { return hwctl::hwctl_running_as_root(); }});
}

// Turns the session's flag into the enum this module expects: true gives kProcess, false gives
// kDocker.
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

// Only the runtime flag is set; the remaining options keep the defaults of SelfupdateOptions.
ModulePtr make_selfupdate(const SessionModuleInputs& inputs) {
  return std::make_shared<selfupdate::SelfupdateModule>(
      selfupdate::SelfupdateOptions{.process_runtime = inputs.process_runtime});
}

// cmd:host_update on a node without an app container is the worker's self-update.
ModulePtr make_appcontainer(const SessionModuleInputs& inputs) {
  // Passes the function's address; no update starts while the module is being constructed.
  return std::make_shared<appcontainer::AppContainerModule>(inputs.process_runtime,
                                                            &appcontainer::worker_self_update);
}

}  // namespace

// The sixteen modules, in the order the session lists them.
std::span<const ModuleTableEntry> module_table() {
  // Built once, on the first call, and kept until the process exits, so the returned span stays
  // valid between calls. It depends on no session inputs, which lets names and commands be read
  // without constructing a module. The array size must change together with the entries: one too
  // many does not compile, and one too few would leave an empty entry at the end that
  // build_modules still visits.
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
      {selfupdate::SelfupdateModule::kName, selfupdate::SelfupdateModule::command_names(), false,
       make_selfupdate},
      module_entry<staging::StagingModule>(),
      module_entry<bench_module::BenchModule>(),
  }};
  return table;
}

// Every call constructs a fresh instance of each module, so two sessions do not share module
// objects through this list. Nothing is filtered by runtime: model import is constructed under the
// process runtime too, and its refusal happens later, in the dispatcher.
ModuleList build_modules(const SessionModuleInputs& inputs) {
  ModuleList modules;
  modules.reserve(module_table().size());
  for (const auto& entry : module_table()) modules.push_back(entry.make(inputs));
  return modules;
}

}  // namespace zorv::modules
