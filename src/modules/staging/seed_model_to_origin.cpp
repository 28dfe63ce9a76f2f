// cmd:seed_model_to_origin: a complete model of the primary cache published into the shared
// origin.
#include "modules/staging/staging_module.h"
#include "staging/seed.h"

namespace zorv::staging {

boost::asio::awaitable<HandlerResult> StagingModule::handle_seed_model_to_origin(Call call) {
  auto seed = seed_model_to_origin(std::move(call.payload), std::move(call.ctx));
  auto seeded = co_await std::move(seed);
  if (seeded) co_return std::move(*seeded);
  auto& failure = seeded.error();
  if (failure.tag)
    co_return std::unexpected(ModuleError::failed(std::move(failure.text), *failure.tag));
  co_return std::unexpected(ModuleError::failed(std::move(failure.text)));
}

}  // namespace zorv::staging
