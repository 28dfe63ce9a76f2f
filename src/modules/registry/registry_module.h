// The registry module: the controller's switch for the LAN image registry of the data gateway
// (cmd:registry_config, which first proves that Docker keeps its images in containerd) and the
// pull of an engine image through the local Docker Engine (cmd:stage_engine_image).
#pragma once

#include <string_view>

#include "core/module.h"

namespace zorv::registry {

inline constexpr std::string_view kRegistryEnabledDetail = "LAN image registry enabled";
inline constexpr std::string_view kRegistryDisabledDetail = "LAN image registry disabled";

class RegistryModule final : public TableModule<RegistryModule> {
  boost::asio::awaitable<HandlerResult> registry_config(Call call);
  boost::asio::awaitable<HandlerResult> stage_engine_image(Call call);

 public:
  static constexpr std::string_view kName = "registry";
  static constexpr Command kCommands[] = {
      {"cmd:registry_config", &RegistryModule::registry_config},
      {"cmd:stage_engine_image", &RegistryModule::stage_engine_image}};

  ModuleStatus status(const ModuleContext& ctx) override;
};

}  // namespace zorv::registry
