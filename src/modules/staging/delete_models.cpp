// cmd:delete_unowned_model, cmd:delete_cached_model, cmd:delete_cached_model_files and
// cmd:delete_origin_model: removing a model, or one quantisation group of it, from the primary
// cache or the shared origin.
#include "cache/maintenance.h"
#include "modules/staging/staging_module.h"

namespace zorv::staging {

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

}  // namespace zorv::staging
