// The `apps` command module: companion application containers on the local Docker Engine (image
// pull, installation preflight, launch, network removal, data purge). No state between commands,
// no background tasks; available under either engine runtime.
#pragma once

#include <string_view>

#include "core/module.h"

namespace zorv::modules::apps {

class AppsModule final : public TableModule<AppsModule> {
  boost::asio::awaitable<HandlerResult> preflight(Call call);
  boost::asio::awaitable<HandlerResult> pull(Call call);
  boost::asio::awaitable<HandlerResult> launch(Call call);
  boost::asio::awaitable<HandlerResult> network_remove(Call call);
  boost::asio::awaitable<HandlerResult> purge_data(Call call);

 public:
  static constexpr std::string_view kName = "apps";
  static constexpr Command kCommands[] = {
      {"cmd:app_preflight", &AppsModule::preflight},
      {"cmd:app_pull", &AppsModule::pull},
      {"cmd:app_launch", &AppsModule::launch},
      {"cmd:app_network_remove", &AppsModule::network_remove},
      {"cmd:app_purge_data", &AppsModule::purge_data},
  };

  ModuleStatus status(const ModuleContext& ctx) override;
};

}  // namespace zorv::modules::apps
