/*
 * Launches an engine in a Docker container and waits until it answers over HTTP. A launch creates
 * the container, claims its GPUs, starts it, finds the address to reach it at, then alternates
 * between inspecting the container and probing its health path. It ends with a 2xx answer, with
 * the container's exit or at the deadline; the last two collect the log tail before the container
 * is removed. The GPU claim is made here but not released here on failure: that is left to the
 * container events and the reconciliation.
 */
#include "engine/docker_runtime.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/http/client.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "core/config.h"
#include "engine/engine_metrics.h"
#include "engine/engine_runtime.h"
#include "gpu/claims.h"

namespace zorv {

namespace bj = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kDockerRuntimeLog = "gpu_zorvane_worker::engine::docker_runtime";
// The log tail a failed launch reports, per stream.
constexpr std::uint32_t kFailedLaunchLogLines = 200;

bj::array text_array(const std::vector<std::string>& texts) {
  bj::array out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// Gives the label's form: {0, 2} becomes "0,2", and no ids give an empty text.
std::string join_gpu_ids(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (auto id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

LaunchResult launch_error(EngineLaunchError::Categorized c) {
  return LaunchResult(std::unexpect, EngineLaunchError{std::move(c)});
}

// Why a container that the daemon described is not starting up any more; none while it runs.
std::optional<std::string> ended(const docker::ContainerInspect& container) {
  // The out-of-memory flag is tested before the exit code, since a killed engine has an exit code
  // as well and the code alone would hide the reason.
  if (container.running) return std::nullopt;
  if (container.oom_killed) return std::string("engine OOM-killed");
  return fmt::format("engine exited (code {})", container.has_state ? container.exit_code : 0);
}

// Both streams' last lines; what cannot be read is left out.
asio::awaitable<std::string> log_tail(const docker::Client& client, std::string id) {
  docker::LogsOptions options{.tail = kFailedLaunchLogLines};
  auto opening = client.logs(id, options);
  auto stream = co_await std::move(opening);
  std::string bytes;
  if (!stream) co_return bytes;
  for (;;) {
    auto reading = stream->next();
    auto chunk = co_await std::move(reading);
    // A read error ends the loop just as the end of the stream does, and what was read before it
    // is kept.
    if (!chunk || !*chunk) break;
    bytes += (*chunk)->bytes;
  }
  // Decoded as a whole: a character split between two frames stays whole.
  co_return text::lossy_utf8(bytes);
}

}  // namespace

std::string engine_bind_ip() {
  return env_nonempty("ZORV_ENGINE_BIND_IP", "127.0.0.1").value_or("127.0.0.1");
}

std::optional<std::string> backend_docker_network() {
  return env_nonempty("BACKEND_DOCKER_NETWORK", "Docker's default network");
}

// The daemon takes either a count or a list of ids, so Count stays 0 when DeviceIDs are given.
// Capabilities is a list of alternatives, each a list of capabilities needed together, hence the
// nested array.
bj::object gpu_device_request(const std::vector<std::string>& device_ids) {
  bj::object request;
  request["Driver"] = "";
  request["Count"] = 0;
  request["DeviceIDs"] = bj::array(device_ids.begin(), device_ids.end());
  request["Capabilities"] = bj::array{bj::array{"gpu"}};
  request["Options"] = bj::object();
  return request;
}

std::string docker_engine_create_body(const EngineLaunchSpec& spec, std::string_view bind_ip,
                                      const std::optional<std::string>& network) {
  // The same port is used inside and outside the container: 8001 is exposed as "8001/tcp" and
  // bound to host port "8001". The engine must therefore listen on spec.host_port itself.
  const std::string port_key = fmt::format("{}/tcp", spec.host_port);
  bj::object body;
  body["Image"] = spec.image;
  body["Env"] = text_array(spec.env);
  // Cmd and Entrypoint are left out when empty, so that the image's own apply.
  if (!spec.args.empty()) body["Cmd"] = text_array(spec.args);
  if (!spec.entrypoint.empty()) body["Entrypoint"] = text_array(spec.entrypoint);
  bj::object exposed;
  exposed[port_key] = bj::object();
  body["ExposedPorts"] = std::move(exposed);
  bj::object healthcheck;
  // "NONE" switches off a health check built into the image; the launch does its own probing.
  healthcheck["Test"] = bj::array{"NONE"};
  body["Healthcheck"] = std::move(healthcheck);
  bj::object labels;
  labels[kEngineMetricsEngineLabel] = spec.engine;
  labels[kEngineMetricsImageLabel] = spec.engine_image;
  labels[kEngineMetricsGpuIdsLabel] = join_gpu_ids(spec.gpu_ids);
  labels[kEngineMetricsPortLabel] = std::to_string(spec.host_port);
  body["Labels"] = std::move(labels);

  bj::object host;
  host["Binds"] = bj::array{bj::string(spec.bind)};
  if (network) host["NetworkMode"] = *network;
  bj::object binding;
  binding["HostIp"] = bind_ip;
  binding["HostPort"] = std::to_string(spec.host_port);
  bj::object port_bindings;
  port_bindings[port_key] = bj::array{std::move(binding)};
  host["PortBindings"] = std::move(port_bindings);
  // Without GPU ids no device request is made. The ids are written as decimal texts, the form
  // gpu_indices_of reads back when a claim has to be restored from an inspection.
  if (!spec.gpu_ids.empty()) {
    std::vector<std::string> device_ids;
    for (auto id : spec.gpu_ids) device_ids.push_back(std::to_string(id));
    host["DeviceRequests"] = bj::array{gpu_device_request(device_ids)};
  }
  // Shares the host's IPC namespace, so the engine uses the host's /dev/shm and not the small one
  // a container gets by default.
  host["IpcMode"] = "host";
  bj::object log_options;
  // With three files of 10 MB each, one container keeps about 30 MB of logs at most.
  log_options["max-size"] = "10m";
  log_options["max-file"] = "3";
  bj::object log_config;
  log_config["Type"] = "json-file";
  log_config["Config"] = std::move(log_options);
  host["LogConfig"] = std::move(log_config);
  body["HostConfig"] = std::move(host);
  return json::to_compact(body);
}

asio::awaitable<LaunchResult> DockerEngineRuntime::launch(EngineLaunchSpec spec, ContextPtr ctx) {
  // Dropped before the first suspension, so that a launch lasting minutes does not hold this
  // reference all that time.
  ctx.reset();  // nothing of the session is needed
  const std::string bind_ip = engine_bind_ip();
  const std::optional<std::string> network = backend_docker_network();

  auto creating =
      client_.create_container(spec.name, docker_engine_create_body(spec, bind_ip, network));
  auto created = co_await std::move(creating);
  if (!created) {
    co_return launch_error(
        {"create_container: " + created.error().to_string(), ErrorReportTag::kDocker});
  }
  const std::string id = std::move(*created);

  // Claimed before the start, so the GPUs are already taken when the engine begins to use them. A
  // reconciliation round in between counts the created container as present.
  gpu::GpuClaimRegistry::instance().claim_gpus(id, gpu::claimable_gpu_indices(spec.gpu_ids), false);

  auto starting = client_.start_container(id);
  auto started = co_await std::move(starting);
  if (!started) {
    // The claim stays: the reconciliation releases it once the container is gone.
    auto removing = client_.remove_container(id, {.volumes = false, .force = true, .link = false});
    (void)co_await std::move(removing);
    const std::string error = started.error().to_string();
    // A taken port is a result of its own, so the caller can tell it from other start failures.
    if (says_port_taken(error))
      co_return LaunchResult(std::unexpect, EngineLaunchError{EngineLaunchError::PortConflict{}});
    co_return launch_error({"start_container: " + error, ErrorReportTag::kEngineLaunch});
  }

  std::string engine_host = "127.0.0.1";
  {
    // Inspected after the start because a container gets its network address only then. If the
    // inspection fails, the loopback address stands.
    auto inspecting = client_.inspect_container(id);
    auto inspected = co_await std::move(inspecting);
    if (inspected) engine_host = docker_engine_host(*inspected, network);
  }
  const std::string health_url =
      fmt::format("http://{}:{}{}", engine_host, spec.host_port, spec.health_path);

  const http::Client prober(
      http::ClientOptions{.total_timeout = timing_.probe_timeout, .response_cap = 1024 * 1024});
  // The time allowed starts here, after the container was created and started.
  const auto deadline =
      time::Clock::now() + std::chrono::duration_cast<time::Clock::duration>(spec.health_timeout);
  std::string failure;
  for (;;) {
    auto inspecting = client_.inspect_container(id);
    auto inspected = co_await std::move(inspecting);
    // A failed inspection is not taken for an exit: the probe still runs, and the deadline limits
    // how long this can go on.
    if (inspected) {
      if (auto why = ended(*inspected)) {
        failure = std::move(*why);
        break;
      }
    }
    http::Request probe;
    probe.target = spec.health_path.empty() ? "/" : spec.health_path;
    auto probing = prober.send(engine_host, spec.host_port, std::move(probe));
    auto answer = co_await std::move(probing);
    // Redirects and answers such as 503 while a model loads count as not ready yet.
    if (answer && answer->status >= 200 && answer->status <= 299) {
      co_return LaunchedEngine{id, engine_host};
    }
    // Tested after the probe, so even a zero timeout allows one attempt, and the last probe may
    // end somewhat past the deadline.
    if (time::Clock::now() >= deadline) {
      failure = fmt::format(
          "engine health check on {} timed out after {}s", health_url,
          std::chrono::duration_cast<std::chrono::seconds>(spec.health_timeout).count());
      break;
    }
    co_await time::sleep_for(
        std::chrono::duration_cast<time::Clock::duration>(timing_.health_interval));
  }

  log::warn(kDockerRuntimeLog, "engine did not become healthy; removing its container",
            {{"container_id", id}, {"error", failure}});
  // The logs must be read before the removal, which deletes them.
  auto reading = log_tail(client_, id);
  const std::string logs = co_await std::move(reading);
  // The stop lets the engine shut down by itself; its result is ignored because the forced removal
  // follows either way.
  auto stopping = client_.stop_container(id);
  (void)co_await std::move(stopping);
  auto removing = client_.remove_container(id, {.volumes = false, .force = true, .link = false});
  (void)co_await std::move(removing);
  std::string message = std::move(failure);
  // The tail is a view into `logs`, which has to live until the text is appended. Blank logs add
  // no heading.
  if (const std::string_view tail = text::trim(logs); !tail.empty()) {
    message += "\n--- engine logs (tail) ---\n";
    message += tail;
  }
  co_return LaunchResult(std::unexpect,
                         EngineLaunchError{EngineLaunchError::Failed{std::move(message)}});
}

}  // namespace zorv
