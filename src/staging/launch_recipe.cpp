/*
 * Takes one launch from payload to registered engine. handle_launch_recipe refuses a bad payload
 * up front, then awaits launch_recipe_steps, a chain whose later steps use what earlier ones
 * produced: the staged model paths feed the GGUF choice, the bind and the environment, and the
 * runtime decides whether an image is pulled. A failed step ends the launch at once with its text
 * and, in many cases, a report tag. Only a host port conflict is retried, with the specification
 * built anew for another port. The cache check, the GGUF choice and the path check touch the disk
 * and go through async::blocking.
 */
#include "staging/launch_recipe.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>

#include "cache/activity.h"
#include "cache/hub_layout.h"
#include "cache/inventory.h"
#include "cache/safe_tree.h"
#include "cache/status.h"
#include "common/async/runtime.h"
#include "common/fs/tree_dir.h"
#include "common/http/client.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/error_line.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "core/config.h"
#include "docker/client.h"
#include "engine/docker_runtime.h"
#include "engine/engine_launch.h"
#include "engine/engine_runtime.h"
#include "engine/process_runtime.h"
#include "gpu/claims.h"
#include "host/allowed_path.h"
#include "staging/engine_args.h"
#include "staging/failure_classifier.h"
#include "staging/launch_recipe_payload.h"
#include "staging/model.h"

namespace zorv::staging {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kEngineLaunchTarget = "gpu_zorvane_worker::modules::staging::engine";
constexpr std::uint16_t kFirstEnginePort = 8001;
// The first try and up to 20 more after port conflicts; other failures end the loop at once.
constexpr int kLaunchAttempts = 21;
// Ten minutes, handed to the runtime with the specification of each attempt.
constexpr std::chrono::seconds kEngineHealthTimeout{600};

// The untagged form, for an unusable args_map, a GGUF file that cannot be chosen, a host path that
// is missing or refused, and launch errors that are neither a port conflict nor categorized.
HandlerResult launch_failure(std::string text) {
  return HandlerResult(std::unexpect, ModuleError::failed(std::move(text)));
}
HandlerResult launch_failure(std::string text, ErrorReportTag tag) {
  return HandlerResult(std::unexpect, ModuleError::failed(std::move(text), tag));
}

// Tests a port by taking it for a moment. The socket is closed again before the answer is used, so
// another process can grab the port in between; the launch loop covers that by retrying on a port
// conflict. When no socket can be created the port counts as taken.
bool binds_on_any_address(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Without address reuse, connections of an earlier listener still in TIME_WAIT would make a free
  // port look taken.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  // Listening is part of the test: with address reuse on, Linux lets a bind succeed beside another
  // bound socket that is not listening yet.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::listen(fd, 128) == 0;
  ::close(fd);
  return ok;
}

// The part after the last slash: "q4/m.gguf" gives "m.gguf", and a path without a slash comes back
// whole.
std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Asks the started engine for its model list, within 5 seconds and 1 MiB of answer. A transport
// error, a status outside 200 to 299 and a body without a usable id all come back as none, so the
// caller cannot tell them apart and does not need to.
asio::awaitable<std::optional<std::string>> ask_served_model_name(std::string host,
                                                                  std::uint16_t port) {
  const http::Client client(
      http::ClientOptions{.total_timeout = std::chrono::seconds(5), .response_cap = 1024 * 1024});
  http::Request request;
  request.target = "/v1/models";
  auto asking = client.send(std::move(host), port, std::move(request));
  auto answer = co_await std::move(asking);
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  co_return served_model_name_of(answer->body);
}

// Steps from the cache check on; every outcome is followed by the finished activity.
asio::awaitable<HandlerResult> launch_recipe_steps(LaunchRecipePayload recipe, ContextPtr ctx) {
  // Comes before any transfer, so an unusable models cache is reported without first downloading a
  // model or an image.
  auto checking = async::blocking(
      [manifest = ctx->manifest_path] { return cache::check_models_cache_usable(manifest); });
  if (auto usable = co_await std::move(checking); !usable) {
    co_return launch_failure(usable.error(), ErrorReportTag::kStorageDisk);
  }
  const std::string engine_name = recipe.engine.name.value_or("");
  std::optional<ArgsMap> args_map;
  // A missing args_map and one that does not decode both leave this empty and end in the same
  // message. Checking here, ahead of staging, keeps a broken recipe from costing a model transfer.
  if (recipe.engine.args_map) args_map = decode_args_map(recipe.engine.args_map->text);
  if (!args_map) {
    co_return launch_failure(
        fmt::format("Engine \"{}\" is missing args_map configuration.", engine_name));
  }

  StageModelRequest stage;
  stage.model = recipe.model.to_model_ref();
  stage.plan = recipe.source_plan;
  stage.upstream_token = recipe.hf_token;
  stage.context = ctx;
  auto staging = stage_model_files_locked(std::move(stage));
  auto staged = co_await std::move(staging);
  if (!staged) co_return launch_failure(staged.error().message, ErrorReportTag::kModelTransfer);
  // Two names for one tree: cache_root is where the files lie on the host, hf_home the path the
  // engine's environment and the bind target use. Disk access in this function goes through
  // cache_root.
  const std::string cache_root = staged->destination_root;
  const std::string hf_home = staged->engine_cache_path;

  std::unique_ptr<EngineRuntime> runtime;
  // The runtime is set up only after the model is staged, so a missing process command or an
  // unreachable Docker client fails the launch with the model files already in place.
  if (process_engine_runtime()) {
    auto command = env_not_blank("ZORV_PROCESS_ENGINE_COMMAND");
    if (!command) {
      co_return launch_failure(
          "capability unavailable: ZORV_PROCESS_ENGINE_COMMAND is required for process runtime",
          ErrorReportTag::kEngineLaunch);
    }
    runtime = std::make_unique<ProcessEngineRuntime>(*command);
  } else {
    auto client = docker::docker_connect();
    if (!client) {
      co_return launch_failure("capability unavailable: " + client.error(),
                               ErrorReportTag::kEngineLaunch);
    }
    runtime = std::make_unique<DockerEngineRuntime>(std::move(*client));
  }
  const bool docker = runtime->name() == kEngineRuntimeDocker;

  // For Docker this becomes the reference or immutable image id that the pull settled on; a
  // process engine keeps the recipe's text, which is only checked. spec.engine_image and the
  // activity below carry the recipe's own reference in both cases.
  std::string image = recipe.engine.docker_image;
  if (!docker) {
    if (auto gate = check_process_engine_image(image); !gate) {
      co_return launch_failure(gate.error(), ErrorReportTag::kEngineLaunch);
    }
  } else {
    auto pulling = pull_engine_image_from_sources(ctx, image, recipe.engine.source, std::nullopt);
    auto pulled = co_await std::move(pulling);
    if (!pulled) co_return launch_failure(pulled.error(), ErrorReportTag::kDocker);
    image = std::move(*pulled);
  }
  send_staging_phase_activity(*ctx, "launching", std::nullopt, recipe.model.hf_repo,
                              recipe.engine.docker_image, std::nullopt);

  std::optional<std::string> local_file;
  // The snapshot is searched only if some argument takes the local file; other engines launch
  // without a GGUF file in the cache.
  const bool wants_local_file = std::any_of(args_map->begin(), args_map->end(), [](const auto& e) {
    return e.second.source.kind == ArgSourceKind::kModelLocalFile;
  });
  if (wants_local_file) {
    // Files are looked up under cache_root, but the returned path must be one the engine can open:
    // below hf_home inside a container, below cache_root for a process on the host.
    auto selecting = async::blocking([cache_root, root = docker ? hf_home : cache_root,
                                      repo = recipe.model.hf_repo, revision = recipe.model.revision,
                                      pin = recipe.model.gguf_file] {
      return select_local_gguf_file(cache_root, root, repo, revision, pin);
    });
    auto selected = co_await std::move(selecting);
    if (!selected) co_return launch_failure(selected.error());
    local_file = std::move(*selected);
  }

  std::uint16_t start = kFirstEnginePort;
  // The specification is rebuilt in each round because the port is rendered into the arguments and
  // the name carries the current time in milliseconds.
  for (int attempt = 0; attempt < kLaunchAttempts; ++attempt) {
    auto port = find_free_host_port(start);
    if (!port)
      co_return launch_failure("no free host port available", ErrorReportTag::kEngineLaunch);
    EngineLaunchSpec spec;
    spec.name = fmt::format("{}-{}", recipe.name, time::unix_ms());
    spec.engine = engine_name;
    spec.engine_image = recipe.engine.docker_image;
    spec.image = image;
    spec.gpu_ids = recipe.gpu_ids;
    RenderedArgs rendered = render_engine_args(
        *args_map, recipe.recipe_params, recipe.fixed_args,
        ArgFacts{recipe.model.hf_repo, local_file, *port, recipe.gpu_ids.size()});
    // Works on the rendered arguments in place, so it has to run before they are moved into the
    // specification.
    apply_vram_scaling(rendered.args, recipe.vram);
    spec.args = std::move(rendered.args);
    spec.health_path = engine_health_path(recipe.engine.health_check);
    spec.entrypoint = engine_entrypoint(recipe.engine.process_command);
    // rendered.env is still whole here: only the args member was moved out above.
    spec.env =
        build_engine_env(hf_home, rendered.env, recipe.engine, recipe.engine_actions, recipe.vram,
                         docker ? EngineRuntimeKind::kDocker : EngineRuntimeKind::kProcess);
    spec.bind = cache_root + ":" + hf_home;
    spec.health_timeout = kEngineHealthTimeout;
    spec.host_port = *port;

    // Resolved again in each round, right before the launch that binds this directory.
    auto resolving =
        async::blocking([cache_root] { return host::resolve_allowed_host_path(cache_root); });
    if (auto resolved = co_await std::move(resolving); !resolved) {
      // Only a path that cannot be resolved for a reason other than not existing is tagged as a
      // disk problem; a missing path or another refusal goes out untagged.
      if (resolved.error().kind == host::AllowedPathError::Kind::kUnresolvable &&
          resolved.error().error != std::errc::no_such_file_or_directory) {
        co_return launch_failure(resolved.error().to_string(), ErrorReportTag::kStorageDisk);
      }
      co_return launch_failure(resolved.error().to_string());
    }

    auto launching = runtime->launch(spec, ctx);
    auto launched = co_await std::move(launching);
    if (!launched) {
      // A port conflict is the one error that leads to another round. A categorized error brings
      // its own message and tag, and the rest are turned into text.
      const auto& v = launched.error().v;
      if (std::holds_alternative<EngineLaunchError::PortConflict>(v)) {
        if (attempt == kLaunchAttempts - 1) {
          co_return launch_failure("host port conflict", ErrorReportTag::kEngineLaunch);
        }
        // Moves past the port that was lost: a conflict on 8001 makes the next search begin at
        // 8002. The sum cannot wrap, as find_free_host_port returns at most 65534.
        start = static_cast<std::uint16_t>(*port + 1);
        continue;
      }
      if (const auto* c = std::get_if<EngineLaunchError::Categorized>(&v)) {
        co_return launch_failure(c->message, c->tag);
      }
      co_return launch_failure(launched.error().to_string());
    }

    // Registered before the model name is asked for, so the engine is on record while that query
    // is pending.
    register_launched_engine(spec, *launched);
    // The engine already runs at this point, so a missing name does not fail the launch; the reply
    // then holds null for servedModelName.
    auto asking = ask_served_model_name(launched->engine_host, *port);
    const std::optional<std::string> served = co_await std::move(asking);
    bj::object reply;
    reply["workloadId"] = launched->workload_id;
    reply["dockerContainerId"] = launched->workload_id;
    reply["apiPort"] = *port;
    reply["servedModelName"] = served ? bj::value(bj::string(*served)) : bj::value(nullptr);
    reply["engineHost"] = launched->engine_host;
    co_return bj::value(std::move(reply));
  }
  co_return launch_failure("host port conflict", ErrorReportTag::kEngineLaunch);
}

}  // namespace

// Checks the shape of the payload, then the failure patterns, then the GPU indexes; a refusal in
// any of them is a bad payload and returns before the started line is logged. After that, a result
// from the steps, good or bad, leads to the finished activity and the finished line.
asio::awaitable<HandlerResult> handle_launch_recipe(bj::value payload, ContextPtr ctx) {
  auto recipe = read_launch_recipe_payload(payload);
  if (!recipe)
    co_return HandlerResult(std::unexpect, ModuleError::bad_payload(recipe.error().message));
  if (auto violation = validate_failure_patterns(recipe->engine.failure_patterns)) {
    co_return HandlerResult(std::unexpect, ModuleError::bad_payload(*violation));
  }
  // Refused rather than dropped: an engine started without the GPUs it was given runs elsewhere.
  for (auto id : recipe->gpu_ids) {
    if (!gpu::is_claimable_gpu_index(id)) {
      std::string text = fmt::format("gpuIds: {} is not a GPU index (0 to {})", id,
                                     std::numeric_limits<std::int32_t>::max());
      co_return HandlerResult(std::unexpect, ModuleError::bad_payload(std::move(text)));
    }
  }
  // Copied now because the recipe is moved into the steps below while the finished line still
  // needs the name and the engine.
  const std::string recipe_name = recipe->name;
  const std::string engine = recipe->engine.name.value_or("");
  const std::string repo = recipe->model.hf_repo;
  std::string gpus;
  for (const auto id : recipe->gpu_ids) gpus += (gpus.empty() ? "" : ",") + std::to_string(id);
  log::info(kEngineLaunchTarget, "engine launch started",
            {{"recipe", recipe_name}, {"engine", engine}, {"repo", repo}, {"gpus", gpus}});
  const auto started = time::Clock::now();
  // An aborted launch leaves through the await with an exception: no finished activity then.
  auto steps = launch_recipe_steps(std::move(*recipe), ctx);
  HandlerResult result = co_await std::move(steps);
  send_activity_finished(*ctx);
  const std::chrono::duration<double> took = time::Clock::now() - started;
  // Seconds are rounded to one decimal: 12.34 becomes 123.4, then 123, then 12.3.
  log::Fields fields{{"recipe", recipe_name},
                     {"engine", engine},
                     {"ok", result.has_value()},
                     {"seconds", std::round(took.count() * 10) / 10}};
  if (result && result->is_object()) {
    if (const auto* id = result->as_object().if_contains("workloadId"); id && id->is_string()) {
      fields.push_back({"workload_id", std::string(id->as_string())});
    }
    // The port may sit in the JSON value as a signed or an unsigned integer, so both kinds are
    // accepted.
    if (const auto* port = result->as_object().if_contains("apiPort");
        port && (port->is_int64() || port->is_uint64())) {
      fields.push_back({"api_port", port->to_number<std::uint64_t>()});
    }
  } else if (!result) {
    fields.push_back({"error", text::error_line_for_log(result.error().to_string())});
  }
  log::info(kEngineLaunchTarget, "engine launch finished", fields);
  co_return result;
}

std::optional<std::uint16_t> find_free_host_port(std::uint16_t start) {
  // Computed in 32 bits so that a high start does not wrap. From 8001 the ports 8001 to 9000 are
  // tried; from 65000 the cap applies and 65534 is the last. A start of 65535 tries none.
  const std::uint32_t end = std::min<std::uint32_t>(std::uint32_t{start} + 1000, 65535);
  for (std::uint32_t p = start; p < end; ++p) {
    if (binds_on_any_address(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
  }
  return std::nullopt;
}

// Settles on a snapshot first, then on one group of GGUF files in it, and returns the group's
// first file. The disk is read below cache_root; path_root only shapes the returned text and is
// not checked here.
std::expected<std::string, std::string> select_local_gguf_file(
    const std::filesystem::path& cache_root, std::string_view path_root, std::string_view hf_repo,
    const std::optional<std::string>& revision, const std::optional<std::string>& gguf_file) {
  const std::string folder = cache::hf_repo_folder_name(hf_repo);
  const std::filesystem::path repo_dir = cache::hf_hub_subdir(cache_root) / folder;
  // Engines write the cache: a snapshot folder counts only as a real folder reached without
  // following a link.
  auto cache_tree = fs::TreeDir::open_root(cache_root);
  // The name becomes part of a path, so anything but a plain name is turned down before the
  // lookup. A cache root that did not open makes every snapshot count as absent.
  auto snapshot_is_folder = [&](const std::string& name) {
    if (!cache_tree || !cache::is_plain_name(name)) return false;
    auto st = cache_tree->stat(fmt::format("{}/{}/snapshots/{}", cache::kHubDirName, folder, name));
    return st && *st && S_ISDIR((*st)->st_mode);
  };
  std::optional<std::string> snapshot;
  // The recipe's revision wins if its snapshot folder exists. A blank revision, or one without a
  // folder, falls through to the ref recorded in the repository.
  if (revision) {
    const std::string wanted(text::trim(*revision));
    if (!wanted.empty() && snapshot_is_folder(wanted)) snapshot = wanted;
  }
  if (!snapshot) snapshot = cache::read_repo_ref(repo_dir);
  if (!snapshot)
    return std::unexpected(fmt::format("model {} is not staged (no revision ref)", hf_repo));
  const std::filesystem::path snapshot_dir = repo_dir / "snapshots" / *snapshot;
  // Needed for the recorded ref too, which names a snapshot but does not prove that its folder is
  // there.
  if (!snapshot_is_folder(*snapshot)) {
    return std::unexpected(
        fmt::format("model {} snapshot {} is missing from the cache", hf_repo, *snapshot));
  }
  std::vector<std::string> files;
  cache::collect_gguf_weight_files(snapshot_dir, std::nullopt, files);
  // The order decides which file stands for a group, since the loop below keeps the first one it
  // meets: of two shards in one group, "m-00001-of-00002.gguf" is kept over
  // "m-00002-of-00002.gguf".
  std::sort(files.begin(), files.end());
  std::vector<std::pair<std::string, std::string>> groups;  // (group name, first file)
  for (const auto& f : files) {
    std::string group = cache::derive_gguf_shard_group(f);
    const bool known =
        std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return g.first == group; });
    if (!known) groups.emplace_back(std::move(group), f);
  }
  auto group_names = [&] {
    std::string out;
    for (const auto& [name, first] : groups) out += (out.empty() ? "" : ", ") + name;
    return out;
  };

  const std::pair<std::string, std::string>* chosen = nullptr;
  // A pin of blanks only counts as no pin.
  const std::string pin = gguf_file ? std::string(text::trim(*gguf_file)) : std::string();
  if (!pin.empty()) {
    const std::string pin_group = cache::derive_gguf_shard_group(pin);
    // A pin may give the file with or without its folder, or another file of the same group:
    // "m.gguf" matches a staged "q4/m.gguf" by its file name. If several groups match, the first
    // in sorted order is taken.
    for (const auto& g : groups) {
      const std::string name = file_name_of(g.second);
      if (g.first == pin_group || g.second == pin || name == pin ||
          cache::derive_gguf_shard_group(name) == pin_group) {
        chosen = &g;
        break;
      }
    }
    if (!chosen) {
      return std::unexpected(
          fmt::format("model {} does not stage the pinned GGUF file \"{}\"; staged: {}", hf_repo,
                      pin, groups.empty() ? std::string("none") : group_names()));
    }
  } else if (groups.size() == 1) {
    // Without a pin the choice must be unambiguous; none or several groups end in an error instead
    // of a guess.
    chosen = &groups.front();
  } else if (groups.empty()) {
    return std::unexpected(fmt::format(
        "model {} has no .gguf file in its staged snapshot — this engine loads a local GGUF file",
        hf_repo));
  } else {
    return std::unexpected(fmt::format(
        "model {} stages {} GGUF quantisations side by side ({}); pin the file to launch on the "
        "recipe (gguf_file) or keep a single quantisation",
        hf_repo, groups.size(), group_names()));
  }
  // Trailing slashes go so that the join does not double them: "/cache/" gives "/cache/hub/...",
  // and a bare "/" gives "/hub/...".
  std::string_view root = path_root;
  while (root.ends_with('/')) root.remove_suffix(1);
  return fmt::format("{}/hub/{}/snapshots/{}/{}", root, folder, *snapshot, chosen->second);
}

// Each level is checked before it is entered, so a body of another shape yields none instead of
// throwing. {"data":[{"id":"a"},{"id":"b"}]} gives "a".
std::optional<std::string> served_model_name_of(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* data = parsed->as_object().if_contains("data");
  // The emptiness test must come before front(), which needs at least one element.
  if (!data || !data->is_array() || data->as_array().empty()) return std::nullopt;
  const auto* first = data->as_array().front().if_object();
  if (!first) return std::nullopt;
  const auto* id = first->if_contains("id");
  if (!id || !id->is_string()) return std::nullopt;
  return std::string(id->as_string());
}

}  // namespace zorv::staging
