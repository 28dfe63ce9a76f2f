// The registry module: the controller's switch for the LAN image registry of the data gateway
// (cmd:registry_config, which first proves that Docker keeps its images in containerd) and the
// pull of an engine image through the local Docker Engine (cmd:stage_engine_image).
#pragma once

#include <optional>
#include <string_view>

#include "core/module.h"
#include "docker/client.h"

namespace zorv::registry {

inline constexpr std::string_view kRegistryEnabledDetail = "LAN image registry enabled";
inline constexpr std::string_view kRegistryDisabledDetail = "LAN image registry disabled";

class RegistryModule final : public TableModule<RegistryModule> {
  boost::asio::awaitable<HandlerResult> registry_config(Call call);
  boost::asio::awaitable<HandlerResult> stage_engine_image(Call call);

 public:
  // `docker`: the session's client, when its daemon answered; else each pull connects anew.
  explicit RegistryModule(std::optional<docker::Client> docker = std::nullopt)
      : docker_(std::move(docker)) {}

  static constexpr std::string_view kName = "registry";
  static constexpr Command kCommands[] = {
      {"cmd:registry_config", &RegistryModule::registry_config},
      {"cmd:stage_engine_image", &RegistryModule::stage_engine_image}};

  ModuleStatus status(const ModuleContext& ctx) override;

 private:
  std::optional<docker::Client> docker_;
};

}  // namespace zorv::registry
