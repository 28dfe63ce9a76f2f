/*
 * Answers the two PCIe commands with JSON built from the GPU backend held by the call's context.
 * The counter read is a single job whose object is returned unchanged. A bandwidth run first
 * fetches the GPU details, matches the requested indices against them, measures the matches and
 * then shapes one result per measurement. Failures of a run travel inside a normal answer's
 * `error` field, not as a handler error.
 */
#include "modules/pcie/pcie_module.h"

#include <boost/json.hpp>
#include <exception>
#include <set>

#include "common/async/runtime.h"
#include "gpu/backend.h"

namespace zorv::pcie {

namespace {

namespace pj = boost::json;

// The requested indices: the non-negative integers of `gpuIds`, in order; empty for all.
std::vector<std::uint64_t> requested_indices(const pj::value& payload) {
  std::vector<std::uint64_t> out;
  const pj::object* obj = payload.if_object();
  const pj::value* ids = obj != nullptr ? obj->if_contains("gpuIds") : nullptr;
  if (ids == nullptr || !ids->is_array()) return out;
  for (const auto& id : ids->get_array()) {
    // A JSON value holds one kind at a time, so at most one of these tests adds the entry. Other
    // kinds and negatives are skipped without an error: [0, -1, "2", 3] gives 0 and 3.
    if (id.is_uint64()) out.push_back(id.get_uint64());
    if (id.is_int64() && id.get_int64() >= 0)
      out.push_back(static_cast<std::uint64_t>(id.get_int64()));
  }
  return out;
}

// Keeps the `image` and `results` keys of a successful answer, so a reader finds the same fields
// either way; `isolated` is absent because nothing was measured.
pj::object bandwidth_failure(std::string error) {
  pj::object out;
  out["image"] = "";
  out["results"] = pj::array();
  out["error"] = std::move(error);
  return out;
}

}  // namespace

boost::asio::awaitable<HandlerResult> PcieModule::aer(Call call) {
  if (!call.ctx->gpu) {
    co_return pj::value(pj::object{{"available", true}, {"gpus", pj::array()}});
  }
  // The lambda owns copies of the context pointer and the root path, so the job refers to neither
  // `this` nor `call`.
  auto job = async::blocking(
      [ctx = call.ctx, root = sysfs_root_] { return gpu::pcie_read_aer(*ctx->gpu, root); });
  pj::object out = co_await std::move(job);
  co_return pj::value(std::move(out));
}

boost::asio::awaitable<HandlerResult> PcieModule::bandwidth(Call call) {
  if (!call.ctx->gpu) {
    co_return pj::value(
        bandwidth_failure("GPU telemetry unavailable, cannot measure bandwidth: NVML unavailable"));
  }
  auto details_job = async::blocking([ctx = call.ctx] { return ctx->gpu->details(); });
  auto details = co_await std::move(details_job);
  if (!details) {
    co_return pj::value(bandwidth_failure("GPU telemetry unavailable, cannot measure bandwidth: " +
                                          details.error()));
  }
  std::vector<std::uint64_t> requested = requested_indices(call.payload);
  if (requested.empty()) {
    for (const auto& d : *details) requested.push_back(d.index);
  }
  // Load is judged from details fetched before the measurement starts, so the run's own memory use
  // cannot count. The comparison is strict: 1024 is not under load, 1025 is.
  std::set<std::uint64_t> under_load;
  std::vector<gpu::BandwidthTarget> targets;
  // Targets follow the order of the request. An index with no matching GPU is dropped silently,
  // and a repeated index yields a repeated target.
  for (std::uint64_t index : requested) {
    for (const auto& d : *details) {
      if (d.index != index) continue;
      if (d.vram_used > kUnderLoadVramMib) under_load.insert(index);
      targets.push_back(gpu::BandwidthTarget{index, d.pci_bus_id});
      break;
    }
  }
  auto measure = gpu::pcie_measure_bandwidth(std::move(targets), call.ctx->gpu, cuda_library_);
  auto measured = co_await std::move(measure);
  if (!measured) co_return pj::value(bandwidth_failure(measured.error()));

  pj::array results;
  bool any_values = false;
  for (const auto& m : *measured) {
    pj::object r;
    r["gpu"] = m.index;
    // Rates are reported only as a pair; with one direction missing, neither is written and the
    // GPU does not count as measured.
    if (m.h2d_gbps && m.d2h_gbps) {
      r["h2d_gbps"] = *m.h2d_gbps;
      r["d2h_gbps"] = *m.d2h_gbps;
      any_values = true;
    }
    if (m.link_under_load) {
      r["link_gen_under_load"] = m.link_under_load->first;
      r["link_width_under_load"] = m.link_under_load->second;
    }
    if (under_load.contains(m.index)) r["under_load"] = true;
    if (m.error) r["error"] = *m.error;
    results.push_back(std::move(r));
  }
  pj::object out;
  out["image"] = "in-process (libcuda)";
  out["results"] = std::move(results);
  out["isolated"] = under_load.empty();
  // The top-level error appears only when no GPU produced both rates, and repeats the first
  // result's error if it has one. If GPU 0 fails and GPU 1 succeeds, the failure stays in GPU 0's
  // own entry.
  if (!any_values) {
    out["error"] = !measured->empty() && measured->front().error
                       ? *measured->front().error
                       : std::string("no GPU produced a bandwidth measurement");
  }
  co_return pj::value(std::move(out));
}

// A fixed answer: neither the GPU backend nor the CUDA library is consulted.
ModuleStatus PcieModule::status(const ModuleContext&) {
  return ModuleStatus{std::string(kName), true, "aer read; bandwidth in-process (libcuda)"};
}

}  // namespace zorv::pcie
