// The payloads of the docker commands, as objects with camelCase keys or as arrays of their
// fields in this order, and the pieces of the container commands that tests check on their own.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/read.h"
#include "core/module.h"
#include "docker/types.h"

namespace zorv::docker_module {

// Describes the JSON payloads of the docker commands and reads them into plain structs. Each
// struct is paired with a json_record overload that ties its JSON keys to its members, and
// read_docker_payload uses that pairing to return either a filled struct or a bad-payload error.
// Unknown keys are ignored, so a controller may send more than a worker knows. Fields marked
// required must be present; the others are optionals that stay empty, and their meaning when
// absent is settled by the handler. Limits on values, such as the range of a log tail, are also
// checked there.
struct LaunchPayload {
  std::string image;
  std::string name;
  // An empty list asks the engine for no GPU, just as an absent one does.
  std::optional<std::vector<std::uint32_t>> gpu_ids;
  std::optional<std::map<std::string, std::uint16_t>> ports;  // "8000/tcp" -> host port
  // Sent as NAME=value entries in name order, since the map is sorted.
  std::optional<std::map<std::string, std::string>> env;
  // One string, split at whitespace into the argument list.
  std::optional<std::string> command;
  // Only the exact value "host" has an effect; any other is treated like an absent one.
  std::optional<std::string> network_mode;
};
// The order of the fields is also their position in the array form. Inserting or moving one shifts
// the meaning of arrays already in use, so a new field belongs at the end.
constexpr auto json_record(json::Tag<LaunchPayload>) {
  return json::record<LaunchPayload>(
      "LaunchPayload", json::Unknown::kIgnore,
      json::field("image", &LaunchPayload::image, json::kRequired),
      json::field("name", &LaunchPayload::name, json::kRequired),
      json::field("gpuIds", &LaunchPayload::gpu_ids), json::field("ports", &LaunchPayload::ports),
      json::field("env", &LaunchPayload::env), json::field("command", &LaunchPayload::command),
      json::field("networkMode", &LaunchPayload::network_mode));
}

// Shared by start, restart and inspect, which need nothing but the container; a field added here
// reaches all three.
struct ContainerRefPayload {
  std::string container_id;
};
constexpr auto json_record(json::Tag<ContainerRefPayload>) {
  return json::record<ContainerRefPayload>(
      "ContainerRefPayload", json::Unknown::kIgnore,
      json::field("containerId", &ContainerRefPayload::container_id, json::kRequired));
}

struct StopPayload {
  std::string container_id;
  // Absent counts as false: stop with the grace period rather than kill.
  std::optional<bool> force;
};
constexpr auto json_record(json::Tag<StopPayload>) {
  return json::record<StopPayload>(
      "StopPayload", json::Unknown::kIgnore,
      json::field("containerId", &StopPayload::container_id, json::kRequired),
      json::field("force", &StopPayload::force));
}

struct RemovePayload {
  std::string container_id;
  // Absent counts as false, and the engine then refuses to remove a running container.
  std::optional<bool> force;
};
constexpr auto json_record(json::Tag<RemovePayload>) {
  return json::record<RemovePayload>(
      "RemovePayload", json::Unknown::kIgnore,
      json::field("containerId", &RemovePayload::container_id, json::kRequired),
      json::field("force", &RemovePayload::force));
}

struct LogsPayload {
  std::string container_id;
  // Wider than the engine option it ends up in: the handler checks for 1 to 10000 first and
  // narrows afterwards, so 5000000000 is refused by range and not cut to 32 bits.
  std::uint64_t tail = 0;
};
constexpr auto json_record(json::Tag<LogsPayload>) {
  return json::record<LogsPayload>(
      "LogsPayload", json::Unknown::kIgnore,
      json::field("containerId", &LogsPayload::container_id, json::kRequired),
      json::field("tail", &LogsPayload::tail, json::kRequired));
}

struct WaitExitPayload {
  std::string container_id;
  // The handler caps it at 1,000,000,000 ms, about 11.6 days. Zero means a single look at the
  // container.
  std::uint64_t timeout_ms = 0;
};
constexpr auto json_record(json::Tag<WaitExitPayload>) {
  return json::record<WaitExitPayload>(
      "WaitExitPayload", json::Unknown::kIgnore,
      json::field("containerId", &WaitExitPayload::container_id, json::kRequired),
      json::field("timeoutMs", &WaitExitPayload::timeout_ms, json::kRequired));
}

struct LogStreamStartPayload {
  std::string container_id;
  std::string stream_id;
  // 32 bits here, unlike the 64-bit tail of LogsPayload.
  std::uint32_t tail = 0;
};
constexpr auto json_record(json::Tag<LogStreamStartPayload>) {
  return json::record<LogStreamStartPayload>(
      "LogStreamStartPayload", json::Unknown::kIgnore,
      json::field("containerId", &LogStreamStartPayload::container_id, json::kRequired),
      json::field("streamId", &LogStreamStartPayload::stream_id, json::kRequired),
      json::field("tail", &LogStreamStartPayload::tail, json::kRequired));
}

// Names the stream alone, without its container, so the id has to be the streamId given at the
// start.
struct LogStreamStopPayload {
  std::string stream_id;
};
constexpr auto json_record(json::Tag<LogStreamStopPayload>) {
  return json::record<LogStreamStopPayload>(
      "LogStreamStopPayload", json::Unknown::kIgnore,
      json::field("streamId", &LogStreamStopPayload::stream_id, json::kRequired));
}

struct HealthCheckPayload {
  // The type bounds it to 0 to 65535; zero is not excluded here.
  std::uint16_t port = 0;
  std::string path;
  std::uint64_t timeout_ms = 0;
};
constexpr auto json_record(json::Tag<HealthCheckPayload>) {
  return json::record<HealthCheckPayload>(
      "HealthCheckPayload", json::Unknown::kIgnore,
      json::field("port", &HealthCheckPayload::port, json::kRequired),
      json::field("path", &HealthCheckPayload::path, json::kRequired),
      json::field("timeoutMs", &HealthCheckPayload::timeout_ms, json::kRequired));
}

struct HttpForwardPayload {
  std::string url;
  std::string method;
  // One value per name, so a repeated header cannot be expressed. Names compare by case: "Accept"
  // and "accept" are two entries.
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;
};
constexpr auto json_record(json::Tag<HttpForwardPayload>) {
  return json::record<HttpForwardPayload>(
      "HttpForwardPayload", json::Unknown::kIgnore,
      json::field("url", &HttpForwardPayload::url, json::kRequired),
      json::field("method", &HttpForwardPayload::method, json::kRequired),
      json::field("headers", &HttpForwardPayload::headers),
      json::field("body", &HttpForwardPayload::body));
}

// A payload that does not read is BadPayload with the reader's text.
template <class T>
std::expected<T, ModuleError> read_docker_payload(const boost::json::value& payload) {
  // T needs a json_record overload like those above, otherwise the instantiation does not compile.
  auto r = json::read<T>(payload);
  if (!r) return std::unexpected(ModuleError::bad_payload(std::move(r.error().message)));
  return std::move(*r);
}

// The container configuration of cmd:docker_launch. `network`: BACKEND_DOCKER_NETWORK.
std::string docker_launch_body(const LaunchPayload& payload, std::string_view bind_ip,
                               const std::optional<std::string>& network);
// {"state": {running, exitCode, oomKilled, status[, healthStatus]}}.
boost::json::value docker_inspect_reply(const docker::ContainerInspect& inspect);
// Appends what fits under 2 MiB; at the first piece that does not fit, the part that does and the
// truncation trailer, and `truncated` is set.
void append_capped_log(std::string& out, std::string_view bytes, bool& truncated);

}  // namespace zorv::docker_module
