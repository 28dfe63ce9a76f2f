// The process-wide registries of engine-metrics targets (the running engines whose metrics text the
// GPU monitor reads) and of their latest samples, and the rules that make a target out of an
// engine's name, image and Docker labels.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/types.h"
#include "gpu/records.h"

namespace zorv {

// The labels the Docker runtime puts on every engine container it creates.
inline constexpr std::string_view kEngineMetricsEngineLabel =
    "com.gpu-zorvane.engine-metrics.engine";
inline constexpr std::string_view kEngineMetricsImageLabel = "com.gpu-zorvane.engine-metrics.image";
inline constexpr std::string_view kEngineMetricsPortLabel = "com.gpu-zorvane.engine-metrics.port";
inline constexpr std::string_view kEngineMetricsGpuIdsLabel =
    "com.gpu-zorvane.engine-metrics.gpu-ids";

// Profile codes 0..3 name the metric series to read; kNoMetricsProfile means none are read.
inline constexpr std::uint8_t kNoMetricsProfile = 255;

struct EngineMetricsTarget {
  std::string workload_id;
  std::string host;  // where the engine's API is reached
  std::vector<std::uint32_t> gpu_indices;
  std::uint16_t port = 0;
  std::uint8_t profile = 0;  // never kNoMetricsProfile

  bool operator==(const EngineMetricsTarget&) const = default;
};

using EngineMetricsTargets = std::map<std::string, EngineMetricsTarget>;
using EngineMetricsSamples = std::map<std::string, gpu::EngineMetricsSample>;

// The profile of an engine from its name (any case) and the exact tag of its image reference.
std::uint8_t engine_metrics_profile(std::string_view engine, std::string_view image);

// GPU indices from "0, 2,x,3": pieces that are not decimal unsigned 32-bit numbers are skipped.
std::vector<std::uint32_t> parse_device_list(std::string_view text);

// The target of a running engine container from its Docker labels: none unless all four labels are
// there, the port label is a decimal port and the engine has a metrics profile.
std::optional<EngineMetricsTarget> engine_metrics_target_from_labels(
    const std::string& workload_id, const std::map<std::string, std::string>& labels,
    std::string host);

// The value of the next sample line of `name` in a metrics text (Prometheus text exposition), with
// `lines` moved past it; nothing once the lines run out. Called again on the rest, it finds the
// next series of the same name. Lines are trimmed; empty ones and comments are skipped; a label
// block may follow the name; the value must be a finite decimal number.
std::optional<double> find_metric_sample(std::string_view& lines, std::string_view name);

// ---- target registry ----
void engine_metrics_targets_insert(const std::string& workload_id, EngineMetricsTarget target);
EngineMetricsTargets engine_metrics_targets_snapshot();
// Replaces every target, then drops the samples of workloads that are no longer targets (one lock
// after the other, never both at once).
void engine_metrics_replace_targets(EngineMetricsTargets targets);

// ---- sample registry ----
EngineMetricsSamples engine_metrics_samples_snapshot();
void engine_metrics_replace_samples(EngineMetricsSamples samples);

// Removes the workload's target, then its sample.
void engine_metrics_forget_workload(const std::string& workload_id);

// The targets of the running managed engine containers, keyed by container id (the workload id
// their launch gave and their events carry), each reached at its Docker address (network
// `network` preferred). Containers whose labels make no target give none.
EngineMetricsTargets engine_metrics_targets_of(const std::vector<docker::ContainerInspect>& running,
                                               const std::optional<std::string>& network);

}  // namespace zorv
