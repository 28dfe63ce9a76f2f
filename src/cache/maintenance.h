// The cache's maintenance commands: deleting an owned model, a model directory the worker does not
// own, one GGUF quantisation group of an owned model, or a model of the shared origin; and the
// purge that clears what a stopped staging left behind.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/module.h"

namespace zorv::cache {

// The texts describing the running inference workloads, or the command's error text.
using WorkloadCensusSource =
    std::function<boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>>()>;

// The engine runtime's census: the process runtime's list, or the running engine containers
// (a failure is "docker socket unavailable: …" or the census refusal).
WorkloadCensusSource default_workload_census();

// A model folder is in use when some census text contains the folder name, or the repository id
// the folder names.
bool is_model_path_referenced(std::string_view folder_name, const std::vector<std::string>& census);

// A "zorv/" model whose ref or private metadata cannot be read has no trustworthy identity.
bool is_private_identity_invalid(const std::filesystem::path& repo_dir, std::string_view repo_id);

using CommandResult = std::expected<boost::json::value, ModuleError>;

boost::asio::awaitable<CommandResult> delete_cached_model(
    ContextPtr ctx, boost::json::value payload,
    WorkloadCensusSource census = default_workload_census());
boost::asio::awaitable<CommandResult> delete_unowned_model(
    ContextPtr ctx, boost::json::value payload,
    WorkloadCensusSource census = default_workload_census());
boost::asio::awaitable<CommandResult> delete_cached_model_files(
    ContextPtr ctx, boost::json::value payload,
    WorkloadCensusSource census = default_workload_census());
boost::asio::awaitable<CommandResult> delete_origin_model(ContextPtr ctx,
                                                          boost::json::value payload);

struct PurgeOutcome {
  double freed_gb = 0;
  bool staging_removed = false;
  bool repository_removed = false;
};

// Removes the staging leftovers of the model under `root` and its repository unless it is
// complete. Blocks: run it on the blocking pool.
std::expected<PurgeOutcome, std::string> purge_cached_model_task(const std::filesystem::path& root,
                                                                 std::string repo_id);

}  // namespace zorv::cache
