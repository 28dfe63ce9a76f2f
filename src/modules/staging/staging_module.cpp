#include "modules/staging/staging_module.h"

#include <system_error>

#include "cache/hub_layout.h"
#include "core/node_paths.h"
#include "engine/launch_recipe.h"
#include "modules/cache/audit.h"
#include "modules/cache/describe.h"
#include "modules/cache/eviction.h"
#include "modules/cache/maintenance.h"
#include "modules/cache/status.h"
#include "modules/cache/watch.h"
#include "modules/staging/seed.h"
#include "modules/staging/stage_command.h"
#include "modules/staging/stage_operation.h"
#include "modules/traffic/traffic_gate.h"

namespace zorv::staging {

namespace {

// A payload read into its record; a failure is the JSON reader's message, unchanged.
template <class T>
std::expected<T, ModuleError> read_payload(const boost::json::value& payload) {
  auto r = json::read<T>(payload);
  if (!r) return std::unexpected(ModuleError::failed(r.error().message));
  return std::move(*r);
}

}  // namespace

boost::asio::awaitable<HandlerResult> StagingModule::handle_stage_resources(Call call) {
  auto payload = read_payload<StageResourcesPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto stage = stage_resources(std::move(call.ctx), std::move(*payload));
  auto result = co_await std::move(stage);
  if (!result) co_return std::unexpected(ModuleError::failed(std::move(result.error())));
  co_return std::move(*result);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_cancel_stage_resources(Call call) {
  auto command = read_payload<StageControlCommand>(call.payload);
  if (!command) co_return std::unexpected(std::move(command.error()));
  auto cancel = cancel_stage_resources(std::move(call.ctx), std::move(*command));
  auto result = co_await std::move(cancel);
  if (!result) co_return std::unexpected(ModuleError::failed(std::move(result.error())));
  co_return std::move(*result);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_list_stage_operations(Call) {
  co_return list_stage_operations();
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_update_stage_limits(Call call) {
  auto limits = read_payload<StageOperationLimits>(call.payload);
  if (!limits) co_return std::unexpected(std::move(limits.error()));
  auto update = update_stage_limits(std::move(*limits));
  auto result = co_await std::move(update);
  if (!result) co_return std::unexpected(ModuleError::failed(std::move(result.error())));
  co_return std::move(*result);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_extend_stage_sources(Call call) {
  auto payload = read_payload<ExtendStageSourcesPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  co_return extend_stage_sources(*payload);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_update_inference_pressure(Call call) {
  auto report = read_payload<traffic::InferencePressure>(call.payload);
  if (!report) co_return std::unexpected(std::move(report.error()));
  co_return traffic::apply_inference_pressure(*report);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_launch_recipe(Call call) {
  auto launch = engine::handle_launch_recipe(std::move(call.payload), std::move(call.ctx));
  co_return co_await std::move(launch);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_refresh_cache_status(Call call) {
  auto refresh = cache::refresh_cache_status(std::move(call.ctx));
  co_return co_await std::move(refresh);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_delete_unowned_model(Call call) {
  auto run = cache::delete_unowned_model(std::move(call.ctx), std::move(call.payload));
  co_return co_await std::move(run);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_delete_cached_model(Call call) {
  auto run = cache::delete_cached_model(std::move(call.ctx), std::move(call.payload));
  co_return co_await std::move(run);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_delete_cached_model_files(Call call) {
  auto run = cache::delete_cached_model_files(std::move(call.ctx), std::move(call.payload));
  co_return co_await std::move(run);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_delete_origin_model(Call call) {
  auto run = cache::delete_origin_model(std::move(call.ctx), std::move(call.payload));
  co_return co_await std::move(run);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_evict_stale(Call call) {
  auto sweep = cache::evict_stale(std::move(call.payload), std::move(call.ctx));
  co_return co_await std::move(sweep);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_seed_model_to_origin(Call call) {
  auto seed = seed_model_to_origin(std::move(call.payload), std::move(call.ctx));
  auto seeded = co_await std::move(seed);
  if (seeded) co_return std::move(*seeded);
  auto& failure = seeded.error();
  if (failure.tag) co_return std::unexpected(ModuleError::failed(std::move(failure.text), *failure.tag));
  co_return std::unexpected(ModuleError::failed(std::move(failure.text)));
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_describe_model_files(Call call) {
  auto run = cache::describe_model_files(std::move(call.ctx), std::move(call.payload));
  co_return co_await std::move(run);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_probe_origin(Call call) {
  auto run = cache::probe_origin(std::move(call.ctx), std::move(call.payload));
  co_return co_await std::move(run);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_scan_model_caches(Call call) {
  auto run = cache::scan_model_caches(std::move(call.ctx));
  co_return co_await std::move(run);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_list_unowned_models(Call call) {
  auto run = cache::list_unowned_models(std::move(call.ctx));
  co_return co_await std::move(run);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_pull_inventory(Call call) {
  co_return cache::pull_inventory(call.payload);
}

std::vector<async::TaskHandle> StagingModule::background_tasks(ContextPtr ctx,
                                                               boost::asio::any_io_executor ex) {
  std::vector<async::TaskHandle> tasks;
  tasks.push_back(async::spawn(ex, cache::run_model_hub_watch(ctx), "model-hub-watch"));
  tasks.push_back(async::spawn(ex, cache::report_storage_status(std::move(ctx)), "storage-status"));
  return tasks;
}

ModuleStatus StagingModule::status(const ModuleContext& ctx) {
  const auto paths = load_manifest_cache_paths(ctx.manifest_path);
  const auto hub = cache::hf_hub_subdir(paths.primary.host_path);
  std::string detail;
  std::error_code ec;
  if (!std::filesystem::exists(hub, ec)) {
    detail = "primary cache dir missing: " + hub.string();
  } else if (std::filesystem::directory_iterator(hub, ec); ec) {
    detail = "primary cache dir not readable: " + hub.string();
  } else {
    detail = "cache ready: " + hub.string();
  }
  return ModuleStatus{std::string(kName), true, std::move(detail)};
}

}  // namespace zorv::staging
