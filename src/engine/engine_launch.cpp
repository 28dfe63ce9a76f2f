/*
 * Renders launch errors as text, recognises a taken port in message text, and records a running
 * engine in the node's registries. Registration stores the workload under its host port first; the
 * profile found for the engine and image then decides whether a metrics target is stored or
 * whatever is held under that workload id is cleared.
 */
#include "engine/engine_launch.h"

#include <limits>

#include "common/text/text.h"
#include "engine/engine_metrics.h"
#include "engine/workload_registry.h"

namespace zorv {

std::string EngineLaunchError::to_string() const {
  struct Text {
    std::string operator()(const PortConflict&) const { return "port conflict"; }
    std::string operator()(const Categorized& c) const { return c.message; }
    std::string operator()(const Failed& f) const { return f.message; }
  };
  return std::visit(Text{}, v);
}

bool says_port_taken(std::string_view text) {
  // The search runs on a lower-cased copy, so both phrases below must stay in lower case to match.
  const std::string lower = text::to_lower_ascii(text);
  return lower.find("address already in use") != std::string::npos ||
         lower.find("port is already allocated") != std::string::npos;
}

void register_launched_engine(const EngineLaunchSpec& spec, const LaunchedEngine& engine) {
  insert_workload(spec.host_port, Workload{engine.workload_id, engine.engine_host});
  const std::uint8_t profile = engine_metrics_profile(spec.engine, spec.engine_image);
  if (profile == kNoMetricsProfile) {
    engine_metrics_forget_workload(engine.workload_id);
    return;
  }
  // Ids that do not fit 32 bits are dropped: wrapped, they would name another GPU.
  std::vector<std::uint32_t> indices;
  indices.reserve(spec.gpu_ids.size());
  for (auto id : spec.gpu_ids) {
    // Skipped ids only shorten the list: {0, -1, 3} gives {0, 3}, and a target with no indices
    // left is still inserted.
    if (id >= 0 && id <= std::numeric_limits<std::uint32_t>::max())
      indices.push_back(static_cast<std::uint32_t>(id));
  }
  engine_metrics_targets_insert(engine.workload_id,
                                EngineMetricsTarget{engine.workload_id, engine.engine_host,
                                                    std::move(indices), spec.host_port, profile});
}

}  // namespace zorv
