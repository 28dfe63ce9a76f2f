// The `appcontainer` command module: the controller changes the node manifest, (re)creates the
// node's own application container from it, and updates that container or, on a node that runs
// GPU workloads only, the worker itself. No state, no background tasks; the container and file
// work runs on the blocking pool, one job per command.
#pragma once

#include <string_view>

#include "core/module.h"
#include "handover/self_update.h"
#include "hostapps/app_container.h"

namespace zorv::modules::appcontainer {

// The worker's own update, which cmd:host_update runs when the manifest defines no app container.
using SelfUpdate = boost::asio::awaitable<HandlerResult> (*)(boost::json::value payload,
                                                             ContextPtr ctx);

// "not implemented: cmd:host_update": what a module built without the self-update answers.
boost::asio::awaitable<HandlerResult> self_update_not_built(boost::json::value payload,
                                                            ContextPtr ctx);

// The worker's own update (handover/self_update.h) with this process's data-gateway ports and the
// session's runtime directory and controller address.
handover::SelfUpdateInputs self_update_inputs(const ModuleContext& ctx);
boost::asio::awaitable<HandlerResult> worker_self_update(boost::json::value payload,
                                                         ContextPtr ctx);

class AppContainerModule final : public TableModule<AppContainerModule> {
  boost::asio::awaitable<HandlerResult> apply(Call call);
  boost::asio::awaitable<HandlerResult> update(Call call);
  boost::asio::awaitable<HandlerResult> manifest(Call call);

 public:
  static constexpr std::string_view kName = "appcontainer";
  static constexpr Command kCommands[] = {{"cmd:host_apply", &AppContainerModule::apply},
                                          {"cmd:host_update", &AppContainerModule::update},
                                          {"cmd:host_manifest", &AppContainerModule::manifest}};

  explicit AppContainerModule(bool process_runtime = false,
                              SelfUpdate self_update = &self_update_not_built,
                              hostapps::ReplaceOptions replace = {})
      : process_runtime_(process_runtime),
        self_update_(self_update),
        replace_(std::move(replace)) {}

  // Reads the manifest on every call.
  ModuleStatus status(const ModuleContext& ctx) override;

 private:
  bool process_runtime_;
  SelfUpdate self_update_;
  hostapps::ReplaceOptions replace_;
};

}  // namespace zorv::modules::appcontainer
