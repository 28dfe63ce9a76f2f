// The "cmd:docker_*" commands on a node whose engines run as host processes: a container id is a
// process workload id, and each command acts on the process runtime's workloads. Payload keys are
// read one by one and loosely, as controllers of such nodes send them.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "common/text/text.h"
#include "core/config.h"
#include "engine/process_runtime.h"
#include "engine/process_workloads.h"
#include "modules/docker/docker_module.h"

namespace zorv::docker_module {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// An exit or a passed deadline is noticed up to this much late, since process_wait_exit sleeps
// this long between two looks.
constexpr auto kProcessWaitPoll = std::chrono::milliseconds(250);
constexpr std::uint64_t kProcessWaitDefaultMs = 600000;

// Null both for a payload that is no object and for a missing key, so callers treat the two alike.
// The pointer leads into `payload` and is valid only as long as that value lives.
const bj::value* process_key(const bj::value& payload, std::string_view key) {
  const auto* object = payload.if_object();
  return object ? object->if_contains(key) : nullptr;
}

std::optional<std::string> process_text(const bj::value& payload, std::string_view key) {
  const auto* v = process_key(payload, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// Boost.JSON parses an integer that fits into int64 as int64 and only larger ones as uint64, so
// both kinds must be accepted. A negative number, a fraction or a string counts as absent, and the
// caller's default applies.
std::optional<std::uint64_t> process_unsigned(const bj::value& payload, std::string_view key) {
  const auto* v = process_key(payload, key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

std::expected<std::string, ModuleError> process_container_id(const bj::value& payload) {
  auto id = process_text(payload, "containerId");
  if (!id) return std::unexpected(ModuleError::bad_payload("containerId is required"));
  return std::move(*id);
}

// The exit of a workload, once its process has ended: none while it runs; `known` false for an
// id that is not recorded.
struct ProcessWaitLook {
  bool known = false;
  bool ended = false;
  std::optional<ProcessExit> exit;
};

// Takes one look without waiting. `known` is what with_process_workload returns; the callback
// fills in the rest while it has the workload at hand.
ProcessWaitLook look_at_process(const std::string& id) {
  ProcessWaitLook look;
  look.known = with_process_workload(id, [&](ProcessWorkload& w) {
    // Without a child there is nothing left to ask, so the exit recorded earlier is the answer; it
    // may be empty.
    if (!w.child) {
      look.ended = true;
      look.exit = w.exit;
      return;
    }
    auto status = w.child->try_wait();
    if (!status) {
      // The status cannot be read any more: the process is gone, its exit unknown.
      look.ended = true;
    } else if (*status) {
      // The outer level of `status` says whether it could be read, the inner one whether the
      // process has ended. The exit is also stored in the workload, so that a later look without a
      // child can still report it.
      look.ended = true;
      look.exit = **status;
      w.exit = **status;
    }
  });
  return look;
}

// Checks the image and the command first, so a refused launch has started nothing. Then the order
// is spawn, GPU claim, record, saved state, supervisor; the reply is the workload id that later
// commands send as containerId.
asio::awaitable<HandlerResult> process_launch(bj::value payload, ContextPtr ctx) {
  auto image = process_text(payload, "image");
  if (!image) co_return std::unexpected(ModuleError::bad_payload("image is required"));
  if (auto gate = check_process_engine_image(*image); !gate) {
    co_return std::unexpected(ModuleError::failed(std::move(gate.error())));
  }
  // The program comes from the worker's environment. The payload can only append arguments,
  // environment entries and devices to it.
  const auto configured = env_not_blank("ZORV_PROCESS_ENGINE_COMMAND");
  const std::string command = configured ? std::string(text::trim(*configured)) : std::string();
  if (command.empty()) {
    co_return std::unexpected(
        ModuleError::unavailable("ZORV_PROCESS_ENGINE_COMMAND is required for process runtime"));
  }
  const auto words = whitespace_words(command);
  if (words.empty())
    co_return std::unexpected(ModuleError::bad_payload("process command is empty"));
  ProcessSpawnRequest request;
  request.program = std::string(words.front());
  for (std::size_t i = 1; i < words.size(); ++i) request.args.emplace_back(words[i]);
  // Payload words follow the configured ones: "serve --a" in the environment and "--b 1" in the
  // payload run `serve` with --a, --b and 1.
  if (auto extra = process_text(payload, "command")) {
    for (auto word : whitespace_words(*extra)) request.args.emplace_back(word);
  }
  if (const auto* env = process_key(payload, "env"); env && env->is_object()) {
    for (const auto& member : env->as_object()) {
      // A member whose value is not a string is skipped without an error.
      if (member.value().is_string()) {
        request.env.emplace_back(std::string(member.key()),
                                 std::string(member.value().as_string()));
      }
    }
  }
  if (const auto* gpus = process_key(payload, "gpuIds"); gpus && gpus->is_array()) {
    for (const auto& gpu : gpus->as_array()) {
      // Builds a comma-separated list and passes over entries that are not integers: [0, "x", 2]
      // becomes "0,2".
      std::string index;
      if (gpu.is_uint64()) index = std::to_string(gpu.as_uint64());
      if (gpu.is_int64()) index = std::to_string(gpu.as_int64());
      if (index.empty()) continue;
      if (!request.devices.empty()) request.devices += ',';
      request.devices += index;
    }
  }
  const std::string name = process_text(payload, "name").value_or("engine");
  const auto port = process_unsigned(payload, "port");

  const auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_engine_process(request, ex);
  if (!spawned) co_return std::unexpected(ModuleError::failed(std::move(spawned.error())));
  const pid_t pid = spawned->child->pid();
  // The id contains the pid, so it can only be formed after the spawn, and the GPU claim, which is
  // made under that id, has to follow it. Name "engine" with pid 4711 gives "process-engine-4711".
  const std::string workload_id = fmt::format("process-{}-{}", name, pid > 0 ? pid : 0);
  claim_gpus_for_process_workload(workload_id, request.devices);
  const std::filesystem::path state_path = ctx->runtime_dir / kProcessStateFile;

  ProcessWorkload record;
  record.child = spawned->child;
  record.spawn_request = request;
  record.name = name;
  record.engine_image = *image;
  record.state_path = state_path;
  record.process_group = static_cast<std::int32_t>(pid);
  record.leader_start_ticks = spawned->start_ticks;
  record.session = spawned->session;
  record.log = spawned->log;
  record.context = ctx;
  // 0 stands for no usable port: a missing one and one above 65535, such as 70000, both end up
  // here, where a plain cast would have cut 70000 down to 4464.
  record.port = port && *port <= 65535 ? static_cast<std::uint16_t>(*port) : 0;
  // The record goes in before the save, and the failure path below stops the workload by the same
  // id.
  process_workload_insert(workload_id, std::move(record));

  auto saving = save_process_state(state_path);
  if (auto saved = co_await std::move(saving); !saved) {
    // A launch whose state could not be saved is reported as failed, so its process must not stay
    // behind. The supervisor has not been started at this point.
    auto stopping = stop_process_workload(workload_id, false);
    co_await std::move(stopping);
    co_return std::unexpected(ModuleError::failed(std::move(saved.error().text)));
  }
  spawn_process_supervisor(ex, workload_id, ctx);
  co_return bj::value(workload_id);
}

// Shared by the start and restart commands; the reply is null on success, and a failure carries
// the runtime's own text.
asio::awaitable<HandlerResult> process_start(std::string id, ContextPtr ctx) {
  auto restarting = restart_process_workload(id, std::move(ctx));
  auto restarted = co_await std::move(restarting);
  if (!restarted) co_return std::unexpected(ModuleError::failed(std::move(restarted.error())));
  co_return bj::value(nullptr);
}

asio::awaitable<HandlerResult> process_wait_exit(std::string id, std::uint64_t timeout_ms) {
  // The cap of 1,000,000,000 ms, about 11.5 days, keeps a huge timeout from overflowing the
  // addition to the clock.
  const auto deadline = time::Clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(
                                                 timeout_ms, 1000ull * 1000 * 1000));
  for (;;) {
    // The look comes before the deadline check, so a timeout of 0 still gets the exit of a process
    // that has already ended.
    const ProcessWaitLook look = look_at_process(id);
    if (!look.known || look.ended) {
      bj::object reply;
      // Only a normal exit has a code. An abnormal or unreadable exit gives a null statusCode, and
      // so does an id that is not recorded, which is no error here.
      if (look.exit && look.exit->normal) {
        reply["statusCode"] = look.exit->code;
      } else {
        reply["statusCode"] = nullptr;
      }
      co_return reply;
    }
    // Running out of time ends the wait only; the process is left as it is.
    if (time::Clock::now() >= deadline) {
      co_return std::unexpected(ModuleError::failed("process wait timed out"));
    }
    co_await time::sleep_for(kProcessWaitPoll);
  }
}

}  // namespace

// Launch is handled first because it is the one command without a containerId. Anything after it
// needs the id, so an unsupported command without one fails with the payload error and not with
// "no equivalent".
asio::awaitable<HandlerResult> DockerModule::emulate_on_processes(Call call) {
  const std::string_view command = call.command;
  if (command == "cmd:docker_launch") {
    auto launching = process_launch(std::move(call.payload), call.ctx);
    co_return co_await std::move(launching);
  }
  auto id = process_container_id(call.payload);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The flag passed on is the only difference between the two: true for stop, false for remove.
  if (command == "cmd:docker_stop" || command == "cmd:docker_remove") {
    auto stopping = stop_process_workload(*id, command == "cmd:docker_stop");
    co_await std::move(stopping);
    co_return bj::value(nullptr);
  }
  if (command == "cmd:docker_start") {
    auto starting = process_start(std::move(*id), call.ctx);
    co_return co_await std::move(starting);
  }
  if (command == "cmd:docker_restart") {
    // The stop gets a copy of the id, because the start below still needs it, and is awaited to
    // its end before the start begins.
    auto stopping = stop_process_workload(*id, true);
    co_await std::move(stopping);
    auto starting = process_start(std::move(*id), call.ctx);
    co_return co_await std::move(starting);
  }
  if (command == "cmd:docker_inspect") {
    // Stays false for an unknown id and for a workload without a child, so inspecting either gives
    // a normal reply.
    bool running = false;
    with_process_workload(*id, [&](ProcessWorkload& w) {
      if (!w.child) return;
      auto status = w.child->try_wait();
      running = !status || !*status;
    });
    bj::object state;
    state["running"] = running;
    bj::object reply;
    reply["id"] = *id;
    reply["state"] = std::move(state);
    co_return reply;
  }
  if (command == "cmd:docker_logs") {
    // An unknown id or a workload without a log gives an empty text, not an error.
    std::string text;
    with_process_workload(*id, [&](ProcessWorkload& w) {
      if (w.log) text = w.log->tail();
    });
    co_return bj::value(std::move(text));
  }
  if (command == "cmd:docker_wait_exit") {
    const std::uint64_t timeout_ms =
        process_unsigned(call.payload, "timeoutMs").value_or(kProcessWaitDefaultMs);
    auto waiting = process_wait_exit(std::move(*id), timeout_ms);
    co_return co_await std::move(waiting);
  }
  co_return std::unexpected(
      ModuleError::unavailable(fmt::format("process runtime has no equivalent for {}", command)));
}

}  // namespace zorv::docker_module
