// The engine runtime of nodes whose one engine installation is baked into the host: an engine runs
// as a host process in a process group of its own, with a filtered environment, its output kept in
// a bounded buffer, its GPUs claimed and its workload recorded in the state file, and is polled on
// its loopback health path until it answers. Children are waited for by pid only, never with
// waitpid(-1), so other children of the worker keep their exit statuses.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine_launch.h"
#include "engine/engine_metrics.h"  // parse_device_list

namespace zorv {

struct ProcessSpawnRequest {
  std::string program;  // looked up on the worker's PATH when it holds no "/"
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // extra environment, in order
  std::string devices;  // CUDA_VISIBLE_DEVICES, GPU indices joined with ","

  bool operator==(const ProcessSpawnRequest&) const = default;
};

// The newest 256 KiB of an engine's standard output and error, interleaved as chunks arrived.
class ProcessLogBuffer {
 public:
  static constexpr std::size_t kCapacity = 262144;
  void append(std::string_view chunk);
  // The bytes in order, invalid UTF-8 replaced.
  std::string tail() const;
  // The reader tasks count the engine's output streams still open, so that a caller who saw the
  // engine exit can wait for what it printed last.
  void stream_opened() { ++open_streams_; }
  void stream_closed() { --open_streams_; }
  bool streams_closed() const { return open_streams_.load() <= 0; }

 private:
  mutable std::mutex mutex_;
  std::deque<char> bytes_;
  std::atomic<int> open_streams_{0};
};

struct ProcessExit {
  bool normal = false;  // exited, rather than killed by a signal
  int code = 0;         // the exit code, or the signal number
  bool core_dumped = false;

  bool operator==(const ProcessExit&) const = default;
};
// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string process_exit_text(const ProcessExit& exit);
ProcessExit process_exit_of_wait_status(int status);

// A spawned child, waited for by its pid alone. Dropping the last handle of a child that still
// runs neither kills nor forgets it: the process-wide orphan reaper collects its exit later.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit when the child has ended (collected once, then remembered); none while it runs; an
  // error text when the status cannot be read.
  std::expected<std::optional<ProcessExit>, std::string> try_wait();
  // Polls until the child ends or `limit` passes (none); a failed query counts as ended (none).
  boost::asio::awaitable<std::optional<ProcessExit>> wait_for(std::chrono::nanoseconds limit);

 private:
  std::mutex mutex_;
  pid_t pid_;
  std::optional<ProcessExit> exit_;
  bool gone_ = false;  // the status can no longer be read
};

struct SpawnedEngine {
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<ProcessLogBuffer> log;
  std::optional<std::uint64_t> start_ticks;  // of the group leader, for the state file
  // The leader's session, for the state file; none when it lies outside this pid namespace (0).
  std::optional<std::int64_t> session;
};

// The engine's environment: the worker's PATH, HOME, LD_LIBRARY_PATH and CUDA_/NVIDIA_/NCCL_/HF_/
// TRANSFORMERS_ variables in the worker's order, then `request.env` without ZORV_ names (later
// pairs replace earlier values), then CUDA_VISIBLE_DEVICES = `request.devices`, always.
std::vector<std::pair<std::string, std::string>> engine_process_environment(
    const std::vector<std::pair<std::string, std::string>>& worker_env,
    const ProcessSpawnRequest& request);

// Starts the engine in a new process group led by itself, its output piped into a new buffer by
// two reader tasks on `ex`. Fails with "spawn engine process: <OS error>", leaving nothing behind.
std::expected<SpawnedEngine, std::string> spawn_engine_process(const ProcessSpawnRequest& request,
                                                               boost::asio::any_io_executor ex);

// The process image gate: ZORV_ENGINE_IMAGE_DIGEST must be set, non-blank and exactly `image`.
std::expected<void, std::string> check_process_engine_image(std::string_view image);

std::string process_log_tail(const ProcessLogBuffer& buffer);

// The words of `s` split on white space, empty words dropped.
std::vector<std::string_view> whitespace_words(std::string_view s);

// A process-held GPU claim under `workload_id`, when the device list names any GPU.
void claim_gpus_for_process_workload(const std::string& workload_id, std::string_view devices);

// Field 22 (start time in clock ticks), field 5 (process group) and field 6 (session) of a
// /proc/<pid>/stat text, counted after the last ")" since the command name may hold spaces and
// parentheses.
std::optional<std::uint64_t> stat_start_ticks(std::string_view stat);
std::optional<std::int64_t> stat_process_group(std::string_view stat);
std::optional<std::int64_t> stat_session(std::string_view stat);
std::optional<std::string> read_proc_stat(pid_t pid);

struct ProcessRuntimeTiming {
  std::chrono::nanoseconds health_interval = std::chrono::seconds(5);  // pause between probes
  std::chrono::nanoseconds probe_timeout = std::chrono::seconds(5);    // one health GET
};

class ProcessEngineRuntime final : public EngineRuntime {
 public:
  explicit ProcessEngineRuntime(std::string command, ProcessRuntimeTiming timing = {})
      : command_(std::move(command)), timing_(timing) {}

  std::string_view name() const override { return "process"; }
  // Reaps a previous worker's engines, checks the image, spawns the engine command with the
  // launch's arguments, records and saves the workload, and polls http://127.0.0.1:<port><health
  // path>.
  boost::asio::awaitable<LaunchResult> launch(EngineLaunchSpec spec, ContextPtr ctx) override;

 private:
  std::string command_;
  ProcessRuntimeTiming timing_;
};

}  // namespace zorv
