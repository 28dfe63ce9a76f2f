// The command line: informational options, refused options, subcommand dispatch, exit codes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zorv {

// What the command line calls of services that start-up wires in.
struct CliServices {
  // The self-update's crash-loop check, run by `apply` before anything else: false when it has
  // just rolled a crash-looping update back (the command then exits 70). None: start-up goes on.
  bool (*crash_loop_check)() = nullptr;
};

// The services of this build.
CliServices default_cli_services();

// Tests only, in a sandbox (ZORV_TEST_ROOT): the share ZORV_TEST_HOLD_POOL_SHARE names has its
// jobs hang until the test lets them go.
void hold_pool_share_from_test_environment();

// Runs the command line to completion and returns the process exit code.
boost::asio::awaitable<int> cli_dispatch(std::vector<std::string> args,
                                         CliServices services = default_cli_services());

// The value of `name` ("--opt value" or "--opt=value"); the first match decides.
std::optional<std::string> cli_option_value(const std::vector<std::string>& args,
                                            std::string_view name);

// The process entry: builds the runtime, runs cli_dispatch and ends the process with its exit
// code through async::exit_process; never returns.
[[noreturn]] int worker_main(int argc, char** argv);

}  // namespace zorv
