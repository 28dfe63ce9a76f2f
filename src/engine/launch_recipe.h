// The engine launch from a recipe, which the staging module routes cmd:launch_recipe to. Engines
// are not built yet: the launch answers that it is not implemented.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/module.h"

namespace zorv::engine {

boost::asio::awaitable<HandlerResult> handle_launch_recipe(boost::json::value payload,
                                                           ContextPtr ctx);

}  // namespace zorv::engine
