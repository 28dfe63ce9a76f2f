// The router on controller frames that end a session or complete a pending request, and the
// controller-address rule it applies to a leader address taken from the network. A frame may end
// the session only with a well-formed URL.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/module.h"
#include "core/ws_message.h"
#include "engine/forward_policy.h"
#include "link/router.h"
#include "link/session.h"

namespace {

void check_url(const std::string& url) {
  if (!url.starts_with("wss://") || !url.ends_with("/ws/worker")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_url(zorv::ws_url_for_address(text));
  if (auto parsed = zorv::controller_host_port(text); parsed && parsed->host.empty()) std::abort();
  for (const auto& entry : zorv::parse_forward_allowed_hosts(text)) {
    if (entry.host.empty() && !entry.port) continue;
    for (char c : entry.host) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }

  // Frames that would write credential files or start commands are left to the unit tests.
  auto message = zorv::parse_ws_message(text);
  if (!message || message->type == "controller:register_ack" ||
      (message->type.starts_with("cmd:") && message->type != "cmd:eviction_advice_response" &&
       message->type != "cmd:transfer_grant_refresh_response")) {
    return 0;
  }
  static boost::asio::io_context io;
  zorv::RouterInputs inputs{std::make_shared<zorv::ModuleContext>(),
                            std::make_shared<zorv::ModuleList>(),
                            std::make_shared<zorv::CommandTasks>(), io.get_executor()};
  auto end = zorv::route_controller_message(text, inputs);
  if (end && end->is<zorv::SessionEnd::LeaderRedirect>()) {
    check_url(end->as<zorv::SessionEnd::LeaderRedirect>().url);
  }
  return 0;
}
