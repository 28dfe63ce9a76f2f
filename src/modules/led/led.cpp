/*
 * Answers lighting requests and reports what lighting can do on this node. A host_led call is
 * either passed to the manifest's program or checked in full, resolved to one or more LED targets
 * and run as a job on the blocking pool. Discovery results go into a cache in the shared lighting
 * state; status reports read that cache and start a background discovery when it is empty, while a
 * refresh command replaces it. Reports join the discovery to the GPU inventory by PCI address,
 * because clients name GPUs by index.
 */
#include "modules/led/led.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <utility>
#include <vector>

#include "common/async/abort.h"
#include "common/async/detached_job.h"
#include "common/async/runtime.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "core/manifest.h"
#include "gpu/backend.h"
#include "modules/led/fallback.h"
#include "rgb/led/diagnosis.h"
#include "rgb/led/led_target.h"
#include "rgb/led/session.h"

namespace zorv::modules::led {
namespace {

namespace json_ = boost::json;
using Inventory = std::vector<gpu::GpuInventoryEntry>;

constexpr std::string_view kLedModuleTarget = "gpu_zorvane_worker::modules::led";

// A missing backend and a failed read both give an empty list, so a report is still produced, only
// without GPU rows. The batch path of host_led reads the inventory itself, because there a failed
// read must be an error.
Inventory inventory_or_empty(const ModuleContext& ctx) {
  if (!ctx.gpu) return {};
  auto inventory = ctx.gpu->inventory();
  return inventory ? std::move(*inventory) : Inventory{};
}

// The keys are copied under the mutex and the JSON is built after it is released, so the lock is
// held only for the walk over the map.
json_::array active_locates(const rgb::LightingState& state) {
  std::vector<std::uint32_t> indices;
  {
    std::lock_guard lock(*state.runtime_mutex);
    for (const auto& [index, _] : state.runtime->locates) indices.push_back(index);
  }
  json_::array out;
  for (const auto i : indices) out.push_back(i);  // a map's keys are ascending already
  return out;
}

// Optional facts that the discovery did not establish are left out of the object instead of being
// sent as null, and an empty effect list is left out too. The index is a parameter because the
// record knows its card only by PCI address.
json_::object diagnostic_json(const rgb::LedGpuDiscovery& r, std::uint32_t gpu_index) {
  json_::object o;
  o["pciBdf"] = r.pci_bdf;
  o["code"] = rgb::discovery_code_text(r.code);
  o["detail"] = r.detail;
  if (r.i2c_bus) o["i2cBus"] = *r.i2c_bus;
  if (r.vendor) o["vendor"] = *r.vendor;
  if (r.chip) o["chip"] = *r.chip;
  if (r.restore_capability) o["restoreCapability"] = *r.restore_capability;
  if (!r.effects.empty()) {
    json_::array effects;
    for (const auto& e : r.effects) {
      json_::object d;
      d["id"] = e.id;
      d["label"] = e.label;
      d["colorsMin"] = e.colors_min;
      d["colorsMax"] = e.colors_max;
      d["speed"] = e.speed;
      d["brightness"] = e.brightness;
      d["direction"] = e.direction;
      effects.push_back(std::move(d));
    }
    o["effects"] = std::move(effects);
  }
  if (r.matched_by) o["matchedBy"] = rgb::matched_by_name(*r.matched_by);
  if (r.identified_by) o["identifiedBy"] = rgb::identified_by_name(*r.identified_by);
  if (r.validated_hw) o["validatedHw"] = *r.validated_hw;
  o["debug"] = rgb::led_debug_json(r);
  o["gpuIndex"] = gpu_index;
  return o;
}

// controllableGpus, activeLocateGpus and gpuDiagnostics of a discovery.
json_::object discovery_report(const rgb::LedDiscovery& discovery, const Inventory& inventory,
                               const rgb::LightingState& state) {
  json_::array controllable;
  for (const auto& card : discovery.controllable) {
    // A controllable card for which the inventory gives no index is left out, since a client could
    // not address it.
    if (auto index = rgb::led_gpu_index_for_bdf(inventory, card.pci_bdf)) {
      controllable.push_back(*index);
    }
  }
  json_::array diagnostics;
  // There is one diagnostic row per inventory entry, in inventory order. A discovery record that
  // matches no entry gets no row.
  for (const auto& entry : inventory) {
    // A missing bus id and one that cannot be normalized both end as an error here, and so both
    // get the NoPciBusId row. The error text itself is not used.
    auto bdf = entry.pci_bus_id ? rgb::normalize_pci_bdf(*entry.pci_bus_id)
                                : std::expected<std::string, std::string>(std::unexpected(""));
    if (!bdf) {
      diagnostics.push_back(
          {{"gpuIndex", entry.index},
           {"code", rgb::discovery_code_text(rgb::LedDiscoveryCode::NoPciBusId)},
           {"detail", rgb::discovery_code_detail(rgb::LedDiscoveryCode::NoPciBusId)}});
      continue;
    }
    // The match is an exact comparison with the normalized address, so the discovery records have
    // to carry the same normal form.
    const auto record = std::ranges::find(discovery.gpus, *bdf, &rgb::LedGpuDiscovery::pci_bdf);
    // The GPU has a valid address but the discovery holds no record for it. After an empty
    // discovery, every GPU with a valid address takes this branch.
    if (record == discovery.gpus.end()) {
      json_::object o;
      o["gpuIndex"] = entry.index;
      o["pciBdf"] = *bdf;
      o["code"] = rgb::discovery_code_text(rgb::LedDiscoveryCode::NoI2cAdapter);
      o["detail"] = rgb::discovery_code_detail(rgb::LedDiscoveryCode::NoI2cAdapter);
      diagnostics.push_back(std::move(o));
      continue;
    }
    diagnostics.push_back(diagnostic_json(*record, entry.index));
  }
  json_::object o;
  o["controllableGpus"] = std::move(controllable);
  o["activeLocateGpus"] = active_locates(state);
  o["gpuDiagnostics"] = std::move(diagnostics);
  return o;
}

// The cache is written and read only as a whole value under its mutex; readers copy it out and
// work on the copy.
void store_discovery(const rgb::LightingState& state, rgb::LedDiscovery discovery) {
  std::lock_guard lock(state.discovery->mutex);
  state.discovery->value = std::move(discovery);
}

// Shared by all LED jobs of the process. The number serves only to tell jobs apart in failure
// texts.
std::atomic<std::uint64_t> next_led_task_id{1};

// The text of a blocking job that ended by an exception.
std::string task_failure_text(std::uint64_t id, const std::exception_ptr& error) {
  // Rethrowing is how the type behind an exception_ptr is recovered; anything not derived from
  // std::exception has no message to quote.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return fmt::format("task {} panicked with message {}", id, json::quote(e.what()));
  } catch (...) {
    return fmt::format("task {} panicked", id);
  }
}

// Runs a job on the blocking pool; an exception from it becomes "<what> task failed: <text>".
template <class F>
boost::asio::awaitable<HandlerResult> led_job(std::string_view what, F fn) {
  const auto id = next_led_task_id.fetch_add(1);
  std::exception_ptr error;
  try {
    auto job = async::blocking(std::move(fn));
    co_return co_await std::move(job);
  } catch (...) {
    error = std::current_exception();
  }
  // An abort is not a failure of the job: it is passed on unchanged, so it does not turn into a
  // "task failed" reply.
  if (async::is_task_abort(error)) std::rethrow_exception(error);
  co_return std::unexpected(
      ModuleError::failed(fmt::format("{} task failed: {}", what, task_failure_text(id, error))));
}

std::optional<std::uint32_t> gpu_index_value(const json_::value* v) {
  if (v == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  if (v->is_uint64()) {
    n = v->get_uint64();
  } else if (v->is_int64() && v->get_int64() >= 0) {
    n = static_cast<std::uint64_t>(v->get_int64());
  } else {
    return std::nullopt;
  }
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

rgb::LedJobResult as_job_result(json_::value v) { return v; }

}  // namespace

// The first matching case decides: the process runtime rules lighting out before anything else is
// asked, and the manifest is read only when the worker does not run as root. A manifest that
// cannot be parsed, or a blank ledBinary, counts as no fallback program.
ModuleStatus LedModule::status(const ModuleContext& ctx) {
  ModuleStatus s{.name = std::string(kName)};
  if (options_.process_runtime) {
    s.detail = "i2c controls unavailable in process runtime";
  } else if (options_.running_as_root()) {
    s.available = true;
    s.detail = "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)";
  } else if (auto manifest = parse_node_manifest(ctx.manifest_path);
             manifest && manifest->led_binary && !text::trim(*manifest->led_binary).empty()) {
    s.available = true;
    s.detail = "manifest ledBinary fallback (native i2c locate unavailable)";
  } else {
    s.detail = "unavailable: no native i2c RGB locate and no ledBinary configured";
  }
  return s;
}

// The cached discovery is copied under its mutex, so the inventory read and the JSON building run
// without holding it.
std::optional<json_::value> LedModule::status_report(const ModuleContext& ctx) {
  std::optional<rgb::LedDiscovery> cached;
  {
    std::lock_guard lock(state_.discovery->mutex);
    cached = state_.discovery->value;
  }
  if (cached) return discovery_report(*cached, inventory_or_empty(ctx), state_);

  // Only the caller that finds the flag clear starts the one discovery; the report never waits.
  if (!state_.discovery_pending->exchange(true)) {
    // The job captures copies of the state and the opener, not the module. The state's parts are
    // reached through pointers, so the result still lands in the cache that later reports read.
    async::post_detached_blocking([state = state_, open = options_.open] {
      try {
        store_discovery(state, rgb::run_led_discovery(state, open));
      } catch (const std::exception& e) {
        log::warn(kLedModuleTarget, "RGB discovery failed", {{"error", std::string(e.what())}});
      }
      // Lowered only after the result is stored. When the discovery failed with a logged error
      // nothing was stored here, so a later report that still finds the cache empty starts another
      // attempt.
      state.discovery_pending->store(false, std::memory_order_release);
    });
  }
  // Until a discovery is cached, the report carries only the active locates and the pending mark;
  // controllableGpus and gpuDiagnostics are absent, not empty.
  json_::object o;
  o["activeLocateGpus"] = active_locates(state_);
  o["discoveryPending"] = true;
  return o;
}

// Unlike the status report, this waits for its discovery. A discovery that fails with a logged
// error becomes an empty one, which is stored and reported like any other and so replaces the
// earlier cache.
boost::asio::awaitable<HandlerResult> LedModule::host_led_refresh(Call call) {
  auto job = async::blocking([state = state_, open = options_.open] {
    try {
      return rgb::run_led_discovery(state, open);
    } catch (const std::exception& e) {
      log::warn(kLedModuleTarget, "RGB discovery failed", {{"error", std::string(e.what())}});
      return rgb::LedDiscovery{};
    }
  });
  auto discovery = co_await std::move(job);
  // Stored before the inventory is read, so status reports can use the new discovery even if this
  // command is aborted during that read.
  store_discovery(state_, discovery);
  auto inventory_job = async::blocking([ctx = call.ctx] { return inventory_or_empty(*ctx); });
  const auto inventory = co_await std::move(inventory_job);
  co_return json_::value(discovery_report(discovery, inventory, state_));
}

boost::asio::awaitable<HandlerResult> LedModule::host_led(Call call) {
  static const json_::object kNoPayload;
  // Refers into call.payload, which therefore must not be moved while this coroutine runs; parsers
  // and the fallback get copies. A payload that is not an object is read as an empty one and ends
  // in the missing gpuIndex error.
  const auto& p = call.payload.is_object() ? call.payload.get_object() : kNoPayload;
  const auto* intent = p.if_contains("intent");
  // Only an absent intent key leads to the fallback program. With "intent": null the pointer is
  // set, so the request stays on the native path and is refused there.
  if (intent == nullptr && p.contains("args")) {
    auto fallback = run_led_binary(json_::value(p), call.ctx);
    co_return co_await std::move(fallback);
  }

  if (intent != nullptr && intent->is_string() && intent->get_string() == "effect_batch") {
    const auto* indices = p.if_contains("gpuIndices");
    if (indices == nullptr || !indices->is_array()) {
      co_return std::unexpected(ModuleError::bad_payload("missing or invalid gpuIndices"));
    }
    const auto& list = indices->get_array();
    if (list.empty() || list.size() > 32) {
      co_return std::unexpected(
          ModuleError::bad_payload("gpuIndices must contain between 1 and 32 GPUs"));
    }
    std::vector<std::uint32_t> wanted;
    for (const auto& v : list) {
      auto index = gpu_index_value(&v);
      if (!index) {
        co_return std::unexpected(ModuleError::bad_payload("invalid GPU index in gpuIndices"));
      }
      // The list holds at most 32 entries, so a linear search is enough. For [0, 2, 2] the third
      // entry is found in wanted and the whole batch is refused.
      if (std::ranges::find(wanted, *index) != wanted.end()) {
        co_return std::unexpected(
            ModuleError::bad_payload("gpuIndices must not contain duplicates"));
      }
      wanted.push_back(*index);
    }
    auto request = rgb::parse_led_effect_request(json_::value(p));
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (!call.ctx->gpu) co_return std::unexpected(ModuleError::failed("no GPU backend"));
    auto read = async::blocking([ctx = call.ctx] { return ctx->gpu->inventory(); });
    auto inventory = co_await std::move(read);
    if (!inventory) co_return std::unexpected(ModuleError::failed(std::move(inventory.error())));
    std::vector<rgb::LedTarget> targets;
    // One inventory read serves every target, in the order requested. The first index that cannot
    // be resolved refuses the batch before the session job is started, so no card is changed by a
    // partly valid list.
    for (const auto index : wanted) {
      auto target = rgb::led_target_in(*inventory, index);
      if (!target) co_return std::unexpected(std::move(target.error()));
      targets.push_back(std::move(*target));
    }
    auto batch = led_job(
        "effect batch", [targets = std::move(targets), request = std::move(*request),
                         manifest = call.ctx->manifest_path, state = state_, open = options_.open] {
          return as_job_result(rgb::run_led_session(targets, request, manifest, state, open));
        });
    co_return co_await std::move(batch);
  }

  const auto index = gpu_index_value(p.if_contains("gpuIndex"));
  if (!index) co_return std::unexpected(ModuleError::bad_payload("missing or invalid gpuIndex"));
  // A missing intent and one that is not a string both give an empty kind. The error text then
  // says None, while an unknown string is quoted inside Some(...).
  const std::string_view kind =
      intent != nullptr && intent->is_string() ? std::string_view(intent->get_string()) : "";
  if (kind != "locate" && kind != "clear" && kind != "effect") {
    const std::string got = intent != nullptr && intent->is_string()
                                ? "Some(" + json::quote(intent->get_string()) + ")"
                                : std::string("None");
    co_return std::unexpected(
        ModuleError::bad_payload("intent must be \"locate\", \"clear\" or \"effect\", got " + got));
  }
  // The presence of the key is enough to refuse the request, whatever its value and for all three
  // intents.
  if (p.contains("color")) {
    co_return std::unexpected(
        ModuleError::bad_payload("locate color is fixed to static 80%-white"));
  }
  std::optional<rgb::LedEffectRequest> effect;
  if (kind == "effect") {
    auto parsed = rgb::parse_led_effect_request(json_::value(p));
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    effect = std::move(*parsed);
  }
  std::optional<rgb::LedEffectRequest> restore;
  // A null restoreEffect does not count as absent: clear and effect refuse it, and locate hands it
  // to the parser.
  if (const auto* r = p.if_contains("restoreEffect")) {
    if (kind != "locate") {
      co_return std::unexpected(ModuleError::bad_payload("restoreEffect is only valid for locate"));
    }
    auto parsed = rgb::parse_led_effect_request(*r);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    restore = std::move(*parsed);
  }
  // Handled before the backend check: clearing needs only the lighting state and the index, so it
  // also works on a node without a GPU backend.
  if (kind == "clear") {
    auto clear = led_job(
        "clear", [state = state_, gpu = *index] { return rgb::clear_led_locate_job(state, gpu); });
    co_return co_await std::move(clear);
  }
  if (!call.ctx->gpu) co_return std::unexpected(ModuleError::failed("no GPU backend"));
  // Runs outside led_job, so a resolve error reaches the client with its own text instead of a
  // "locate task failed" prefix.
  auto resolve = async::blocking(
      [ctx = call.ctx, gpu = *index] { return rgb::resolve_led_target(*ctx->gpu, gpu); });
  auto target = co_await std::move(resolve);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (kind == "locate") {
    auto locate = led_job(
        "locate", [target = std::move(*target), restore = std::move(restore),
                   manifest = call.ctx->manifest_path, state = state_, open = options_.open] {
          return rgb::start_led_locate(target, restore, manifest, state, open);
        });
    co_return co_await std::move(locate);
  }
  // Only "effect" is left at this point, and that kind filled the optional above; the dereference
  // relies on it.
  auto apply =
      led_job("effect", [target = std::move(*target), effect = std::move(*effect),
                         manifest = call.ctx->manifest_path, state = state_, open = options_.open] {
        return rgb::apply_led_effect_job(target, effect, manifest, state, open);
      });
  co_return co_await std::move(apply);
}

}  // namespace zorv::modules::led
