// cmd:scan_model_caches: model caches on the host beyond the node's configured ones.
#include "cache/audit.h"
#include "modules/staging/staging_module.h"

namespace zorv::staging {

boost::asio::awaitable<HandlerResult> StagingModule::handle_scan_model_caches(Call call) {
  auto run = cache::scan_model_caches(std::move(call.ctx));
  co_return co_await std::move(run);
}

}  // namespace zorv::staging
