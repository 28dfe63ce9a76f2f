// cmd:probe_origin: whether the shared origin is configured and readable, how fast it reads and
// which revision of a repository it holds.
#include "modules/staging/staging_module.h"
#include "staging/describe.h"

namespace zorv::staging {

boost::asio::awaitable<HandlerResult> StagingModule::handle_probe_origin(Call call) {
  auto run = cache::probe_origin(std::move(call.ctx), std::move(call.payload));
  co_return co_await std::move(run);
}

}  // namespace zorv::staging
