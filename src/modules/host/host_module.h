// The `host` command module: the controller browses the host's folders and creates one, under the
// fixed host path policy. No state, no background tasks.
#pragma once

#include <string_view>

#include "core/module.h"

namespace zorv::modules::host {

class HostModule final : public TableModule<HostModule> {
  boost::asio::awaitable<HandlerResult> mkdir(Call call);
  boost::asio::awaitable<HandlerResult> browse(Call call);

 public:
  static constexpr std::string_view kName = "host";
  static constexpr Command kCommands[] = {{"cmd:host_mkdir", &HostModule::mkdir},
                                          {"cmd:host_browse", &HostModule::browse}};

  // The process runtime has no host folders to offer: the module is then unavailable.
  explicit HostModule(bool process_runtime = false) : process_runtime_(process_runtime) {}

  ModuleStatus status(const ModuleContext& ctx) override;

 private:
  bool process_runtime_;
};

}  // namespace zorv::modules::host
