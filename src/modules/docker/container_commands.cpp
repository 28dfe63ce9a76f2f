// cmd:docker_launch, start, restart, stop, remove, inspect, logs and wait_exit on the Docker
// Engine. Each handler reads its payload, then takes its own copy of the client: the module may be
// dropped while a command waits for the daemon.
#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/async/runtime.h"
#include "common/json/json.h"
#include "common/json/read.h"
#include "common/text/text.h"
#include "engine/docker_runtime.h"
#include "engine/process_runtime.h"
#include "gpu/claims.h"
#include "modules/docker/container_payloads.h"
#include "modules/docker/docker_module.h"

namespace zorv::docker_module {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Carries out container commands against the Docker Engine and turns its answers into JSON
// replies. Each handler takes the same path: read the payload, obtain a client, await the engine
// call, and on failure return the error through docker_failure under the name of the call. A bad
// payload is therefore refused before any engine request is made. Launch has the most steps, since
// it creates, claims GPUs, starts, and removes the container again if the start fails. Logs are
// gathered piece by piece under a cap, while waiting for an exit is a loop of inspect calls.
constexpr std::size_t kDockerLogsCap = 2 * 1024 * 1024;
// Added on top of the cap, so a truncated reply is longer than 2 MiB by the length of this text.
constexpr std::string_view kDockerLogsTrailer = "\n[GPU Zorvane: log output truncated at 2 MiB]\n";
// Seconds the engine waits after the stop signal before it kills the container; shared by stop and
// restart.
constexpr std::uint32_t kDockerStopGraceSeconds = 30;
constexpr auto kDockerWaitExitPoll = std::chrono::seconds(2);

// The label tells the controller which engine call failed, which matters where one command makes
// several, as launch does with create and start.
ModuleError docker_failure(std::string_view label, const docker::Error& error) {
  return ModuleError::failed(fmt::format("{}: {}", label, error.to_string()));
}

}  // namespace

// Builds the body without touching the engine, so the result depends on the arguments alone.
// Optional parts that are absent are left out rather than sent as null, which leaves the engine's
// or the image's default in force.
std::string docker_launch_body(const LaunchPayload& payload, std::string_view bind_ip,
                               const std::optional<std::string>& network) {
  bj::object body;
  body["Image"] = payload.image;
  // An empty command counts as none: Cmd is then left out and the image's own default command
  // runs.
  if (payload.command && !payload.command->empty()) {
    bj::array cmd;
    // Cmd is an argument array and no shell is added here, so pipes, variables and redirections in
    // the command are not interpreted unless the command itself starts a shell.
    for (auto word : whitespace_words(*payload.command)) cmd.emplace_back(word);
    body["Cmd"] = std::move(cmd);
  }
  if (payload.env) {
    bj::array env;
    for (const auto& [name, value] : *payload.env) env.emplace_back(name + "=" + value);
    body["Env"] = std::move(env);
  }
  bj::object host;
  // With host networking the container shares the host's network stack and there is nothing to
  // publish, so ports and the configured network are read only in the other branch. So are
  // gpu_ids.
  if (payload.network_mode && *payload.network_mode == "host") {
    host["NetworkMode"] = "host";
  } else {
    if (payload.ports) {
      bj::object exposed;
      bj::object bindings;
      for (const auto& [key, port] : *payload.ports) {
        // The engine wants an empty object as the value here; the key carries the port and
        // protocol.
        exposed[key] = bj::object();
        bj::object binding;
        // Binds the published port to this address alone; without HostIp the engine would publish
        // it on all interfaces.
        binding["HostIp"] = bind_ip;
        // The engine takes the host port as a string. Ports {"8000/tcp": 31000} thus give
        // ExposedPorts {"8000/tcp": {}} and PortBindings {"8000/tcp": [{HostIp: bind_ip, HostPort:
        // "31000"}]}.
        binding["HostPort"] = std::to_string(port);
        bindings[key] = bj::array{std::move(binding)};
      }
      body["ExposedPorts"] = std::move(exposed);
      if (!bindings.empty()) host["PortBindings"] = std::move(bindings);
    }
    if (payload.gpu_ids && !payload.gpu_ids->empty()) {
      std::vector<std::string> device_ids;
      for (auto id : *payload.gpu_ids) device_ids.push_back(std::to_string(id));
      host["DeviceRequests"] = bj::array{gpu_device_request(device_ids)};
    }
    // With no network given, NetworkMode stays unset and the engine uses its default network.
    if (network) host["NetworkMode"] = *network;
  }
  body["HostConfig"] = std::move(host);
  return json::to_compact(body);
}

// An inspect answer without a state still gives a full reply: not running, exit code 0, not OOM
// killed, empty status. Only healthStatus may be missing, so a reader must treat it as optional.
bj::value docker_inspect_reply(const docker::ContainerInspect& inspect) {
  bj::object state;
  state["running"] = inspect.has_state && inspect.running;
  state["exitCode"] = inspect.has_state ? inspect.exit_code : 0;
  state["oomKilled"] = inspect.has_state && inspect.oom_killed;
  state["status"] = inspect.has_state ? inspect.status : std::string();
  if (inspect.has_state && inspect.health_status) state["healthStatus"] = *inspect.health_status;
  bj::object reply;
  reply["state"] = std::move(state);
  return reply;
}

void append_capped_log(std::string& out, std::string_view bytes, bool& truncated) {
  if (truncated) return;
  // Cannot wrap below zero: until truncated is set, out never grows past the cap. Callers must
  // start with an empty out and a false flag and pass the same pair for each piece.
  const std::size_t room = kDockerLogsCap - out.size();
  if (bytes.size() <= room) {
    out.append(bytes);
    return;
  }
  // With 2,097,000 bytes held, room is 152, so a 200-byte piece adds its first 152 bytes and then
  // the trailer. The cut is made by bytes and may fall inside a UTF-8 character; text_value
  // converts the result afterwards.
  out.append(bytes.substr(0, room));
  out.append(kDockerLogsTrailer);
  truncated = true;
}

asio::awaitable<HandlerResult> DockerModule::launch(Call call) {
  auto payload = read_docker_payload<LaunchPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto client = require_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::string body = docker_launch_body(*payload, engine_bind_ip(), backend_docker_network());

  // The body is a local of the coroutine, so it outlives the suspended request.
  auto creating = client->create_container(payload->name, body);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(docker_failure("create_container", created.error()));
  const std::string id = std::move(*created);

  // Claims are keyed by container id, so they can be made only after the create, and they are made
  // before the start so that the GPUs are already claimed when the container begins to run.
  if (payload->gpu_ids) {
    gpu::GpuClaimRegistry::instance().claim_gpus(id, gpu::claimable_gpu_indices(*payload->gpu_ids),
                                                 false);
  }
  auto starting = client->start_container(id);
  auto started = co_await std::move(starting);
  if (!started) {
    // The claim stays: the container events release it once the container is gone.
    auto removing = client->remove_container(id, {.volumes = false, .force = true, .link = false});
    (void)co_await std::move(removing);
    // Reports the start error whatever became of the removal, whose own result is dropped.
    co_return std::unexpected(docker_failure("start_container", started.error()));
  }
  co_return bj::value(id);
}

asio::awaitable<HandlerResult> DockerModule::start(Call call) {
  auto payload = read_docker_payload<ContainerRefPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto client = require_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto starting = client->start_container(payload->container_id);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(docker_failure("start_container", started.error()));
  co_return bj::value(nullptr);
}

asio::awaitable<HandlerResult> DockerModule::restart(Call call) {
  auto payload = read_docker_payload<ContainerRefPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto client = require_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto restarting = client->restart_container(payload->container_id, kDockerStopGraceSeconds);
  auto restarted = co_await std::move(restarting);
  if (!restarted) co_return std::unexpected(docker_failure("restart_container", restarted.error()));
  co_return bj::value(nullptr);
}

asio::awaitable<HandlerResult> DockerModule::stop(Call call) {
  auto payload = read_docker_payload<StopPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto client = require_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // An absent force means a graceful stop. With force the container is killed at once, without the
  // grace period.
  if (payload->force.value_or(false)) {
    auto killing = client->kill_container(payload->container_id);
    auto killed = co_await std::move(killing);
    if (!killed) co_return std::unexpected(docker_failure("kill_container", killed.error()));
  } else {
    auto stopping = client->stop_container(payload->container_id, kDockerStopGraceSeconds);
    auto stopped = co_await std::move(stopping);
    if (!stopped) co_return std::unexpected(docker_failure("stop_container", stopped.error()));
  }
  co_return bj::value(nullptr);
}

asio::awaitable<HandlerResult> DockerModule::remove(Call call) {
  auto payload = read_docker_payload<RemovePayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto client = require_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Volumes are kept even on a forced removal; force only lets the engine remove a container that
  // is still running.
  auto removing = client->remove_container(
      payload->container_id,
      {.volumes = false, .force = payload->force.value_or(false), .link = false});
  auto removed = co_await std::move(removing);
  if (!removed) {
    const docker::Error& e = removed.error();
    // Gone already, or going: what the controller asked for holds.
    const bool gone =
        e.kind == docker::Error::Kind::kStatus &&
        (e.status == 404 ||
         (e.status == 409 && e.detail.find("already in progress") != std::string::npos));
    // Other conflicts stay errors: a running container removed without force also answers 409, but
    // without that text, and it still exists.
    if (!gone) co_return std::unexpected(docker_failure("remove_container", e));
  }
  co_return bj::value(nullptr);
}

asio::awaitable<HandlerResult> DockerModule::inspect(Call call) {
  auto payload = read_docker_payload<ContainerRefPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto client = require_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto inspecting = client->inspect_container(payload->container_id);
  auto inspected = co_await std::move(inspecting);
  if (!inspected) co_return std::unexpected(docker_failure("inspect_container", inspected.error()));
  co_return docker_inspect_reply(*inspected);
}

asio::awaitable<HandlerResult> DockerModule::logs(Call call) {
  auto payload = read_docker_payload<LogsPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto client = require_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // Checked before the narrowing below, so the value fits 32 bits. Zero is refused as well.
  if (payload->tail < 1 || payload->tail > 10000) {
    co_return std::unexpected(ModuleError::bad_payload("tail must be between 1 and 10000"));
  }
  docker::LogsOptions options;
  options.tail = static_cast<std::uint32_t>(payload->tail);
  auto opening = client->logs(payload->container_id, options);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(docker_failure("logs", opened.error()));
  std::string out;
  bool truncated = false;
  // Ends when the stream does or when the cap is reached, so a huge log is not read to its end.
  while (!truncated) {
    auto reading = opened->next();
    auto piece = co_await std::move(reading);
    // An error midway discards what was gathered; the controller gets no partial log.
    if (!piece) co_return std::unexpected(docker_failure("logs", piece.error()));
    // An empty optional marks the end of the stream, unlike a piece with no bytes, which appends
    // nothing and lets the loop go on.
    if (!*piece) break;
    append_capped_log(out, (*piece)->bytes, truncated);
  }
  auto reading = text_value(std::move(out));
  co_return co_await std::move(reading);
}

asio::awaitable<HandlerResult> DockerModule::wait_exit(Call call) {
  auto payload = read_docker_payload<WaitExitPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto client = require_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  // A deadline beyond any command time-out is as good as none (and cannot overflow the clock).
  const auto deadline = time::Clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(
                                                 payload->timeout_ms, 1000ull * 1000 * 1000));
  // The state is looked at before the clock, so a timeout of 0 still gets one inspect, and an exit
  // during the last sleep is reported as an exit. With 3000 ms and instant answers, the inspects
  // fall at 0, 2 and 4 s, and the timeout is reported at 4 s.
  for (;;) {
    auto inspecting = client->inspect_container(payload->container_id);
    auto inspected = co_await std::move(inspecting);
    if (!inspected) {
      co_return std::unexpected(docker_failure("inspect_container", inspected.error()));
    }
    // Whatever is not running counts as exited, including a container that was never started. A
    // missing state gives exit code 0.
    if (!inspected->has_state || !inspected->running) {
      bj::object reply;
      reply["exitCode"] = inspected->has_state ? inspected->exit_code : 0;
      co_return reply;
    }
    if (time::Clock::now() >= deadline) {
      // Names the timeout as requested, not the clamped one.
      co_return std::unexpected(ModuleError::failed(fmt::format(
          "container {} did not exit within {}ms", payload->container_id, payload->timeout_ms)));
    }
    co_await time::sleep_for(kDockerWaitExitPoll);
  }
}

// Up to and including 65,536 bytes are converted in place; larger texts go through async::blocking
// so that a long conversion does not hold up the coroutine's thread. The closure owns the moved
// bytes, so it depends on nothing in this frame.
asio::awaitable<bj::value> text_value(std::string bytes) {
  constexpr std::size_t kInlineBytes = std::size_t{64} << 10;
  if (bytes.size() <= kInlineBytes) co_return bj::value(text::lossy_utf8(bytes));
  auto reading = async::blocking([b = std::move(bytes)] { return bj::value(text::lossy_utf8(b)); });
  co_return co_await std::move(reading);
}

}  // namespace zorv::docker_module
