// The records a benchmark request is made of: cmd:run_benchmark with its runs, engine and model,
// and the two cancellation payloads. Unknown members are ignored except in the model record,
// which keeps them, in order, to hand them on to the engine launch.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/read.h"
#include "staging/launch_recipe_payload.h"

namespace zorv::bench {

// Names a corpus by its digest. The digest is required but is plain text at this level, with no
// check of its form; an absent size stays empty rather than becoming 0.
struct CorpusSpec {
  std::string sha256;
  std::optional<std::uint64_t> size;
  bool operator==(const CorpusSpec&) const = default;
};
// The tag argument selects this overload for the type. A member added to the struct also needs a
// field here, or it is not filled from the JSON.
constexpr auto json_record(json::Tag<CorpusSpec>) {
  return json::record<CorpusSpec>("CorpusSpec", json::Unknown::kIgnore,
                                  json::field("sha256", &CorpusSpec::sha256, json::kRequired),
                                  json::field("size", &CorpusSpec::size));
}

// One measured run. The two ids together form the pair that cancel_run() matches, while result_id
// alone decides in insert_unless_running() whether the run is already under way.
struct BenchRun {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
  std::string load_profile;
  std::optional<boost::json::value> pruning;  // null reads as absent
  std::optional<CorpusSpec> corpus;
  bool operator==(const BenchRun&) const = default;
};
// The JSON names are spelled out here, apart from the C++ ones, so renaming a struct member leaves
// the message format as it is.
constexpr auto json_record(json::Tag<BenchRun>) {
  return json::record<BenchRun>(
      "BenchRun", json::Unknown::kIgnore,
      json::field("benchmarkId", &BenchRun::benchmark_id, json::kRequired),
      json::field("resultId", &BenchRun::result_id, json::kRequired),
      json::field("loadProfile", &BenchRun::load_profile, json::kRequired),
      json::field("pruning", &BenchRun::pruning), json::field("corpus", &BenchRun::corpus));
}

// Only the image is required. The optional strings keep an absent member distinct from an empty
// string, so a reader must test them before use.
struct EnginePayload {
  std::optional<std::string> name;
  std::string docker_image;
  std::optional<std::string> args_map;
  std::optional<std::string> process_command;
  std::optional<std::string> health_check;
  // Empty when absent; null is refused.
  std::vector<staging::FailurePattern> failure_patterns;
  std::optional<boost::json::value> source;
  bool operator==(const EnginePayload&) const = default;
};
constexpr auto json_record(json::Tag<EnginePayload>) {
  using E = EnginePayload;
  return json::record<E>(
      "EnginePayload", json::Unknown::kIgnore, json::field("name", &E::name),
      json::field("dockerImage", &E::docker_image, json::kRequired),
      json::field("argsMap", &E::args_map), json::field("processCommand", &E::process_command),
      json::field("healthCheck", &E::health_check),
      json::field("failurePatterns", &E::failure_patterns), json::field("source", &E::source));
}

// `hfRepo` and every other member the controller sent, in its order.
struct ModelPayload {
  // from_json() takes this member out of the rest, so `extra` does not repeat it; whoever rebuilds
  // the full model record has to add it back.
  std::string hf_repo;
  // Boost.JSON compares objects without regard to member order, so two payloads that differ in
  // order alone still compare equal.
  boost::json::object extra;
  bool operator==(const ModelPayload&) const = default;
};
// Written by hand because a record that ignores unknown members could not keep them. {"hfRepo":
// "a/b", "x": 1} gives hf_repo "a/b" and extra {"x": 1}. The one-element array ["a/b"] is read
// too, with an empty extra; an array of another length is refused.
json::Result<ModelPayload> from_json(json::Tag<ModelPayload>, const boost::json::value& v,
                                     const json::Context& ctx);

// Serves as the member's initializer below, so a request without maxParallelRequests runs with 4.
inline constexpr std::uint32_t kDefaultMaxParallelRequests = 4;

struct RunBenchmarkPayload {
  std::vector<BenchRun> runs;
  std::int64_t recipe_id = 0;
  EnginePayload engine;
  ModelPayload model;
  boost::json::object recipe_params;  // empty when absent; null is refused
  std::optional<std::string> fixed_args;
  std::uint32_t max_parallel_requests = kDefaultMaxParallelRequests;  // null is refused
  // When absent, gpu_list() returns {0}; a list that is present, such as {2, 3}, comes back
  // unchanged. Callers that need the actual GPUs should go through gpu_list() rather than read
  // this.
  std::optional<std::vector<std::int64_t>> gpu_ids;
  std::vector<staging::EnginePolicyAction> engine_actions;  // empty when absent; null is refused
  std::optional<std::string> objective;
  std::optional<boost::json::value> vram;
  std::optional<std::string> hf_token;
  bool operator==(const RunBenchmarkPayload&) const = default;

  // The GPUs the request runs on: `gpuIds`, or GPU 0 when it names none.
  std::vector<std::int64_t> gpu_list() const;
};
// Four members must be present: runs, recipeId, engine and model. The others keep the struct's
// initializers when the message leaves them out.
constexpr auto json_record(json::Tag<RunBenchmarkPayload>) {
  using P = RunBenchmarkPayload;
  return json::record<P>(
      "RunBenchmarkPayload", json::Unknown::kIgnore, json::field("runs", &P::runs, json::kRequired),
      json::field("recipeId", &P::recipe_id, json::kRequired),
      json::field("engine", &P::engine, json::kRequired),
      json::field("model", &P::model, json::kRequired),
      json::field("recipeParams", &P::recipe_params), json::field("fixedArgs", &P::fixed_args),
      json::field("maxParallelRequests", &P::max_parallel_requests),
      json::field("gpuIds", &P::gpu_ids), json::field("engineActions", &P::engine_actions),
      json::field("objective", &P::objective), json::field("vram", &P::vram),
      json::field("hfToken", &P::hf_token));
}

// Both ids are needed because the registry compares whole pairs: a known result id under another
// benchmark id matches no run.
struct CancelBenchmarkPayload {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
  bool operator==(const CancelBenchmarkPayload&) const = default;
};
constexpr auto json_record(json::Tag<CancelBenchmarkPayload>) {
  using P = CancelBenchmarkPayload;
  return json::record<P>("CancelBenchmarkPayload", json::Unknown::kIgnore,
                         json::field("benchmarkId", &P::benchmark_id, json::kRequired),
                         json::field("resultId", &P::result_id, json::kRequired));
}

// Carries no result id, so it addresses a benchmark as a whole, the same lookup that
// entries_of_benchmark() makes across requests.
struct CancelBenchmarkSessionPayload {
  std::int64_t benchmark_id = 0;
  bool operator==(const CancelBenchmarkSessionPayload&) const = default;
};
constexpr auto json_record(json::Tag<CancelBenchmarkSessionPayload>) {
  using P = CancelBenchmarkSessionPayload;
  return json::record<P>("CancelBenchmarkSessionPayload", json::Unknown::kIgnore,
                         json::field("benchmarkId", &P::benchmark_id, json::kRequired));
}

}  // namespace zorv::bench
