// How a launch recipe becomes an engine's command line and environment: the args map renders the
// recipe's parameters (and facts only the launch knows) into flags or environment pairs, fixedArgs
// adds free-form words, memory-fraction flags are scaled to the VRAM kept free, and the engine
// actions adjust the environment per runtime and engine family. Pure computation.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "staging/launch_recipe_payload.h"

namespace zorv::staging {

using ArgsMap = std::vector<std::pair<std::string, ArgMapping>>;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct ArgFacts {
  std::string hf_repo;
  std::optional<std::string> local_model_file;  // resolved only when a mapping asks for it
  std::uint16_t host_port = 0;
  std::size_t gpu_count = 0;
};

struct RenderedArgs {
  std::vector<std::string> args;
  EnvPairs env;  // from "env:" mappings, in args-map order
};

// The mapped arguments, then the words of `fixed_args`. Parameters with a value but no mapping
// are logged as a warning and not emitted.
RenderedArgs render_engine_args(const ArgsMap& map, const boost::json::object& recipe_params,
                                const std::optional<std::string>& fixed_args,
                                const ArgFacts& facts);

// "null", "true", 8192, 0.9, 2.0, a string without quotes, arrays joined with ",", and
// "[object Object]".
std::string json_value_cli_text(const boost::json::value& v);

// The scaled memory fraction (3 decimals, halves away from zero, no exponent), or none when `text`
// is not a number in (0, 1].
std::optional<std::string> scale_memory_fraction_arg(double scale, std::string_view text);
// Rewrites --gpu-memory-utilization and --mem-fraction-static values, "=" form or pair form, when
// the VRAM class keeps some VRAM free.
void apply_vram_scaling(std::vector<std::string>& args, const std::optional<VramClass>& vram);

// The health check's path, else "/health".
std::string engine_health_path(const std::optional<EmbeddedJson>& health_check);
// The process command's words; empty without one.
std::vector<std::string> engine_entrypoint(const std::optional<std::string>& process_command);

bool engine_family_matches(std::string_view family, std::string_view engine_name,
                           std::string_view image);

// HF_HOME, the offline switches, the "env:" pairs, CUDA_DEVICE_ORDER from applying actions and
// Ollama's GPU overhead.
std::vector<std::string> build_engine_env(const std::string& hf_home, const EnvPairs& mapped_env,
                                          const LaunchEngine& engine,
                                          const std::vector<EnginePolicyAction>& actions,
                                          const std::optional<VramClass>& vram,
                                          EngineRuntimeKind runtime);

}  // namespace zorv::staging
