// The seam between the engine launch, which decides what to run, and the ways of running it (a
// Docker container, a host process): what one launch attempt asks for, what it gives back, how it
// fails, and what the node records of an engine once it runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error_report.h"
#include "core/module.h"

namespace zorv {

// One launch attempt; every field is owned (a new spec per attempt).
struct EngineLaunchSpec {
  std::string name;          // the workload's name: the container name on Docker
  std::string engine;        // "vllm", "sglang", ...; empty when the recipe names none
  std::string engine_image;  // the image as the recipe names it (metrics labels)
  std::string image;         // the image to run, after staging
  std::vector<std::int64_t> gpu_ids;
  std::vector<std::string> env;  // "NAME=value"
  std::vector<std::string> args;
  std::vector<std::string> entrypoint;
  std::string bind;         // "<host path>:<path in the container>", the model cache
  std::string health_path;  // appended to the engine's address as it is
  std::chrono::nanoseconds health_timeout{std::chrono::seconds(600)};
  std::uint16_t host_port = 0;  // the engine listens on it, published on the same port
};

struct LaunchedEngine {
  std::string workload_id;  // the container id, or "process-<pid>"
  std::string engine_host;  // where the node reaches the engine's port

  bool operator==(const LaunchedEngine&) const = default;
};

struct EngineLaunchError {
  // The host port was taken by the time the engine started: the launch retries on another.
  struct PortConflict {
    bool operator==(const PortConflict&) const = default;
  };
  // The engine could not be set up.
  struct Categorized {
    std::string message;
    ErrorReportTag tag;
    bool operator==(const Categorized&) const = default;
  };
  // The engine was set up but did not become healthy, or exited.
  struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
  };
  std::variant<PortConflict, Categorized, Failed> v;

  bool operator==(const EngineLaunchError&) const = default;
  // "port conflict", or the message.
  std::string to_string() const;
};

using LaunchResult = std::expected<LaunchedEngine, EngineLaunchError>;

// One object per launch command, used by one task at a time; keeps no state between launches.
class EngineRuntime {
 public:
  virtual ~EngineRuntime() = default;
  // "docker" or "process".
  virtual std::string_view name() const = 0;
  // Returns once the engine answered its health path with a success status, or the launch failed.
  // A launch that is aborted stops at its current wait and undoes nothing: what it created stays.
  virtual boost::asio::awaitable<LaunchResult> launch(EngineLaunchSpec spec, ContextPtr ctx) = 0;
};

// Whether a runtime's error text, or an engine's output, says that its port was taken: the port
// probe and the engine's own bind are not one step, so another process may take it in between.
bool says_port_taken(std::string_view text);

// What the node records of an engine that runs: its port as a running inference workload and,
// when its engine and image have a metrics profile, an engine-metrics target (else any target
// the workload id had is forgotten, so that a relaunch with an unknown image drops the old one).
void register_launched_engine(const EngineLaunchSpec& spec, const LaunchedEngine& engine);

}  // namespace zorv
