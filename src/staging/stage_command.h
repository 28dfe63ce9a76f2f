// cmd:stage_resources and cmd:cancel_stage_resources: a stage operation registered for the
// command, holding its model target's lock while the model and then the engine image are staged,
// and the stop of such an operation with an optional purge of what it left behind.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "cache/hub_layout.h"
#include "cache/weights_manifest.h"
#include "common/json/read.h"
#include "core/module.h"
#include "staging/image.h"
#include "staging/model.h"
#include "cache/source_plan.h"

namespace zorv::cache {
// "primary" or "shared".
json::Result<CacheStorageKind> from_json(json::Tag<CacheStorageKind>, const boost::json::value& v,
                                         const json::Context& ctx);
}  // namespace zorv::cache

namespace zorv::staging {

// The launch recipe's model record; ggufFile is read but staging does not use it.
struct ModelRefPayload {
  // stage_resources checks this id before it locks or registers anything; the conversion below
  // copies it as it is.
  std::string hf_repo;
  std::string source;
  std::optional<cache::WeightsManifest> manifest;
  bool downloadable = false;
  std::optional<std::string> revision;
  std::optional<std::string> gguf_file;

  // Copies and leaves the record intact, so the payload can still be moved or read afterwards.
  ModelRef to_model_ref() const;
};

// A missing hfRepo, source or downloadable fails the parse, while unknown keys are skipped, so a
// recipe with additional fields still reads.
constexpr auto json_record(json::Tag<ModelRefPayload>) {
  using M = ModelRefPayload;
  return json::record<M>("ModelRef", json::Unknown::kIgnore,
                         json::field("hfRepo", &M::hf_repo, json::kRequired),
                         json::field("source", &M::source, json::kRequired),
                         json::field("manifest", &M::manifest),
                         json::field("downloadable", &M::downloadable, json::kRequired),
                         json::field("revision", &M::revision),
                         json::field("ggufFile", &M::gguf_file));
}

struct StageEngine {
  std::string docker_image;
  // Passed to the image step as its LAN registry; when absent, the step gets none.
  std::optional<LanRegistrySource> source;
};

constexpr auto json_record(json::Tag<StageEngine>) {
  using E = StageEngine;
  return json::record<E>("StageEngine", json::Unknown::kIgnore,
                         json::field("dockerImage", &E::docker_image, json::kRequired),
                         json::field("source", &E::source));
}

// The whole command as parsed. stage_resources keeps its own copy of the operation id and then
// moves the rest into the work, so nothing may read the payload after that.
struct StageResourcesPayload {
  ModelRefPayload model;
  // When absent, only the model is staged.
  std::optional<StageEngine> engine;
  // Moved into the model request as its upstream token; the image step does not get it.
  std::optional<std::string> hf_token;
  std::optional<ModelSourcePlan> source_plan;
  bool direct_download = false;
  // The default matters only for payloads built in code, since the JSON record requires
  // targetStorage.
  cache::CacheStorageKind target_storage = cache::CacheStorageKind::kPrimary;
  // The key the operation is registered under; a cancel command must carry the same text to find
  // it.
  std::string operation_id;
  // Both limits go to the StageOperation unchanged, and are not validated here.
  std::optional<std::uint64_t> max_bytes_per_second;
  std::optional<std::uint64_t> max_connections;
};

constexpr auto json_record(json::Tag<StageResourcesPayload>) {
  using P = StageResourcesPayload;
  return json::record<P>("StageResourcesPayload", json::Unknown::kIgnore,
                         json::field("model", &P::model, json::kRequired),
                         json::field("engine", &P::engine),
                         json::field("hfToken", &P::hf_token),
                         json::field("sourcePlan", &P::source_plan),
                         json::field("directDownload", &P::direct_download),
                         json::field("targetStorage", &P::target_storage, json::kRequired),
                         json::field("operationId", &P::operation_id, json::kRequired),
                         json::field("maxBytesPerSecond", &P::max_bytes_per_second),
                         json::field("maxConnections", &P::max_connections));
}

// The stop goes by operation id alone. Target storage and repo id serve the purge and are not
// compared with the operation that was stopped.
struct StageControlCommand {
  std::string operation_id;
  cache::CacheStorageKind target_storage = cache::CacheStorageKind::kPrimary;
  // False when the key is absent, which makes the command a plain stop.
  bool purge = false;
  // Needed only with purge, a condition the record cannot express, so it is checked in
  // cancel_stage_resources once the stop is done. Being given here, it allows a purge even when no
  // operation is found.
  std::optional<std::string> repo_id;
};

constexpr auto json_record(json::Tag<StageControlCommand>) {
  using C = StageControlCommand;
  return json::record<C>("StageControlCommand", json::Unknown::kIgnore,
                         json::field("operationId", &C::operation_id, json::kRequired),
                         json::field("targetStorage", &C::target_storage, json::kRequired),
                         json::field("purge", &C::purge),
                         json::field("repoId", &C::repo_id));
}

// What the stage command calls, replaceable in tests; the defaults are the real ones.
struct StageSteps {
  // Must be set in a replacement, because stage_resources calls it without testing for an empty
  // function. Of a failure only the message reaches the reply.
  std::function<boost::asio::awaitable<std::expected<StagedModel, ModelStagingError>>(
      StageModelRequest)>
      stage_model;
  // Called only when the payload has an engine, with the operation id as last argument. The string
  // returned on success is ignored; an error text becomes the command's error.
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(
      ContextPtr, std::string, std::optional<LanRegistrySource>, std::optional<std::string>)>
      pull_image;
};
// Evaluated anew for each call that leaves out `steps`, so no state is shared between commands.
StageSteps default_stage_steps();

// {"staged": true}, or the failing step's text.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> stage_resources(
    ContextPtr ctx, StageResourcesPayload payload, StageSteps steps = default_stage_steps());

// {"acknowledged": true, "stopped": true, "found", "cleanup"}.
boost::asio::awaitable<std::expected<boost::json::value, std::string>> cancel_stage_resources(
    ContextPtr ctx, StageControlCommand command);

}  // namespace zorv::staging
