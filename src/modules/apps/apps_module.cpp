/*
 * Turns each companion-app command's payload into its own type and passes it to the hostapps
 * function that does the work. A payload that read_app_payload refuses ends the command with that
 * error before any work starts. Preflight, pull, launch and network removal await what hostapps
 * returns, while the data purge is put on the blocking pool here.
 */
#include "modules/apps/apps_module.h"

#include <string>

#include "common/async/runtime.h"
#include "hostapps/companion.h"
#include "hostapps/companion_launch.h"
#include "hostapps/companion_preflight.h"

namespace zorv::modules::apps {

namespace {

using hostapps::read_app_payload;

}  // namespace

boost::asio::awaitable<HandlerResult> AppsModule::preflight(Call call) {
  auto payload = read_app_payload<hostapps::PreflightPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto checking = hostapps::app_preflight(std::move(*payload), call.ctx);
  co_return co_await std::move(checking);
}

boost::asio::awaitable<HandlerResult> AppsModule::pull(Call call) {
  auto payload = read_app_payload<hostapps::PullPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto pulling = hostapps::pull_app_image(std::move(*payload), call.ctx);
  co_return co_await std::move(pulling);
}

boost::asio::awaitable<HandlerResult> AppsModule::launch(Call call) {
  auto payload = read_app_payload<hostapps::LaunchPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto launching = hostapps::launch_app(std::move(*payload), call.ctx);
  co_return co_await std::move(launching);
}

boost::asio::awaitable<HandlerResult> AppsModule::network_remove(Call call) {
  auto payload = read_app_payload<hostapps::NetworkPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto removing = hostapps::remove_app_network(std::move(*payload));
  co_return co_await std::move(removing);
}

boost::asio::awaitable<HandlerResult> AppsModule::purge_data(Call call) {
  auto payload = read_app_payload<hostapps::PurgePayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  // purge_app_data is called as a plain function, which would hold up the coroutine's thread, so
  // it runs as a blocking job. The job owns both values: the path is copied and the subdirectory
  // is moved out of the payload.
  auto job =
      async::blocking([path = call.ctx->manifest_path, subdir = std::move(payload->data_subdir)] {
        return hostapps::purge_app_data(path, subdir);
      });
  co_return co_await std::move(job);
}

// The answer is fixed and the Docker Engine is not asked, so true does not mean that a command
// would succeed.
ModuleStatus AppsModule::status(const ModuleContext&) {
  return {std::string(kName), true, "companion application containers"};
}

}  // namespace zorv::modules::apps
