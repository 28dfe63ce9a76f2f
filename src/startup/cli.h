// The command line: informational options, refused options, subcommand dispatch, exit codes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zorv {

// Runs the command line to completion and returns the process exit code.
boost::asio::awaitable<int> cli_dispatch(std::vector<std::string> args);

// The value of `name` ("--opt value" or "--opt=value"); the first match decides.
std::optional<std::string> cli_option_value(const std::vector<std::string>& args,
                                            std::string_view name);

// The process entry: builds the runtime, runs cli_dispatch, returns the exit code.
int worker_main(int argc, char** argv);

}  // namespace zorv
