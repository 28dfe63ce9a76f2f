// cmd:describe_model_files: the weights manifest of an exact revision in the primary cache.
#include "modules/staging/staging_module.h"
#include "staging/describe.h"

namespace zorv::staging {

boost::asio::awaitable<HandlerResult> StagingModule::handle_describe_model_files(Call call) {
  auto run = cache::describe_model_files(std::move(call.ctx), std::move(call.payload));
  co_return co_await std::move(run);
}

}  // namespace zorv::staging
