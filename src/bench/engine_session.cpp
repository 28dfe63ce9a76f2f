/*
 * Starts, watches, checks and removes the inference engine that a benchmark request is measured
 * against. bench_launch_payload turns the request into a launch message, launch_bench_engine hands
 * it to the recipe launch, and read_bench_launch_reply turns the reply into the BenchEngineInfo
 * that the watch, the check and the removal take. The runtime stored in that record picks the
 * branch in each of them: process engines go through the workload records, others through Docker.
 * The only state kept here is the launcher hook, which tests can set.
 */
#include "bench/engine_session.h"

#include <fmt/format.h>

#include "common/async/registry.h"
#include "common/time/time.h"
#include "docker/client.h"
#include "engine/engine_runtime.h"
#include "engine/process_workloads.h"
#include "staging/launch_recipe.h"

namespace zorv::bench {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Allocated once and never deleted, so the hook stays usable while other static objects are
// destroyed at exit.
async::Registry<BenchEngineLauncher>& bench_launcher_hook() {
  static auto* hook = new async::Registry<BenchEngineLauncher>();
  return *hook;
}

// A missing text becomes an explicit null, so its key is present in the payload either way.
bj::value optional_text(const std::optional<std::string>& v) {
  return v ? bj::value(bj::string(*v)) : bj::value(nullptr);
}

// The type and value are fixed texts; only the two lists come from the action. A runtime other
// than kProcess is written as "docker".
bj::value engine_action_json(const staging::EnginePolicyAction& action) {
  const auto& order = action.cuda_device_order;
  bj::object o;
  o["type"] = "cuda_device_order";
  o["value"] = "pci_bus_id";
  bj::array families;
  for (const auto& f : order.engine_families) families.emplace_back(bj::string(f));
  o["engine_families"] = std::move(families);
  bj::array runtimes;
  for (auto r : order.runtimes) {
    runtimes.emplace_back(r == staging::EngineRuntimeKind::kProcess ? "process" : "docker");
  }
  o["runtimes"] = std::move(runtimes);
  return o;
}

// A state as far as the bench needs it: none when it cannot be looked at.
struct BenchEngineLook {
  // When this is false and `exit` is empty, the engine no longer counts as running but its exit
  // code is not known.
  bool running = false;
  BenchEngineExit exit;
};

// The process runtime's record of the engine: none when it has no such workload.
std::optional<BenchEngineLook> look_at_process_engine(const std::string& id) {
  BenchEngineLook look;
  // The callback fills `look`, and a return inside it leaves only the callback. While the record
  // holds a child, try_wait is asked; otherwise the stored exit is used. An engine that exited
  // with 3 gives exit_code 3, one killed by signal 9 gives no code, and oom_killed stays false in
  // both cases.
  const bool known = with_process_workload(id, [&](ProcessWorkload& w) {
    std::optional<ProcessExit> ended;
    if (w.child) {
      auto status = w.child->try_wait();
      if (status && !*status) {
        look.running = true;
        return;
      }
      if (status) ended = **status;
    } else {
      ended = w.exit;
    }
    // A signal has no exit code; Docker's 128 + signal is its own convention.
    if (ended && ended->normal) look.exit.exit_code = ended->code;
  });
  if (!known) return std::nullopt;
  return look;
}

}  // namespace

std::string bench_engine_name(const RunBenchmarkPayload& request) {
  // A request without runs gets 0: recipe 12 is then named bench-infer-12-0, while a first run
  // with benchmark 345 gives bench-infer-12-345.
  const std::int64_t first = request.runs.empty() ? 0 : request.runs.front().benchmark_id;
  return fmt::format("bench-infer-{}-{}", request.recipe_id, first);
}

bj::object bench_launch_payload(const RunBenchmarkPayload& request) {
  bj::object p;
  p["name"] = bench_engine_name(request);
  bj::array gpus;
  for (std::int64_t g : request.gpu_list()) gpus.emplace_back(g);
  p["gpuIds"] = std::move(gpus);

  const EnginePayload& e = request.engine;
  bj::object engine;
  engine["name"] = optional_text(e.name);
  engine["dockerImage"] = e.docker_image;
  engine["argsMap"] = optional_text(e.args_map);
  engine["processCommand"] = optional_text(e.process_command);
  engine["healthCheck"] = optional_text(e.health_check);
  bj::array patterns;
  // The keys of these entries, like those of the engine actions, are in snake_case, unlike the
  // camelCase keys around them.
  for (const auto& fp : e.failure_patterns) {
    bj::object o;
    o["id"] = fp.id;
    o["failure_class"] = staging::engine_failure_class_name(fp.failure_class);
    o["pattern"] = fp.pattern;
    patterns.emplace_back(std::move(o));
  }
  engine["failurePatterns"] = std::move(patterns);
  engine["source"] = e.source ? *e.source : bj::value(nullptr);
  p["engine"] = std::move(engine);

  bj::object model;
  model["hfRepo"] = request.model.hf_repo;
  // Copied after hfRepo is set, so an extra field with that same key replaces the value above.
  for (const auto& kv : request.model.extra) model[kv.key()] = kv.value();
  p["model"] = std::move(model);

  p["recipeParams"] = request.recipe_params;
  p["fixedArgs"] = optional_text(request.fixed_args);
  bj::array actions;
  for (const auto& a : request.engine_actions) actions.push_back(engine_action_json(a));
  p["engineActions"] = std::move(actions);
  p["vram"] = request.vram ? *request.vram : bj::value(nullptr);
  p["hfToken"] = optional_text(request.hf_token);
  return p;
}

std::expected<BenchEngineInfo, std::string> read_bench_launch_reply(const bj::value& reply,
                                                                    BenchEngineRuntime runtime) {
  const auto* o = reply.if_object();
  const bj::value* id = o ? o->if_contains("dockerContainerId") : nullptr;
  const bj::value* port = o ? o->if_contains("apiPort") : nullptr;
  if (!id || !id->is_string() || !port) return std::unexpected(std::string(kBenchNoEngineText));
  // Boost.JSON holds an integer as signed or unsigned, so both kinds are read. 8080 is taken from
  // either; -1, the string "8080" and the floating-point 8080.0 leave this empty, and 70000 is
  // refused by the range test below.
  std::optional<std::uint64_t> port_number;
  if (port->is_uint64()) port_number = port->get_uint64();
  if (port->is_int64() && port->get_int64() >= 0) port_number = port->get_int64();
  // A port that does not fit 16 bits names no port the engine could listen on.
  if (!port_number || *port_number > 65535) {
    return std::unexpected(std::string(kBenchNoEngineText));
  }
  BenchEngineInfo info;
  info.docker_container_id = std::string(id->get_string());
  info.api_port = static_cast<std::uint16_t>(*port_number);
  info.runtime = runtime;
  if (const bj::value* host = o->if_contains("engineHost");
      host && host->is_string() && !host->get_string().empty()) {
    info.engine_host = std::string(host->get_string());
  }
  return info;
}

asio::awaitable<HandlerResult> launch_bench_engine(bj::value payload, ContextPtr ctx) {
  // This copy lives in the coroutine's frame until the awaited launch ends, so a launcher that is
  // a capturing coroutine lambda keeps its captures even if the hook is changed meanwhile.
  BenchEngineLauncher hook = bench_launcher_hook().get();
  if (hook) {
    auto launching = hook(std::move(payload), std::move(ctx));
    co_return co_await std::move(launching);
  }
  auto launching = staging::handle_launch_recipe(std::move(payload), std::move(ctx));
  co_return co_await std::move(launching);
}

void set_bench_engine_launcher_for_tests(BenchEngineLauncher launcher) {
  bench_launcher_hook().set(std::move(launcher));
}

BenchEngineRuntime current_bench_engine_runtime() {
  // Answers for the moment of the call; the later steps use the runtime kept in BenchEngineInfo,
  // so a launched engine stays with the runtime it was recorded under.
  return process_engine_runtime() ? BenchEngineRuntime::kProcess : BenchEngineRuntime::kDocker;
}

asio::awaitable<void> bench_engine_watch_task(BenchEngineInfo engine,
                                              async::OneShotSender<BenchEngineExit> exit) {
  std::optional<docker::Client> client;
  if (engine.runtime == BenchEngineRuntime::kDocker) {
    auto connected = docker::docker_connect();
    if (!connected) co_return;
    client.emplace(std::move(*connected));
  }
  for (;;) {
    // Sleeping first means that an engine which ends right after the start is reported after about
    // 5 s, not at once.
    auto sleeping = time::sleep_for(kBenchEngineWatchInterval);
    co_await std::move(sleeping);
    // No client here means the process runtime, since a failed Docker connection has already
    // returned.
    if (!client) {
      auto look = look_at_process_engine(engine.docker_container_id);
      if (!look || look->running) continue;
      exit.send(look->exit);
      co_return;
    }
    auto inspecting = client->inspect_container(engine.docker_container_id);
    auto inspected = co_await std::move(inspecting);
    // A failed inspect or a reply without a state is not taken as an exit; the next look comes one
    // interval later.
    if (!inspected || !inspected->has_state || inspected->running) continue;
    exit.send(BenchEngineExit{inspected->exit_code, inspected->oom_killed});
    co_return;
  }
}

asio::awaitable<BenchEngineCheck> check_bench_engine(BenchEngineInfo engine) {
  if (engine.runtime == BenchEngineRuntime::kProcess) {
    auto look = look_at_process_engine(engine.docker_container_id);
    // An engine without a record counts as gone; kUnknown can come only from the Docker branch.
    co_return look && look->running ? BenchEngineCheck::kRunning : BenchEngineCheck::kGone;
  }
  auto client = docker::docker_connect();
  if (!client) co_return BenchEngineCheck::kUnknown;
  auto inspecting = client->inspect_container(engine.docker_container_id);
  auto inspected = co_await std::move(inspecting);
  // Unlike in the watch, one failed inspect is enough here to call the engine gone.
  if (!inspected) co_return BenchEngineCheck::kGone;
  co_return inspected->has_state && inspected->running ? BenchEngineCheck::kRunning
                                                       : BenchEngineCheck::kGone;
}

asio::awaitable<void> remove_bench_engine(BenchEngineInfo engine) {
  if (engine.runtime == BenchEngineRuntime::kProcess) {
    // SIGTERM to the engine's group, SIGKILL after the runtime's 30 s grace; the record goes.
    auto stopping = stop_process_workload(engine.docker_container_id, false);
    co_await std::move(stopping);
    co_return;
  }
  auto client = docker::docker_connect();
  if (!client) co_return;
  auto stopping = client->stop_container(engine.docker_container_id, kBenchEngineStopGraceSeconds);
  (void)co_await std::move(stopping);
  // Tried even after a failed stop, whose result is dropped; with `force` Docker also removes a
  // container that is still running.
  auto removing =
      client->remove_container(engine.docker_container_id, docker::RemoveOptions{.force = true});
  (void)co_await std::move(removing);
}

}  // namespace zorv::bench
