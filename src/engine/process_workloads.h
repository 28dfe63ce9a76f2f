// The bookkeeping of host-process engines: the process-wide workload registry, the state file
// "process-workloads.json" that outlives the worker, the reaping of a previous worker's engines,
// the supervisor that reports an engine's own end, and stop and restart. Lock order: the
// state-write lock, then the registry lock; never the other way round.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json/read.h"
#include "core/module.h"
#include "engine/process_runtime.h"
#include "engine/workload_registry.h"

namespace zorv {

inline constexpr std::string_view kProcessStateFile = "process-workloads.json";

struct ProcessWorkload {
  std::shared_ptr<ChildProcess> child;  // until the exit has been collected
  ProcessSpawnRequest spawn_request;
  std::string name;
  std::string engine;
  std::string engine_image;
  std::optional<std::filesystem::path> state_path;
  std::optional<std::int32_t> process_group;  // cleared once the exit has been handled
  std::optional<std::uint64_t> leader_start_ticks;
  std::optional<std::int64_t> session;  // the group's session, when known
  std::optional<ProcessExit> exit;
  std::shared_ptr<ProcessLogBuffer> log;
  ContextPtr context;
  std::uint16_t port = 0;
  bool exited = false;
};

struct PersistedProcess {
  std::string workload_id;
  std::int32_t pgid = 0;
  std::string host;
  std::uint16_t port = 0;
  std::string engine;
  std::string engine_image;
  std::vector<std::uint32_t> gpu_ids;
  // The group leader's start ticks and the group's session: what tells the engine's group from a
  // later one under the same id. Files of earlier workers lack them.
  std::optional<std::uint64_t> leader_start_ticks;
  std::optional<std::int64_t> session;

  bool operator==(const PersistedProcess&) const = default;
};
constexpr auto json_record(json::Tag<PersistedProcess>) {
  return json::record<PersistedProcess>(
      "PersistedProcess", json::Unknown::kIgnore,
      json::field("workload_id", &PersistedProcess::workload_id, json::kRequired),
      json::field("pgid", &PersistedProcess::pgid, json::kRequired),
      json::field("host", &PersistedProcess::host, json::kRequired),
      json::field("port", &PersistedProcess::port, json::kRequired),
      json::field("engine", &PersistedProcess::engine, json::kRequired),
      json::field("engine_image", &PersistedProcess::engine_image, json::kRequired),
      json::field("gpu_ids", &PersistedProcess::gpu_ids, json::kRequired),
      json::field("leader_start_ticks", &PersistedProcess::leader_start_ticks, json::kSkipIfNone),
      json::field("session", &PersistedProcess::session, json::kSkipIfNone));
}

struct PersistedProcessState {
  std::uint32_t supervisor_pid = 0;
  std::optional<std::string> supervisor_instance_token;
  std::vector<PersistedProcess> workloads;

  bool operator==(const PersistedProcessState&) const = default;
};
constexpr auto json_record(json::Tag<PersistedProcessState>) {
  return json::record<PersistedProcessState>(
      "PersistedProcessState", json::Unknown::kIgnore,
      json::field("supervisor_pid", &PersistedProcessState::supervisor_pid, json::kRequired),
      json::field("supervisor_instance_token", &PersistedProcessState::supervisor_instance_token),
      json::field("workloads", &PersistedProcessState::workloads, json::kRequired));
}

struct ProcessStateError {
  enum class Kind { kStorage, kSerialization };
  Kind kind = Kind::kStorage;
  std::string text;  // "read process state: ...", ...

  bool operator==(const ProcessStateError&) const = default;
};

// "<pid>:<start ticks of this process>" (unix nanoseconds when /proc/self/stat is unusable);
// computed once.
const std::string& process_state_instance_token();

// ---- registry, each call one short critical section ----
void process_workload_insert(const std::string& id, ProcessWorkload workload);
std::optional<ProcessWorkload> process_workload_remove(const std::string& id);
// Runs `fn` on the record under the registry lock; false when there is none.
bool with_process_workload(const std::string& id, const std::function<void(ProcessWorkload&)>& fn);
std::vector<std::string> process_workload_ids();
// Test seam: forgets every record (their children go to the orphan reaper).
void reset_process_workloads_for_tests();

// Host port -> workload of every record whose process has not ended, for the running-workload
// registry when engines run as host processes.
WorkloadMap live_process_workloads();

// One text per record whose process still runs (or whose status cannot be read): the program, its
// arguments and its extra environment as NAME=VALUE, separated by single spaces.
std::vector<std::string> process_workload_census();

// Writes the records persisted at `path` through "process-workloads.tmp-<pid>" and a rename,
// under the state-write lock.
boost::asio::awaitable<std::expected<void, ProcessStateError>> save_process_state(
    std::filesystem::path path);

// Ends the engines a previous worker process recorded in `runtime_dir`'s state file and clears
// it; nothing when the file is absent or this process wrote it.
boost::asio::awaitable<std::expected<void, ProcessStateError>> reap_previous_process_workloads(
    std::filesystem::path runtime_dir);

// Starts the supervisor task of one workload on `ex` and returns at once.
void spawn_process_supervisor(boost::asio::any_io_executor ex, std::string workload_id,
                              ContextPtr ctx);

// Stops a workload (SIGTERM, SIGKILL after 30 s); with `keep` its record stays, as exited.
boost::asio::awaitable<void> stop_process_workload(std::string workload_id, bool keep);

// Spawns a recorded workload again when its process no longer runs: "process workload not
// found", "process workload was removed", or a spawn or save error.
boost::asio::awaitable<std::expected<void, std::string>> restart_process_workload(
    std::string workload_id, ContextPtr ctx);

// SIGTERM/SIGKILL to a group; ids below 1 do nothing; errors are ignored.
void signal_process_group(std::int32_t pgid, int signal);
// Signals the recorded group while it is the engine's: its leader still leads it and (when known)
// started at `leader_start_ticks`; or, the leader gone, a member lives that is in the recorded
// session and no older than the leader (whichever of the two is known; with neither, nothing is
// sent). A group id taken again by another group is left alone. True when it was sent. Reads
// /proc: blocks.
bool signal_persisted_group(const PersistedProcess& process, int signal);

void forget_inference_workload(const std::string& workload_id);

// Tunables of the waits, for tests.
struct ProcessSupervisionTiming {
  std::chrono::nanoseconds supervisor_interval = std::chrono::milliseconds(250);
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(30);
  std::chrono::nanoseconds reap_pause = std::chrono::milliseconds(500);
};
ProcessSupervisionTiming process_supervision_timing();
void set_process_supervision_timing_for_tests(ProcessSupervisionTiming timing);

}  // namespace zorv
