// cmd:refresh_cache_status: the cache disks and the origin probed afresh and published.
#include "cache/status.h"
#include "modules/staging/staging_module.h"

namespace zorv::staging {

boost::asio::awaitable<HandlerResult> StagingModule::handle_refresh_cache_status(Call call) {
  auto refresh = cache::refresh_cache_status(std::move(call.ctx));
  co_return co_await std::move(refresh);
}

}  // namespace zorv::staging
