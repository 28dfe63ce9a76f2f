// cmd:list_unowned_models: model directories of the primary hub the worker does not own.
#include "cache/audit.h"
#include "modules/staging/staging_module.h"

namespace zorv::staging {

boost::asio::awaitable<HandlerResult> StagingModule::handle_list_unowned_models(Call call) {
  auto run = cache::list_unowned_models(std::move(call.ctx));
  co_return co_await std::move(run);
}

}  // namespace zorv::staging
