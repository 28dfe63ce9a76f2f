// The payload of cmd:launch_recipe: the recipe, its GPUs, the engine with its argument mappings and
// failure patterns, the model, the VRAM class and the engine actions. Records read from objects
// and from arrays of their fields; argsMap and healthCheck carry JSON inside a string and are
// decoded in a second pass.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/source_plan.h"
#include "common/json/read.h"
#include "staging/image.h"
#include "staging/stage_command.h"

namespace zorv::staging {

enum class ArgSourceKind {
  kModelHfRepo,
  kModelLocalFile,
  kRuntimePort,
  kGpuCount,
  kRecipeParams,
  kFixed,
  kDefault,
  kOther,  // a name this worker does not know: the mapping renders nothing
};
struct ArgSource {
  ArgSourceKind kind = ArgSourceKind::kOther;
  bool operator==(const ArgSource&) const = default;
};
json::Result<ArgSource> from_json(json::Tag<ArgSource>, const boost::json::value& v,
                                  const json::Context& ctx);

struct ArgMapping {
  std::string flag;  // "env:NAME" names an environment variable
  ArgSource source;
  std::optional<boost::json::value> value;  // null reads as absent
  std::optional<std::string> negative_flag;
  bool operator==(const ArgMapping&) const = default;
};
constexpr auto json_record(json::Tag<ArgMapping>) {
  return json::record<ArgMapping>("ArgMapping", json::Unknown::kIgnore,
                                  json::field("flag", &ArgMapping::flag, json::kRequired),
                                  json::field("source", &ArgMapping::source, json::kRequired),
                                  json::field("value", &ArgMapping::value),
                                  json::field("negative_flag", &ArgMapping::negative_flag));
}

struct HealthCheckConfig {
  std::string path;
  std::string port_source;  // accepted, not used
  std::optional<std::uint16_t> port;
  bool operator==(const HealthCheckConfig&) const = default;
};
constexpr auto json_record(json::Tag<HealthCheckConfig>) {
  return json::record<HealthCheckConfig>(
      "HealthCheckConfig", json::Unknown::kIgnore,
      json::field("path", &HealthCheckConfig::path, json::kRequired),
      json::field("port_source", &HealthCheckConfig::port_source, json::kRequired),
      json::field("port", &HealthCheckConfig::port));
}

enum class EngineFailureClass {
  kOom,
  kEngineArg,
  kUnsupportedQuant,
  kModelLoad,
  kImagePull,
  kDriverMismatch,
  kBootTimeout,
  kPreflight,
  kRuntimeTimeout,
  kNoProgress,
  kUnknown,
};
std::string_view engine_failure_class_name(EngineFailureClass c);
json::Result<EngineFailureClass> from_json(json::Tag<EngineFailureClass>,
                                           const boost::json::value& v, const json::Context& ctx);

struct FailurePattern {
  std::string id;
  EngineFailureClass failure_class = EngineFailureClass::kUnknown;
  std::string pattern;
  bool operator==(const FailurePattern&) const = default;
};
constexpr auto json_record(json::Tag<FailurePattern>) {
  return json::record<FailurePattern>(
      "FailurePattern", json::Unknown::kIgnore,
      json::field("id", &FailurePattern::id, json::kRequired),
      json::field("failure_class", &FailurePattern::failure_class, json::kRequired),
      json::field("pattern", &FailurePattern::pattern, json::kRequired));
}

// A JSON text inside a string: a JSON object in its place is refused.
struct EmbeddedJson {
  std::string text;
  bool operator==(const EmbeddedJson&) const = default;
};
json::Result<EmbeddedJson> from_json(json::Tag<EmbeddedJson>, const boost::json::value& v,
                                     const json::Context& ctx);

struct LaunchEngine {
  std::optional<std::string> name;
  std::string docker_image;
  std::optional<EmbeddedJson> args_map;
  std::optional<std::string> process_command;
  std::optional<EmbeddedJson> health_check;
  std::vector<FailurePattern> failure_patterns;
  std::optional<LanRegistrySource> source;
};
constexpr auto json_record(json::Tag<LaunchEngine>) {
  return json::record<LaunchEngine>(
      "LaunchEngine", json::Unknown::kIgnore, json::field("name", &LaunchEngine::name),
      json::field("dockerImage", &LaunchEngine::docker_image, json::kRequired),
      json::field("argsMap", &LaunchEngine::args_map),
      json::field("processCommand", &LaunchEngine::process_command),
      json::field("healthCheck", &LaunchEngine::health_check),
      json::field("failurePatterns", &LaunchEngine::failure_patterns),
      json::field("source", &LaunchEngine::source));
}

enum class EngineRuntimeKind { kDocker, kProcess };
json::Result<EngineRuntimeKind> from_json(json::Tag<EngineRuntimeKind>, const boost::json::value& v,
                                          const json::Context& ctx);
enum class CudaDeviceOrderValue { kPciBusId };
json::Result<CudaDeviceOrderValue> from_json(json::Tag<CudaDeviceOrderValue>,
                                             const boost::json::value& v, const json::Context& ctx);

struct CudaDeviceOrder {
  CudaDeviceOrderValue value = CudaDeviceOrderValue::kPciBusId;
  std::vector<std::string> engine_families;  // "*" matches every engine
  std::vector<EngineRuntimeKind> runtimes;
  bool operator==(const CudaDeviceOrder&) const = default;
};
constexpr auto json_record(json::Tag<CudaDeviceOrder>) {
  return json::record<CudaDeviceOrder>(
      "CudaDeviceOrder", json::Unknown::kDeny,
      json::field("value", &CudaDeviceOrder::value, json::kRequired),
      json::field("engine_families", &CudaDeviceOrder::engine_families, json::kRequired),
      json::field("runtimes", &CudaDeviceOrder::runtimes, json::kRequired));
}

// One variant today, tagged by "type".
struct EnginePolicyAction {
  CudaDeviceOrder cuda_device_order;
  bool operator==(const EnginePolicyAction&) const = default;
};
json::Result<EnginePolicyAction> from_json(json::Tag<EnginePolicyAction>,
                                           const boost::json::value& v, const json::Context& ctx);

struct VramClass {
  double physical_per_gpu_gb = 0;
  double reserved_per_gpu_gb = 0;
  bool operator==(const VramClass&) const = default;
};
constexpr auto json_record(json::Tag<VramClass>) {
  return json::record<VramClass>(
      "VramClass", json::Unknown::kIgnore,
      json::field("physical_per_gpu_gb", &VramClass::physical_per_gpu_gb, json::kRequired),
      json::field("reserved_per_gpu_gb", &VramClass::reserved_per_gpu_gb, json::kRequired));
}

struct LaunchRecipePayload {
  std::string name;
  std::vector<std::int64_t> gpu_ids;
  LaunchEngine engine;
  ModelRefPayload model;
  boost::json::object recipe_params;
  std::optional<std::string> fixed_args;
  std::vector<EnginePolicyAction> engine_actions;
  std::optional<VramClass> vram;
  std::optional<std::string> hf_token;
  std::optional<ModelSourcePlan> source_plan;
};
constexpr auto json_record(json::Tag<LaunchRecipePayload>) {
  using P = LaunchRecipePayload;
  return json::record<P>(
      "LaunchRecipePayload", json::Unknown::kIgnore, json::field("name", &P::name, json::kRequired),
      json::field("gpuIds", &P::gpu_ids, json::kRequired),
      json::field("engine", &P::engine, json::kRequired),
      json::field("model", &P::model, json::kRequired),
      json::field("recipeParams", &P::recipe_params), json::field("fixedArgs", &P::fixed_args),
      json::field("engineActions", &P::engine_actions), json::field("vram", &P::vram),
      json::field("hfToken", &P::hf_token), json::field("sourcePlan", &P::source_plan));
}

// The payload, or the reader's error text (shown behind "bad payload: ").
json::Result<LaunchRecipePayload> read_launch_recipe_payload(const boost::json::value& payload,
                                                             const json::Context& ctx = {});

// The argsMap text as (parameter, mapping) pairs in the text's key order; none when it is not
// JSON, not an object, or any one mapping does not read.
std::optional<std::vector<std::pair<std::string, ArgMapping>>> decode_args_map(
    std::string_view text);
// None when the text is not a HealthCheckConfig: the default health path applies.
std::optional<HealthCheckConfig> decode_health_check(std::string_view text);

}  // namespace zorv::staging
