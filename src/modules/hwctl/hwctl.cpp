/*
 * Sets GPU clock locks and power limits on command, and reports GPU details and whether writes can
 * work. host_nvidia and apply_throttles turn their JSON into a GpuSettings and pass it to
 * apply_gpu_settings, which calls the backend in a fixed order and stops at the first failure.
 * nvml_write_blocker supplies the reason added to failure texts and to the module status. Both
 * write commands are refused in the process runtime, while gpu_details only reads and has no such
 * check.
 */
#include "modules/hwctl/hwctl.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/text/text.h"

namespace zorv::hwctl {

namespace json = boost::json;

namespace {

constexpr std::uint32_t kBenchClockMhz = 1200;
constexpr std::array<std::string_view, 19> kKnownModels{
    "a100", "rtx 30", "rtx30",  "a40",   "a5000", "a6000",  "a4000", "rtx 40", "rtx40", "l40",
    "h100", "h200",   "rtx 20", "rtx20", "t4",    "rtx 50", "rtx50", "b200",   "b100"};
constexpr std::uint64_t kCapSysAdmin = 1ULL << 21;
constexpr std::string_view kNothingToApply =
    "could not build nvidia args (unknown GPU model; pass mhz)";

ModuleError bad_payload(std::string text) { return ModuleError::bad_payload(std::move(text)); }

bool known_model(std::string_view name) {
  // The table is in lower case and is matched anywhere in the name: "NVIDIA A100-SXM4-40GB" is
  // found through "a100".
  const std::string lower = text::to_lower_ascii(name);
  for (auto model : kKnownModels) {
    if (lower.find(model) != std::string::npos) return true;
  }
  return false;
}

// An index is a JSON integer of 0 or more. One that does not fit a GPU index is no index at all:
// truncating it would address some other GPU.
std::optional<std::uint32_t> read_index(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  // Boost.JSON keeps an integer as int64 or uint64 depending on its size and origin, so both kinds
  // are read. A double such as 1.0 is not accepted as an index.
  if (v->is_int64()) {
    if (v->get_int64() < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(v->get_int64());
  } else if (v->is_uint64()) {
    n = v->get_uint64();
  } else {
    return std::nullopt;
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<double> read_number(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

// MHz: rounded half away from zero, negatives 0, saturating at the 32-bit maximum.
std::optional<std::uint32_t> read_mhz(const json::object& o, std::string_view key) {
  auto d = read_number(o, key);
  if (!d) return std::nullopt;
  const double r = std::round(*d);
  if (r <= 0) return 0u;
  // Tested before the cast, because converting a double outside the target's range is undefined
  // behaviour.
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(r);
}

// Searches by the index field, not by position in the list. The result points into the vector, so
// the caller must keep that vector alive while using it.
const gpu::GpuDetails* find_details(const std::vector<gpu::GpuDetails>& all, std::uint32_t index) {
  for (const auto& d : all) {
    if (d.index == index) return &d;
  }
  return nullptr;
}

json::value number_or_null(double d) {
  // JSON has no NaN or infinity, so such readings are sent as null.
  if (!std::isfinite(d)) return nullptr;
  return d;
}

json::value null_or(const std::optional<std::uint32_t>& v) {
  if (!v) return nullptr;
  return *v;
}

const json::object& object_or_empty(const json::value& payload) {
  // Static, because the function returns a reference that must outlive the call. Callers can then
  // look up keys without first checking the payload's type.
  static const json::object empty;
  return payload.is_object() ? payload.get_object() : empty;
}

std::optional<ModuleError> refuse_in_process_runtime(const HwctlContext& ctx) {
  if (ctx.runtime == EngineRuntimeKind::kProcess) {
    return ModuleError::unavailable("hwctl writes unavailable in process runtime");
  }
  return std::nullopt;
}

}  // namespace

// The key is matched as a line prefix, so it has to include the colon. The first matching line
// wins, and the tab after the key is trimmed away.
std::optional<std::string> read_proc_self_status_field(std::string_view key,
                                                       const std::filesystem::path& status_file) {
  std::ifstream in(status_file);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key))
      return std::string(text::trim(std::string_view(line).substr(key.size())));
  }
  return std::nullopt;
}

bool hwctl_running_as_root(const std::filesystem::path& status_file) {
  auto uid = read_proc_self_status_field("Uid:", status_file);
  if (!uid) return false;
  std::istringstream values(*uid);
  std::string real;
  std::string effective;
  // The line lists the real UID first and the effective one second; the second decides. "1000 0 0
  // 0" therefore counts as root.
  if (!(values >> real >> effective)) return false;
  return effective == "0";
}

std::optional<std::string> nvml_write_blocker(gpu::GpuBackend& backend,
                                              const std::filesystem::path& status_file) {
  // The first obstacle found is the one reported, so a worker that is not root never gets as far
  // as the capability or device checks.
  if (!hwctl_running_as_root(status_file)) return "the worker is not running as root";
  bool cap_sys_admin = false;
  if (auto cap = read_proc_self_status_field("CapEff:", status_file)) {
    std::uint64_t mask = 0;
    const char* end = cap->data() + cap->size();
    auto [ptr, ec] = std::from_chars(cap->data(), end, mask, 16);
    // The field must parse as hexadecimal to its last character; anything left over counts as
    // lacking the capability. "0000000000200000" gives 1 << 21, just the bit being tested.
    cap_sys_admin = ec == std::errc() && ptr == end && !cap->empty() && (mask & kCapSysAdmin) != 0;
  }
  if (!cap_sys_admin) {
    return "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)";
  }
  auto n = backend.device_count();
  if (!n) return "NVML is unavailable: " + n.error();
  if (*n == 0) return "no NVML-capable GPU on this node";
  return std::nullopt;
}

HwctlStatus hwctl_module_status(const HwctlContext& ctx) {
  auto n = ctx.backend.device_count();
  if (!n) return HwctlStatus{false, n.error()};
  if (*n == 0) return HwctlStatus{false, "no GPU present"};
  // A blocker leaves the module available, since reading details does not depend on it; only the
  // text tells that writes will not work.
  if (auto reason = nvml_write_blocker(ctx.backend, ctx.proc_status)) {
    return HwctlStatus{true,
                       fmt::format("{} GPU(s), NVML writes unavailable \u2014 {}", *n, *reason)};
  }
  return HwctlStatus{true, fmt::format("{} GPU(s), NVML writes enabled", *n)};
}

std::optional<std::uint32_t> clamp_power_watts(const gpu::GpuDetails* details, double requested) {
  // An unusable request yields no limit at all, so the caller leaves the power setting alone.
  if (!std::isfinite(requested) || requested <= 0) return std::nullopt;
  double w = std::round(requested);
  // A limit of 0 or less is taken as unknown and not applied. With limits of 100 and 300 W, a
  // request for 500 gives 300 and one for 50 gives 100. The minimum is applied last and so wins if
  // the two conflict.
  if (details != nullptr && details->power_max_limit > 0) {
    w = std::min(w, std::round(details->power_max_limit));
  }
  if (details != nullptr && details->power_min_limit > 0) {
    w = std::max(w, std::round(details->power_min_limit));
  }
  if (w >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(w);
}

// Returns nothing on success, or the text of the first step that failed. Steps already done are
// not undone, so after a failure the GPU may hold part of the settings.
std::optional<std::string> apply_gpu_settings(const HwctlContext& ctx, std::uint32_t index,
                                              const GpuSettings& settings) {
  auto fail = [&](std::string_view step, const std::string& error) {
    std::string text = fmt::format("could not {}: {}", step, error);
    // Worked out only after a step has failed, so a successful call never reads the status file.
    if (auto reason = nvml_write_blocker(ctx.backend, ctx.proc_status)) {
      text += " \u2014 " + *reason;
    }
    return text;
  };
  gpu::GpuBackend& b = ctx.backend;
  // Comes before the lock, so if both were requested the new lock would be the one that remains.
  if (settings.reset) {
    if (auto r = b.reset_locked_clocks(index); !r) return fail("reset locked clocks", r.error());
  }
  if (settings.lock) {
    // Persistence mode keeps the driver loaded while no client uses the GPU; without it the lock
    // could be lost when the driver state is torn down.
    if (auto r = b.set_persistence_mode(index, nvml::kEnabled); !r) {
      return fail("enable persistence mode", r.error());
    }
    const auto [lo, hi] = *settings.lock;
    if (auto r = b.set_locked_clocks(index, lo, hi); !r) {
      return fail(fmt::format("lock clocks to {}\u2013{} MHz", lo, hi), r.error());
    }
  }
  if (settings.power) {
    if (auto r = b.set_power_limit(index, *settings.power); !r) {
      return fail(fmt::format("set power limit to {} W", *settings.power), r.error());
    }
  }
  return std::nullopt;
}

json::value gpu_details_to_json(std::span<const gpu::GpuDetails> details) {
  json::array out;
  out.reserve(details.size());
  for (const auto& d : details) {
    json::object o;
    o["index"] = d.index;
    o["name"] = d.name;
    o["pci_bus_id"] = d.pci_bus_id;
    o["serial"] = d.serial;
    o["vram_total"] = d.vram_total;
    o["vram_used"] = d.vram_used;
    o["vram_free"] = d.vram_free;
    o["vram_physical_gb"] = number_or_null(d.vram_physical_gb);
    o["utilization"] = d.utilization;
    o["temperature"] = d.temperature;
    o["power_draw"] = number_or_null(d.power_draw);
    o["power_limit"] = number_or_null(d.power_limit);
    o["power_max_limit"] = number_or_null(d.power_max_limit);
    o["clock_graphics_mhz"] = d.clock_graphics_mhz;
    o["clock_graphics_max_mhz"] = d.clock_graphics_max_mhz;
    o["clock_memory_mhz"] = d.clock_memory_mhz;
    o["clock_memory_max_mhz"] = d.clock_memory_max_mhz;
    o["compute_capability"] = d.compute_capability;
    o["pcie_gen"] = d.pcie_gen;
    o["pcie_gen_max"] = d.pcie_gen_max;
    o["pcie_width"] = d.pcie_width;
    o["pcie_width_max"] = d.pcie_width_max;
    o["fan_speed"] = null_or(d.fan_speed);
    o["power_min_limit"] = number_or_null(d.power_min_limit);
    json::array peers;
    for (auto p : d.interconnect_peers) peers.emplace_back(p);
    o["interconnect_peers"] = std::move(peers);
    out.emplace_back(std::move(o));
  }
  return out;
}

HandlerResult host_nvidia(const HwctlContext& ctx, const json::value& payload) {
  if (auto refused = refuse_in_process_runtime(ctx)) return std::unexpected(*refused);
  const json::object& p = object_or_empty(payload);
  const auto index = read_index(p, "gpuIndex");
  if (!index) return std::unexpected(bad_payload("gpuIndex is required"));
  std::optional<std::string> target;
  // A target that is missing or not a string is treated as none given, which has its own rules
  // below; an unknown string is an error.
  if (const auto* t = p.if_contains("target"); t != nullptr && t->is_string()) {
    target = std::string(t->get_string());
    if (*target != "bench" && *target != "max" && *target != "unlock") {
      return std::unexpected(bad_payload("unknown target: " + *target));
    }
  }
  const auto mhz = read_mhz(p, "mhz");
  const auto max_mhz = read_mhz(p, "maxMhz");
  const auto watts = read_number(p, "watts");

  // A failed query gives an empty list and so a null gpu. Explicit mhz and watts still work then,
  // but watts are no longer clamped to the card's limits and the model default is not used.
  const auto all = ctx.backend.details().value_or(std::vector<gpu::GpuDetails>{});
  const gpu::GpuDetails* gpu = find_details(all, *index);

  GpuSettings s;
  auto power = [&] { return watts ? clamp_power_watts(gpu, *watts) : std::nullopt; };
  if (!target || *target == "bench") {
    // An explicit mhz wins and pins the clock. Without it, "bench" uses the fixed clock for a
    // known model, and a call with no target uses maxMhz as a ceiling: 1500 locks the range 0 to
    // 1500. With "bench", maxMhz is ignored.
    if (mhz) {
      s.lock = std::pair{*mhz, *mhz};
    } else if (target && gpu != nullptr && known_model(gpu->name)) {
      s.lock = std::pair{kBenchClockMhz, kBenchClockMhz};
    } else if (!target && max_mhz) {
      s.lock = std::pair{0u, *max_mhz};
    }
    s.power = power();
    // Reports an error when the request leads to no change, so the caller does not get an "ok" for
    // nothing.
    if (!s.lock && !s.power) return std::unexpected(bad_payload(std::string(kNothingToApply)));
  } else if (*target == "max") {
    s.reset = true;
    if (gpu != nullptr && gpu->power_max_limit > 0 && std::isfinite(gpu->power_max_limit)) {
      // The value is the card's own maximum, so null is passed for the details and only rounding
      // and the 32-bit range apply. The payload's mhz and watts play no part here.
      s.power = clamp_power_watts(nullptr, gpu->power_max_limit);
    }
  } else {  // "unlock"
    // Only the clocks are released; the power limit stays as it is.
    s.reset = true;
  }

  if (auto failure = apply_gpu_settings(ctx, *index, s)) {
    return std::unexpected(ModuleError::failed(*failure));
  }
  json::object applied;
  applied["reset"] = s.reset;
  // These are the values sent to the backend after rounding and clamping, not values read back
  // from the GPU. Null means that setting was not touched.
  applied["lockMinMhz"] = s.lock ? json::value(s.lock->first) : json::value(nullptr);
  applied["lockMaxMhz"] = s.lock ? json::value(s.lock->second) : json::value(nullptr);
  applied["powerW"] = null_or(s.power);
  json::object reply;
  reply["ok"] = true;
  reply["gpuIndex"] = *index;
  reply["applied"] = std::move(applied);
  return reply;
}

HandlerResult apply_throttles(const HwctlContext& ctx, const json::value& payload) {
  if (auto refused = refuse_in_process_runtime(ctx)) return std::unexpected(*refused);
  const json::value* caps =
      payload.is_object() ? payload.get_object().if_contains("caps") : nullptr;
  if (caps == nullptr || !caps->is_array()) {
    return std::unexpected(bad_payload("caps must be an array"));
  }
  std::uint64_t applied = 0;
  json::array failed;
  for (const auto& cap : caps->get_array()) {
    const json::object& c = object_or_empty(cap);
    const auto index = read_index(c, "gpuIndex");
    // An entry without a usable index is skipped and counted in neither list: one good cap and one
    // without gpuIndex give applied 1 and an empty failed.
    if (!index) continue;
    GpuSettings s;
    if (auto max_mhz = read_mhz(c, "maxMhz")) {
      s.lock = std::pair{0u, *max_mhz};
    } else {
      // A cap without maxMhz lifts the clock lock for that GPU.
      s.reset = true;
    }
    // One GPU's failure does not stop the rest, and the command still succeeds, so the caller has
    // to look at "failed".
    if (auto failure = apply_gpu_settings(ctx, *index, s)) {
      json::object f;
      f["gpuIndex"] = *index;
      f["error"] = *failure;
      failed.emplace_back(std::move(f));
    } else {
      ++applied;
    }
  }
  json::object reply;
  reply["applied"] = applied;
  reply["failed"] = std::move(failed);
  return reply;
}

HandlerResult gpu_details(const HwctlContext& ctx) {
  auto details = ctx.backend.details();
  // Here a failed query is an error, unlike in host_nvidia, which carries on without the details.
  if (!details) return std::unexpected(ModuleError::failed(details.error()));
  return gpu_details_to_json(*details);
}

}  // namespace zorv::hwctl
