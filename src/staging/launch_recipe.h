// cmd:launch_recipe: one inference engine started from a recipe. The payload is read and checked,
// the model and the image staged, the engine runtime chosen, the local GGUF file found when the
// engine loads one, a free host port picked (again on a port conflict), the arguments rendered,
// the engine launched and registered, and its served model name asked for. The staging module
// routes the command here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/module.h"

namespace zorv::staging {

boost::asio::awaitable<HandlerResult> handle_launch_recipe(boost::json::value payload,
                                                           ContextPtr ctx);

// The first port from `start` below min(start + 1000, 65535) that a listener on 0.0.0.0 (address
// reuse on) can bind; none when every one is taken.
std::optional<std::uint16_t> find_free_host_port(std::uint16_t start);

// The GGUF file an engine loads, as "<root>/hub/<repo folder>/snapshots/<snapshot>/<file>", from
// the repository staged under `cache_root`; the text says why none can be chosen. Blocks.
std::expected<std::string, std::string> select_local_gguf_file(
    const std::filesystem::path& cache_root, std::string_view path_root, std::string_view hf_repo,
    const std::optional<std::string>& revision, const std::optional<std::string>& gguf_file);

// The "id" of the first entry of "data" in a /v1/models body; none for anything else.
std::optional<std::string> served_model_name_of(std::string_view body);

}  // namespace zorv::staging
