/*
 * Answers every recipe launch with a not-implemented error, reading neither payload nor context.
 */
#include "engine/launch_recipe.h"

namespace zorv::engine {

boost::asio::awaitable<HandlerResult> handle_launch_recipe(boost::json::value, ContextPtr) {
  co_return std::unexpected(not_implemented_error("cmd:launch_recipe"));
}

}  // namespace zorv::engine
