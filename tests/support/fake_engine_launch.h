// The benchmark tests' stand-in for cmd:launch_recipe: the fake engine image run by the Docker CLI,
// answered as the recipe launch answers.
#pragma once

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "core/module.h"
#include "support/docker_api_proxy.h"

namespace zorv::test {

// `docker run -d` of `image` under `name`, its port published on loopback, with `command` after the
// image (the image's own when empty).
inline boost::asio::awaitable<HandlerResult> run_engine_container(std::string name,
                                                                  std::uint16_t port,
                                                                  std::vector<std::string> command,
                                                                  std::string image) {
  std::vector<std::string> args = {"run",    "-d",
                                   "--name", name,
                                   "-e",     fmt::format("ENGINE_PORT={}", port),
                                   "-p",     fmt::format("127.0.0.1:{}:{}", port, port),
                                   image};
  args.insert(args.end(), command.begin(), command.end());
  // The CLI waits for the daemon: off the runtime thread, as the real launch's Docker calls are.
  auto running = async::blocking([args = std::move(args)] { return docker_cli(args); });
  const std::string id = co_await std::move(running);
  boost::json::object reply;
  reply["dockerContainerId"] = id;
  reply["apiPort"] = port;
  reply["engineHost"] = "127.0.0.1";
  co_return boost::json::value(std::move(reply));
}

}  // namespace zorv::test
