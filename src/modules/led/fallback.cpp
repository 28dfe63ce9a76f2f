#include "modules/led/fallback.h"

#include <string>
#include <vector>

#include "common/async/runtime.h"
#include "common/text/text.h"
#include "core/manifest.h"
#include "hostapps/docker_cli.h"

namespace zorv::modules::led {
namespace {

// Letters, digits and # , - . = _ only, 1 to 64 bytes: nothing a program could read as a path
// trick or an option value with spaces.
bool allowed_led_argument(std::string_view arg) {
  if (arg.empty() || arg.size() > 64) return false;
  for (const char c : arg) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '#' || c == ',' || c == '-' || c == '.' || c == '=' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<HandlerResult> run_led_binary(boost::json::value payload, ContextPtr ctx) {
  auto manifest = parse_node_manifest(ctx->manifest_path);
  if (!manifest) co_return std::unexpected(ModuleError::failed(std::move(manifest.error())));
  std::vector<std::string> args;
  if (const auto* list = payload.as_object().if_contains("args"); list && list->is_array()) {
    for (const auto& v : list->get_array()) {
      if (v.is_string()) args.emplace_back(v.get_string());
    }
  }
  const auto& program = manifest->led_binary;
  if (!program || text::trim(*program).empty()) {
    co_return std::unexpected(ModuleError::unavailable("no ledBinary configured in the manifest"));
  }
  for (const auto& arg : args) {
    if (!allowed_led_argument(arg)) {
      co_return std::unexpected(
          ModuleError::bad_payload("led argument contains characters that are not allowed"));
    }
  }
  // The wait has no time limit, so it happens on the blocking pool, never on a runtime thread;
  // aborting the command ends the program there.
  const StopOnExit stop_on_abort{std::make_shared<CaptureStop>()};
  auto job =
      async::blocking([program = *program, args = std::move(args), stop = stop_on_abort.stop] {
        return hostapps::DockerCli(program, "led binary").run(args, stop.get());
      });
  auto ran = co_await std::move(job);
  if (!ran) co_return std::unexpected(ModuleError::failed(std::move(ran.error())));
  boost::json::object reply;
  reply["ok"] = ran->exit_code == 0;
  if (ran->exit_code) {
    reply["code"] = *ran->exit_code;
  } else {
    reply["code"] = nullptr;
  }
  reply["stdout"] = ran->out;
  reply["stderr"] = ran->err;
  co_return boost::json::value(std::move(reply));
}

}  // namespace zorv::modules::led
