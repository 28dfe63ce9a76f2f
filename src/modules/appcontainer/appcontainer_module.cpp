/*
 * Carries out the commands that change the node manifest and the app container it defines. Apply
 * and update take the same path: refuse under the process runtime, read the manifest, then run the
 * container work as one blocking job. They part when the manifest defines no app container: apply
 * fails, while update hands its payload to the self-update function given at construction. The
 * manifest command patches the file first and then rebuilds the cache inventory from the result.
 */
#include "modules/appcontainer/appcontainer_module.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <exception>
#include <optional>

#include "cache/inventory.h"
#include "common/async/runtime.h"
#include "common/panic.h"
#include "common/text/text.h"
#include "core/manifest.h"
#include "core/node_paths.h"
#include "common/async/task.h"
#include "gateway/ports.h"
#include "gateway/relay_gate.h"
#include "handover/old_side.h"
#include "hostapps/manifest_apply.h"

namespace zorv::modules::appcontainer {

namespace {

namespace bj = boost::json;

constexpr std::string_view kProcessRuntimeRefusal =
    "host application and self-update unavailable in process runtime";
constexpr std::string_view kNoAppContainer =
    "no app container in manifest (this node runs GPU workloads only)";

// The manifest when it defines an app container (a non-blank image); an unreadable or invalid
// manifest defines none.
std::optional<Manifest> app_manifest(const std::filesystem::path& path) {
  auto m = parse_node_manifest(path);
  if (!m || text::trim(m->image).empty()) return std::nullopt;
  return std::move(*m);
}

boost::asio::awaitable<std::optional<Manifest>> read_app_manifest(ContextPtr ctx) {
  // The file is read and parsed on the blocking pool, from a copy of the path, so the coroutine's
  // thread does not wait on the disk.
  auto job = async::blocking([path = ctx->manifest_path] { return app_manifest(path); });
  co_return co_await std::move(job);
}

// Runs `work` as the command's one blocking job. An exception escaping it is a bug: it is
// reported as a panic and the controller hears "apply task panicked: ...".
template <class F>
boost::asio::awaitable<HandlerResult> run_job(F work) {
  auto job = async::blocking([work = std::move(work)]() -> std::expected<bj::object, std::string> {
    try {
      return work();
    } catch (...) {
      // The exception is described here, inside the handler, because it is the current exception
      // only until the catch block ends.
      PanicInfo info = describe_current_exception("blocking job");
      report_panic(info);
      return std::unexpected("apply task panicked: " + info.message);
    }
  });
  auto done = co_await std::move(job);
  // An error returned by the work and an exception caught above arrive here alike, as a string,
  // and both become a failed ModuleError.
  if (!done) co_return std::unexpected(ModuleError::failed(std::move(done.error())));
  co_return bj::value(std::move(*done));
}

}  // namespace

boost::asio::awaitable<HandlerResult> self_update_not_built(bj::value, ContextPtr) {
  co_return std::unexpected(not_implemented_error("cmd:host_update"));
}

handover::SelfUpdateInputs self_update_inputs(const ModuleContext& ctx) {
  handover::SelfUpdateInputs inputs;
  inputs.data_gateway_enabled = gateway::data_gateway_enabled();
  const std::uint16_t bound = gateway::bound_data_port();
  // A bound port of 0 counts as none. With 0 bound and data_gateway_port() giving 9000, the update
  // gets 9000; with 9001 bound it gets 9001.
  inputs.current_data_port = bound != 0 ? bound : gateway::data_gateway_port();
  inputs.base_data_port = gateway::data_port_from_env();
  inputs.runtime_dir = ctx.runtime_dir;
  // front() on an empty list is undefined, so without a configured address controller_url keeps
  // its default.
  if (!ctx.config.controller_urls.empty())
    inputs.controller_url = ctx.config.controller_urls.front();
  return inputs;
}

handover::OldSideOptions old_side_options() {
  handover::OldSideOptions options;
  options.gate = {.stop_accepting = gateway::relay_stop_accepting_streams,
                  .resume_accepting = gateway::relay_resume_accepting_streams,
                  .active_count = gateway::relay_active_stream_count};
  return options;
}

boost::asio::awaitable<HandlerResult> worker_self_update(bj::value payload, ContextPtr ctx) {
  auto inputs = self_update_inputs(*ctx);
  // The old side outlives the command and the session: its tasks belong to the process.
  const auto ex = co_await boost::asio::this_coro::executor;
  // The executor is captured by value, so the callback does not depend on this coroutine's frame
  // for it.
  inputs.start_old_side = [ex](handover::OldGenerationContext context) {
    // The watch is made in a statement of its own because the next one moves the context away, and
    // context.replacement must be read before that.
    auto watch = handover::ReplacementWatch::start(ex, context.replacement);
    async::spawn(async::unstranded(ex),
                 handover::run_handover_old_side(std::move(context), std::move(watch),
                                                 old_side_options()),
                 "handover-old-side");
  };
  auto updating = handover::host_update_self_update(std::move(payload), std::move(inputs));
  co_return co_await std::move(updating);
}

boost::asio::awaitable<HandlerResult> AppContainerModule::apply(Call call) {
  // Checked before the manifest is read, so under the process runtime the answer is this refusal
  // whatever the manifest holds.
  if (process_runtime_) {
    co_return std::unexpected(ModuleError::unavailable(std::string(kProcessRuntimeRefusal)));
  }
  auto reading = read_app_manifest(call.ctx);
  auto manifest = co_await std::move(reading);
  if (!manifest) co_return std::unexpected(ModuleError::failed(std::string(kNoAppContainer)));
  // The job takes its own copies of the directory and the options, so the work on the blocking
  // pool reads neither the module nor the context.
  auto job = run_job([m = std::move(*manifest), dir = call.ctx->runtime_dir, options = replace_] {
    return hostapps::replace_app_container(m, dir, options);
  });
  co_return co_await std::move(job);
}

boost::asio::awaitable<HandlerResult> AppContainerModule::update(Call call) {
  if (process_runtime_) {
    co_return std::unexpected(ModuleError::unavailable(std::string(kProcessRuntimeRefusal)));
  }
  auto reading = read_app_manifest(call.ctx);
  auto manifest = co_await std::move(reading);
  // A manifest that cannot be parsed or has a blank image also comes here, as app_manifest gives
  // nothing for it. The command's payload is used on this path only; the container update works
  // from the manifest.
  if (!manifest) {
    auto updating = self_update_(std::move(call.payload), call.ctx);
    co_return co_await std::move(updating);
  }
  auto job = run_job([m = std::move(*manifest), dir = call.ctx->runtime_dir, options = replace_] {
    return hostapps::update_app_container(m, dir, options);
  });
  co_return co_await std::move(job);
}

boost::asio::awaitable<HandlerResult> AppContainerModule::manifest(Call call) {
  if (process_runtime_) {
    co_return std::unexpected(ModuleError::unavailable(std::string(kProcessRuntimeRefusal)));
  }
  const bj::object* payload = call.payload.if_object();
  // A payload that is not an object and an object without the key both leave the pointer null and
  // get the same error. The patch's own type is not checked here.
  const bj::value* patch = payload != nullptr ? payload->if_contains("patch") : nullptr;
  if (patch == nullptr) {
    co_return std::unexpected(ModuleError::failed("cmd:host_manifest requires a 'patch' object"));
  }
  // The patch is copied, since the pointer leads into the call's payload and the job runs on
  // another thread.
  auto job = run_job([path = call.ctx->manifest_path, patch = *patch] {
    return hostapps::apply_manifest(path, patch);
  });
  auto applied = co_await std::move(job);
  // After a failed change the inventory is left as it was.
  if (!applied) co_return applied;
  // The cache folders may have moved: the inventory is rebuilt from them before the answer.
  auto load =
      async::blocking([path = call.ctx->manifest_path] { return load_manifest_cache_paths(path); });
  auto paths = co_await std::move(load);
  // The manifest was just written by this command; one broken since has its own warning.
  if (paths) {
    auto refresh = cache::refresh_cache_inventory(std::move(*paths));
    co_await std::move(refresh);
  }
  // The answer is the result of the manifest change, even when the cache paths could not be
  // loaded.
  co_return applied;
}

ModuleStatus AppContainerModule::status(const ModuleContext& ctx) {
  if (process_runtime_) {
    return {std::string(kName), false, "host application controls unavailable in process runtime"};
  }
  // The flag is true with or without an app container, since the manifest command needs none and
  // can add one.
  const bool configured = app_manifest(ctx.manifest_path).has_value();
  return {std::string(kName), true,
          configured ? "app container configured" : "inert (no app container in manifest)"};
}

}  // namespace zorv::modules::appcontainer
