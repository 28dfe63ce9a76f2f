// cmd:stage_resources, cmd:cancel_stage_resources, cmd:list_stage_operations,
// cmd:update_stage_limits and the unlisted cmd:extend_stage_sources: a model (and an engine
// image) staged under a registered stage operation, and that operation's controls.
#include "cache/stage_operation.h"
#include "modules/staging/staging_module.h"
#include "staging/stage_command.h"

namespace zorv::staging {

// A payload that cannot be read returns read_payload's error as it is, before stage_resources is
// called. An error from the staging itself is wrapped by ModuleError::failed instead.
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
  // The context and the parsed command are both moved into the operation, so neither may be used
  // after this line.
  auto cancel = cancel_stage_resources(std::move(call.ctx), std::move(*command));
  auto result = co_await std::move(cancel);
  if (!result) co_return std::unexpected(ModuleError::failed(std::move(result.error())));
  co_return std::move(*result);
}

// The call stays unnamed because its payload and context play no part, so a malformed payload
// cannot make this handler fail.
boost::asio::awaitable<HandlerResult> StagingModule::handle_list_stage_operations(Call) {
  co_return list_stage_operations();
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_update_stage_limits(Call call) {
  auto limits = read_payload<StageOperationLimits>(call.payload);
  if (!limits) co_return std::unexpected(std::move(limits.error()));
  // No context is handed over: the new limits are the whole input.
  auto update = update_stage_limits(std::move(*limits));
  auto result = co_await std::move(update);
  if (!result) co_return std::unexpected(ModuleError::failed(std::move(result.error())));
  co_return std::move(*result);
}

boost::asio::awaitable<HandlerResult> StagingModule::handle_extend_stage_sources(Call call) {
  auto payload = read_payload<ExtendStageSourcesPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  // There is nothing to await here and no error to wrap. What extend_stage_sources returns becomes
  // the handler's result directly, so its type must convert to HandlerResult.
  co_return extend_stage_sources(*payload);
}

}  // namespace zorv::staging
