/*
 * Reads values out of engine metrics text and keeps two process-wide maps, targets and samples,
 * both keyed by workload id. A target comes from a container's labels: the engine name and image
 * tag select a profile, and without one there is no target. Replacing the targets or forgetting a
 * workload also prunes the samples, whereas inserting a target or replacing the samples touches
 * one map alone. Readers receive whole maps by value, so a snapshot does not follow later changes.
 */
#include "engine/engine_metrics.h"

#include <charconv>
#include <cmath>

#include "common/async/registry.h"
#include "common/text/text.h"
#include "engine/engine_runtime.h"

namespace zorv {

namespace {

// Never destroyed: tasks may still reach them while the process exits.
async::Registry<EngineMetricsTargets>& targets() {
  static auto* registry = new async::Registry<EngineMetricsTargets>();
  return *registry;
}

async::Registry<EngineMetricsSamples>& samples() {
  static auto* registry = new async::Registry<EngineMetricsSamples>();
  return *registry;
}

}  // namespace

namespace {

// Used to find where the name at the start of a line ends. A leading digit is accepted too, which
// does no harm because the name found is then compared with the wanted one.
bool metric_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':';
}

// The value of one sample line of `name`, or nothing.
std::optional<double> metric_line_value(std::string_view line, std::string_view name) {
  std::size_t i = 0;
  while (i < line.size() && metric_name_char(line[i])) ++i;
  // The whole name must match, not a prefix: looking for "requests" rejects a "requests_total"
  // line.
  if (line.substr(0, i) != name) return std::nullopt;
  if (i < line.size() && line[i] == '{') {
    // Braces inside quoted label values do not end the block.
    bool quoted = false;
    // Tells a block that ended at its brace from a line that ran out first; the latter has no
    // value that could be located.
    bool closed = false;
    for (++i; i < line.size(); ++i) {
      const char c = line[i];
      if (quoted) {
        // A backslash makes the next character part of the label value, so an escaped quote does
        // not end it and a brace after it still counts as quoted.
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == '}') {
        closed = true;
        ++i;
        break;
      }
    }
    if (!closed) return std::nullopt;
  }
  const std::string_view rest = text::trim_start(line.substr(std::min(i, line.size())));
  // Cuts at the first blank, so a timestamp after the value is ignored: from "+1.5 1700" the token
  // is "+1.5". With no blank the token is the rest of the line.
  const auto end = rest.find_first_of(" \t");
  std::string_view token = rest.substr(0, end);
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // The pointer check rejects trailing characters, as in "12abc". The finite check is needed as
  // well, because from_chars reads "inf" and "nan" without an error.
  if (ec != std::errc() || ptr != token.data() + token.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<double> find_metric_sample(std::string_view& lines, std::string_view name) {
  while (!lines.empty()) {
    const auto nl = lines.find('\n');
    const std::string_view line = text::trim(lines.substr(0, nl));
    // Moves past the line before looking at it, so the loop ends even if nothing matches, and on a
    // match the caller's view already starts at the following line. The last line may lack a
    // newline.
    lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
    if (line.empty() || line.starts_with('#')) continue;
    // A line with the right name but an unreadable value does not stop the search; the next lines
    // are still tried.
    if (auto v = metric_line_value(line, name)) return v;
  }
  return std::nullopt;
}

std::uint8_t engine_metrics_profile(std::string_view engine, std::string_view image) {
  // The digest goes first because it holds a colon of its own: "repo/vllm:v0.8.5@sha256:ab"
  // becomes "repo/vllm:v0.8.5", and the last colon then marks the tag.
  if (auto at = image.find('@'); at != std::string_view::npos) image = image.substr(0, at);
  const auto colon = image.rfind(':');
  if (colon == std::string_view::npos) return kNoMetricsProfile;
  const auto slash = image.rfind('/');
  // A slash after the last colon means the colon belongs to a registry port: "host:5000/vllm" has
  // no tag.
  if (slash != std::string_view::npos && slash > colon) return kNoMetricsProfile;
  const std::string_view tag = image.substr(colon + 1);
  const std::string name = text::to_lower_ascii(engine);
  // The repository part of the image plays no role here, and tags are compared with their case,
  // unlike the engine name.
  if (name == "vllm") {
    if (tag == "v0.26.0") return 0;
    if (tag == "v0.8.5") return 1;
  } else if (name == "sglang") {
    if (tag == "v0.5.17-cu129") return 2;
    if (tag == "v0.4.5-cu124") return 3;
  }
  return kNoMetricsProfile;
}

std::vector<std::uint32_t> parse_device_list(std::string_view text) {
  std::vector<std::uint32_t> out;
  while (true) {
    const auto comma = text.find(',');
    std::string_view piece = text::trim(text.substr(0, comma));
    std::uint32_t value = 0;
    const auto* end = piece.data() + piece.size();
    if (!piece.empty() && piece.front() != '-' && piece.front() != '+') {
      auto [ptr, ec] = std::from_chars(piece.data(), end, value);
      if (ec == std::errc() && ptr == end) out.push_back(value);
    }
    // The piece after the last comma is handled before leaving. Empty text therefore makes one
    // pass with an empty piece and yields an empty list.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<EngineMetricsTarget> engine_metrics_target_from_labels(
    const std::string& workload_id, const std::map<std::string, std::string>& labels,
    std::string host) {
  // Null means the label is absent, which differs from present but empty: an empty GPU list label
  // still gives a target, with no indices.
  auto label = [&](std::string_view key) -> const std::string* {
    auto it = labels.find(std::string(key));
    return it == labels.end() ? nullptr : &it->second;
  };
  const std::string* engine = label(kEngineMetricsEngineLabel);
  const std::string* image = label(kEngineMetricsImageLabel);
  const std::string* port = label(kEngineMetricsPortLabel);
  const std::string* gpu_ids = label(kEngineMetricsGpuIdsLabel);
  if (!engine || !image || !port || !gpu_ids) return std::nullopt;
  auto port_number = text::parse_port(*port);
  if (!port_number) return std::nullopt;
  const std::uint8_t profile = engine_metrics_profile(*engine, *image);
  if (profile == kNoMetricsProfile) return std::nullopt;
  return EngineMetricsTarget{workload_id, std::move(host), parse_device_list(*gpu_ids),
                             *port_number, profile};
}

void engine_metrics_targets_insert(const std::string& workload_id, EngineMetricsTarget target) {
  targets().update(
      [&](EngineMetricsTargets& map) { map.insert_or_assign(workload_id, std::move(target)); });
}

EngineMetricsTargets engine_metrics_targets_snapshot() { return targets().get(); }

void engine_metrics_replace_targets(EngineMetricsTargets replacement) {
  // The ids are copied out before the map is moved into the registry, since the sample pruning
  // below still needs them. Their ascending order is what binary_search relies on.
  std::vector<std::string> keep;
  keep.reserve(replacement.size());
  for (const auto& [id, target] : replacement) keep.push_back(id);  // ordered like the map
  targets().set(std::move(replacement));
  samples().update([&](EngineMetricsSamples& map) {
    std::erase_if(map, [&](const auto& entry) {
      return !std::binary_search(keep.begin(), keep.end(), entry.first);
    });
  });
}

EngineMetricsSamples engine_metrics_samples_snapshot() { return samples().get(); }

void engine_metrics_replace_samples(EngineMetricsSamples replacement) {
  samples().set(std::move(replacement));
}

void engine_metrics_forget_workload(const std::string& workload_id) {
  targets().update([&](EngineMetricsTargets& map) { map.erase(workload_id); });
  samples().update([&](EngineMetricsSamples& map) { map.erase(workload_id); });
}

EngineMetricsTargets engine_metrics_targets_of(const std::vector<docker::ContainerInspect>& running,
                                               const std::optional<std::string>& network) {
  EngineMetricsTargets out;
  for (const auto& container : running) {
    // The id is the key of the result, so containers without one would overwrite each other under
    // the empty key.
    if (container.id.empty()) continue;
    auto target = engine_metrics_target_from_labels(container.id, container.labels,
                                                    docker_engine_host(container, network));
    if (target) out.insert_or_assign(container.id, std::move(*target));
  }
  return out;
}

}  // namespace zorv
