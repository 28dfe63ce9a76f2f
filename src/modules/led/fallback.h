// The manifest's ledBinary program, for nodes whose lighting an external tool drives.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/module.h"

namespace zorv::modules::led {

// Runs the program with the checked text arguments of `payload.args` (no shell, standard input
// from /dev/null, no time limit), waited for on the blocking pool. Each output is kept up to
// 1 MiB; aborting the command kills the program's process group and reaps it.
boost::asio::awaitable<HandlerResult> run_led_binary(boost::json::value payload, ContextPtr ctx);

}  // namespace zorv::modules::led
