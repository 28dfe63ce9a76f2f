// The staging module: every model-cache and model-staging command of the controller enters here.
// Each handler is defined in the file named for its command (delete_models.cpp and
// stage_commands.cpp hold their families); the table below is the dispatch.
#pragma once

#include <expected>
#include <utility>

#include "common/json/read.h"
#include "core/module.h"

namespace zorv::staging {

class StagingModule final : public TableModule<StagingModule> {
  // A payload read into its record; a failure is the JSON reader's message, unchanged.
  template <class T>
  static std::expected<T, ModuleError> read_payload(const boost::json::value& payload) {
    auto r = json::read<T>(payload);
    if (!r) return std::unexpected(ModuleError::failed(r.error().message));
    return std::move(*r);
  }

  // Declared before the table that names them.
  boost::asio::awaitable<HandlerResult> handle_stage_resources(Call call);
  boost::asio::awaitable<HandlerResult> handle_cancel_stage_resources(Call call);
  boost::asio::awaitable<HandlerResult> handle_list_stage_operations(Call call);
  boost::asio::awaitable<HandlerResult> handle_update_stage_limits(Call call);
  boost::asio::awaitable<HandlerResult> handle_extend_stage_sources(Call call);
  boost::asio::awaitable<HandlerResult> handle_update_inference_pressure(Call call);
  boost::asio::awaitable<HandlerResult> handle_launch_recipe(Call call);
  boost::asio::awaitable<HandlerResult> handle_refresh_cache_status(Call call);
  boost::asio::awaitable<HandlerResult> handle_delete_unowned_model(Call call);
  boost::asio::awaitable<HandlerResult> handle_delete_cached_model(Call call);
  boost::asio::awaitable<HandlerResult> handle_delete_cached_model_files(Call call);
  boost::asio::awaitable<HandlerResult> handle_delete_origin_model(Call call);
  boost::asio::awaitable<HandlerResult> handle_evict_stale(Call call);
  boost::asio::awaitable<HandlerResult> handle_seed_model_to_origin(Call call);
  boost::asio::awaitable<HandlerResult> handle_describe_model_files(Call call);
  boost::asio::awaitable<HandlerResult> handle_probe_origin(Call call);
  boost::asio::awaitable<HandlerResult> handle_scan_model_caches(Call call);
  boost::asio::awaitable<HandlerResult> handle_list_unowned_models(Call call);
  boost::asio::awaitable<HandlerResult> handle_pull_inventory(Call call);

 public:
  static constexpr std::string_view kName = "staging";
  static constexpr Command kCommands[] = {
      {"cmd:stage_resources", &StagingModule::handle_stage_resources},
      {"cmd:cancel_stage_resources", &StagingModule::handle_cancel_stage_resources},
      {"cmd:list_stage_operations", &StagingModule::handle_list_stage_operations},
      {"cmd:update_stage_limits", &StagingModule::handle_update_stage_limits},
      {"cmd:update_inference_pressure", &StagingModule::handle_update_inference_pressure},
      {"cmd:launch_recipe", &StagingModule::handle_launch_recipe},
      {"cmd:refresh_cache_status", &StagingModule::handle_refresh_cache_status},
      {"cmd:describe_model_files", &StagingModule::handle_describe_model_files},
      {"cmd:probe_origin", &StagingModule::handle_probe_origin},
      {"cmd:scan_model_caches", &StagingModule::handle_scan_model_caches},
      {"cmd:list_unowned_models", &StagingModule::handle_list_unowned_models},
      {"cmd:delete_unowned_model", &StagingModule::handle_delete_unowned_model},
      {"cmd:delete_cached_model", &StagingModule::handle_delete_cached_model},
      {"cmd:delete_cached_model_files", &StagingModule::handle_delete_cached_model_files},
      {"cmd:delete_origin_model", &StagingModule::handle_delete_origin_model},
      {"cmd:evict_stale", &StagingModule::handle_evict_stale},
      {"cmd:seed_model_to_origin", &StagingModule::handle_seed_model_to_origin},
      {"cmd:pull_inventory", &StagingModule::handle_pull_inventory},
  };
  // Handled but deliberately not advertised: the controller's dispatcher routes by the list above,
  // so only a direct caller reaches it.
  static constexpr Command kUnlistedCommands[] = {
      {"cmd:extend_stage_sources", &StagingModule::handle_extend_stage_sources},
  };

  // A bare failure, without the "capability unavailable: " prefix.
  static ModuleError foreign_command(std::string_view command) {
    return ModuleError::failed("staging owns no command " + std::string(command));
  }

  // The model-hub watcher and the storage status report, republished every 30 minutes.
  std::vector<async::TaskHandle> background_tasks(ContextPtr ctx,
                                                  boost::asio::any_io_executor ex) override;
  // Looks at the primary hub directory; always available.
  ModuleStatus status(const ModuleContext& ctx) override;
  // How the hub watch follows the primary hub: {"modelHubWatch": {"mode", "detail"}}, the mode
  // "starting", "watching" or "rescan", the detail why the watch cannot be had (else null).
  std::optional<boost::json::value> status_report(const ModuleContext& ctx) override;
  // A launch recipe's reading errors are all bad payloads; the other commands' are bare.
  RepeatedKey repeated_payload_key(std::string_view command) const override {
    return command == "cmd:launch_recipe" ? RepeatedKey::kRefuseAsPayload : RepeatedKey::kRefuse;
  }
};

}  // namespace zorv::staging
