// cmd:evict_stale: models and engine images unused for longer than the payload allows, removed
// with the controller's consent.
#include "cache/eviction.h"
#include "modules/staging/staging_module.h"

namespace zorv::staging {

boost::asio::awaitable<HandlerResult> StagingModule::handle_evict_stale(Call call) {
  auto sweep = cache::evict_stale(std::move(call.payload), std::move(call.ctx));
  co_return co_await std::move(sweep);
}

}  // namespace zorv::staging
