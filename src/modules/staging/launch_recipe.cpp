// cmd:launch_recipe: starting an engine from a recipe.
#include "staging/launch_recipe.h"

#include "modules/staging/staging_module.h"

namespace zorv::staging {

boost::asio::awaitable<HandlerResult> StagingModule::handle_launch_recipe(Call call) {
  auto launch = staging::handle_launch_recipe(std::move(call.payload), std::move(call.ctx));
  co_return co_await std::move(launch);
}

}  // namespace zorv::staging
