/*
 * Runs an engine as a child process and either brings it to a healthy state or takes the launch
 * back. A launch deals with earlier workloads, checks the engine image, spawns the child, claims
 * its GPUs, registers and saves the workload, and then polls the child's exit and its HTTP health
 * path in turn. Two coroutines copy the child's output into a shared bounded log, which supplies
 * the tail for failure messages. ChildProcess collects the exit status, or hands the pid to a
 * background thread if it is destroyed while the child runs.
 */
#include "engine/process_runtime.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "common/async/task.h"
#include "common/fs/fs.h"
#include "common/http/client.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "core/captured_run.h"
#include "core/config.h"
#include "engine/process_workloads.h"
#include "gpu/claims.h"

extern char** environ;

namespace zorv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kProcessRuntimeLog = "gpu_zorvane_worker::engine::process_runtime";
constexpr std::size_t kEngineReadChunk = 4096;

// Collects the exits of children whose handles were dropped while they ran, by pid, so none
// stays a zombie. One thread for the process, started on first use and never ended.
class OrphanReaper {
 public:
  static OrphanReaper& instance() {
    static auto* reaper = new OrphanReaper();  // never destroyed: its thread outlives main
    return *reaper;
  }
  // The flag is tested and set under the lock, so concurrent first calls start one thread. That
  // thread needs the same mutex and therefore waits until the pid has been stored and the block is
  // left.
  void adopt(pid_t pid) {
    {
      std::lock_guard lock(mutex_);
      pids_.push_back(pid);
      if (!started_) {
        started_ = true;
        async::spawn_thread("orphan-reaper", [this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

 private:
  // Sleeps with no timeout while the list is empty and polls every 200 ms while pids remain.
  // WNOHANG matters because the mutex is held during waitpid: a blocking wait would stall adopt()
  // until that child ended.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !pids_.empty(); });
      std::erase_if(pids_, [](pid_t pid) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A pid is dropped once reaped, or when waitpid fails with something other than EINTR,
        // such as ECHILD, since no status is left to collect. A result of 0 means the child still
        // runs and keeps the pid for the next round.
        return r == pid || (r < 0 && errno != EINTR);
      });
      if (!pids_.empty()) wake_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<pid_t> pids_;
  bool started_ = false;
};

// This is an allow list: a worker variable that matches nothing here does not reach the engine by
// inheritance. Names are compared with case, so "cuda_x" does not match.
bool engine_inherits(std::string_view name) {
  if (name == "PATH" || name == "HOME" || name == "LD_LIBRARY_PATH") return true;
  for (std::string_view prefix : {"CUDA_", "NVIDIA_", "NCCL_", "HF_", "TRANSFORMERS_"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Replacing in place keeps each name once in the list and lets a later call override an earlier
// one, which engine_process_environment relies on for its order of precedence.
void set_env_pair(std::vector<std::pair<std::string, std::string>>& env, std::string_view name,
                  std::string_view value) {
  for (auto& [n, v] : env) {
    if (n == name) {
      v = value;
      return;
    }
  }
  env.emplace_back(std::string(name), std::string(value));
}

// Both arguments are taken by value, so the coroutine's frame owns the pipe and a share of the
// log; the descriptor is closed when the frame goes away.
asio::awaitable<void> read_engine_output(asio::posix::stream_descriptor pipe,
                                         std::shared_ptr<ProcessLogBuffer> log) {
  std::array<char, kEngineReadChunk> chunk;
  for (;;) {
    boost::system::error_code ec;
    auto reading =
        pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(reading);
    // Bytes are stored before the error is looked at, so output that arrives together with an
    // error is kept.
    if (n > 0) log->append(std::string_view(chunk.data(), n));
    if (ec) break;  // end of file, or the pipe failed: the engine's output ends here
  }
  // Balances one stream_opened() call made before this coroutine was spawned. Without it, a launch
  // whose engine died would wait its full time for the output to end.
  log->stream_closed();
}

// The process name may itself hold spaces and parentheses, so the split starts after the last ")".
// For "42 (a b) S 1 42 42" the result is S, 1, 42, 42, which puts field 3 of the file at index 0.
std::vector<std::string_view> stat_fields_after_name(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  return whitespace_words(stat.substr(close + 1));
}

// The whole text has to be the number: an empty text, "12x" or a value too large for T gives none.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

LaunchResult process_launch_categorized(std::string message, ErrorReportTag tag) {
  return LaunchResult(std::unexpect,
                      EngineLaunchError{EngineLaunchError::Categorized{std::move(message), tag}});
}

LaunchResult process_launch_failed(std::string message) {
  return LaunchResult(std::unexpect,
                      EngineLaunchError{EngineLaunchError::Failed{std::move(message)}});
}

ErrorReportTag state_error_tag(const ProcessStateError& e) {
  return e.kind == ProcessStateError::Kind::kStorage ? ErrorReportTag::kStorageDisk
                                                     : ErrorReportTag::kUnhandled;
}

}  // namespace

// The views point into `s`, so its storage must outlive them. Runs of whitespace give no empty
// words, and quotes have no meaning: a "b c" is split into three words.
std::vector<std::string_view> whitespace_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

// Keeps the newest kCapacity bytes. A chunk that fills the buffer by itself replaces the content
// with its own end. Otherwise the excess leaves at the front: with a capacity of 10, 8 bytes held
// and 5 arriving, 3 old bytes go and 10 remain.
void ProcessLogBuffer::append(std::string_view chunk) {
  std::lock_guard lock(mutex_);
  if (chunk.size() >= kCapacity) {
    bytes_.assign(chunk.end() - kCapacity, chunk.end());
    return;
  }
  const std::size_t overflow =
      bytes_.size() + chunk.size() > kCapacity ? bytes_.size() + chunk.size() - kCapacity : 0;
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(overflow));
  bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
}

std::string ProcessLogBuffer::tail() const {
  std::string raw;
  {
    // Only the copy is made under the lock, so a reader appending output does not wait for the
    // conversion. The conversion has to be lossy because append() can cut a multi-byte character
    // in two.
    std::lock_guard lock(mutex_);
    raw.assign(bytes_.begin(), bytes_.end());
  }
  return text::lossy_utf8(raw);
}

std::string process_log_tail(const ProcessLogBuffer& buffer) { return buffer.tail(); }

std::string process_exit_text(const ProcessExit& exit) {
  if (exit.normal) return fmt::format("exit status: {}", exit.code);
  // The abbreviation is null for a signal number the C library does not know. Signal 9 gives
  // "KILL", so the text reads "signal: 9 (SIGKILL)".
  const char* abbrev = ::sigabbrev_np(exit.code);
  std::string out = abbrev ? fmt::format("signal: {} (SIG{})", exit.code, abbrev)
                           : fmt::format("signal: {}", exit.code);
  if (exit.core_dumped) out += " (core dumped)";
  return out;
}

// `code` holds an exit code or a signal number, and `normal` tells which: exit(3) gives normal
// with 3, a kill by SIGKILL gives not normal with 9.
ProcessExit process_exit_of_wait_status(int status) {
  if (WIFEXITED(status)) return ProcessExit{true, WEXITSTATUS(status), false};
  if (WIFSIGNALED(status)) return ProcessExit{false, WTERMSIG(status), WCOREDUMP(status) != 0};
  return ProcessExit{};
}

// The child is not killed here. One attempt collects an exit that has already happened; a child
// still running goes to the reaper, because nobody else would wait for it after this object is
// gone.
ChildProcess::~ChildProcess() {
  if (exit_ || gone_ || pid_ <= 0) return;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
  OrphanReaper::instance().adopt(pid_);
}

// Tells three cases apart: a value with an exit, a value holding none while the child runs, and an
// error when the status cannot be had. The kernel hands out a status once and may then reuse the
// pid, so the result is cached and later calls do not ask again.
std::expected<std::optional<ProcessExit>, std::string> ChildProcess::try_wait() {
  std::lock_guard lock(mutex_);
  if (exit_) return exit_;
  if (gone_) return std::unexpected(std::string("the child's status is gone"));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::optional<ProcessExit>{};
  if (r < 0) {
    // Remembered so that neither a later call nor the destructor waits on a pid that is no longer
    // this child's.
    gone_ = true;
    return std::unexpected(std::system_category().message(errno));
  }
  exit_ = process_exit_of_wait_status(status);
  return exit_;
}

// Checks every 20 ms, and at least once even with a limit of zero. None stands both for a child
// still running at the limit and for a lost status. The object must outlive the coroutine, which
// uses it again after each pause.
asio::awaitable<std::optional<ProcessExit>> ChildProcess::wait_for(std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  for (;;) {
    auto status = try_wait();
    if (!status) co_return std::nullopt;
    if (*status) co_return *status;
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

std::vector<std::pair<std::string, std::string>> engine_process_environment(
    const std::vector<std::pair<std::string, std::string>>& worker_env,
    const ProcessSpawnRequest& request) {
  std::vector<std::pair<std::string, std::string>> env;
  for (const auto& [name, value] : worker_env) {
    if (engine_inherits(name)) set_env_pair(env, name, value);
  }
  for (const auto& [name, value] : request.env) {
    // The request cannot set variables under the prefix that the worker's own settings use.
    if (std::string_view(name).starts_with("ZORV_")) continue;
    set_env_pair(env, name, value);
  }
  // Set last so that it wins over both sources: with devices "0,1", a request that carries
  // CUDA_VISIBLE_DEVICES=3 still gives the engine "0,1".
  set_env_pair(env, "CUDA_VISIBLE_DEVICES", request.devices);
  return env;
}

std::expected<SpawnedEngine, std::string> spawn_engine_process(const ProcessSpawnRequest& request,
                                                               asio::any_io_executor ex) {
  std::vector<std::pair<std::string, std::string>> worker_env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view item(*e);
    // The first "=" ends the name; the value may contain more of them.
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    worker_env.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  std::vector<std::string> env_items;
  for (auto& [name, value] : engine_process_environment(worker_env, request)) {
    env_items.push_back(name + "=" + value);
  }
  // The pointers refer to the text inside env_items, so they are taken only once that vector is
  // complete: growing it would move its strings and leave them dangling. The same holds for
  // argv_items below, and both must live until posix_spawnp returns.
  std::vector<char*> envp;
  for (auto& item : env_items) envp.push_back(item.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_items;
  argv_items.push_back(request.program);
  argv_items.insert(argv_items.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& item : argv_items) argv.push_back(item.data());
  argv.push_back(nullptr);

  auto spawn_error = [](int err) {
    return std::unexpected("spawn engine process: " + std::system_category().message(err));
  };
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of programs that other threads start meanwhile. The
  // child still gets its output, since the copies dup2 makes at 1 and 2 do not carry the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return spawn_error(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first because the close calls may change errno.
    const int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return spawn_error(err);
  }
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
  };
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The runtime's sockets are not close-on-exec: an engine outliving the worker would keep its
  // listeners' ports.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // With a group of its own, the child's pid is also its group id. launch() records it as such and
  // later signals the whole group, which must not include the worker.
  set_spawn_signal_defaults(attr, /*own_group=*/true);
  pid_t pid = 0;
  const int rc =
      ::posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    close_all();
    return spawn_error(rc);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  // The parent's write ends are closed by now; if they stayed open, the readers would never see
  // end of file. The read ends pass to the two reader coroutines below.
  SpawnedEngine spawned;
  spawned.child = std::make_shared<ChildProcess>(pid);
  spawned.log = std::make_shared<ProcessLogBuffer>();
  // The start ticks tell this process from a later one with the same pid. If the file cannot be
  // read, ticks and session stay unset and the spawn still succeeds.
  if (auto stat = read_proc_stat(pid)) {
    spawned.start_ticks = stat_start_ticks(*stat);
    if (auto session = stat_session(*stat); session && *session > 0) spawned.session = session;
  }
  // Both streams are announced before either reader is spawned, so one pipe ending early cannot
  // make the log look finished while the other is still to be read.
  spawned.log->stream_opened();
  spawned.log->stream_opened();
  async::spawn(ex, read_engine_output(asio::posix::stream_descriptor(ex, out_pipe[0]), spawned.log),
               "engine-stdout");
  async::spawn(ex, read_engine_output(asio::posix::stream_descriptor(ex, err_pipe[0]), spawned.log),
               "engine-stderr");
  return spawned;
}

// The requested image must equal the configured value character for character, and an unset or
// blank value refuses every launch.
std::expected<void, std::string> check_process_engine_image(std::string_view image) {
  auto baked = env_not_blank("ZORV_ENGINE_IMAGE_DIGEST");
  if (!baked) {
    return std::unexpected(std::string(
        "capability unavailable: ZORV_ENGINE_IMAGE_DIGEST is required for process runtime"));
  }
  if (*baked != image) {
    return std::unexpected(fmt::format(
        "capability unavailable: engine mismatch: baked={}, requested={}", *baked, image));
  }
  return {};
}

// The claim is filed under the workload id, and launch() releases it by that id when the engine
// exits before it is healthy.
void claim_gpus_for_process_workload(const std::string& workload_id, std::string_view devices) {
  gpu::GpuClaimRegistry::instance().claim_gpus(
      workload_id, gpu::claimable_gpu_indices(parse_device_list(devices)), true);
}

// The start time is field 22 of the stat file. The list begins at field 3, so it sits at index 22
// - 3 = 19 and at least 20 entries are needed.
std::optional<std::uint64_t> stat_start_ticks(std::string_view stat) {
  auto fields = stat_fields_after_name(stat);
  if (fields.size() < 20) return std::nullopt;
  return parse_decimal<std::uint64_t>(fields[19]);
}

// Field 5 of the file, hence index 5 - 3 = 2.
std::optional<std::int64_t> stat_process_group(std::string_view stat) {
  auto fields = stat_fields_after_name(stat);
  if (fields.size() < 3) return std::nullopt;
  return parse_decimal<std::int64_t>(fields[2]);
}

// Field 6 of the file, hence index 6 - 3 = 3.
std::optional<std::int64_t> stat_session(std::string_view stat) {
  auto fields = stat_fields_after_name(stat);
  if (fields.size() < 4) return std::nullopt;
  return parse_decimal<std::int64_t>(fields[3]);
}

std::optional<std::string> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = fs::read_file(fmt::format("/proc/{}/stat", pid), 64 * 1024);
  if (!text) return std::nullopt;
  return std::move(*text);
}

asio::awaitable<LaunchResult> ProcessEngineRuntime::launch(EngineLaunchSpec spec, ContextPtr ctx) {
  const std::filesystem::path runtime_dir = ctx->runtime_dir;
  // A failure here or in the two checks that follow returns before anything is spawned or claimed,
  // so there is nothing to undo.
  auto reaping = reap_previous_process_workloads(runtime_dir);
  if (auto reaped = co_await std::move(reaping); !reaped) {
    co_return process_launch_categorized(reaped.error().text, state_error_tag(reaped.error()));
  }
  if (auto gate = check_process_engine_image(spec.image); !gate) {
    co_return process_launch_categorized(gate.error(), ErrorReportTag::kEngineLaunch);
  }
  auto words = whitespace_words(command_);
  if (words.empty()) {
    co_return process_launch_categorized("process engine command is empty",
                                         ErrorReportTag::kEngineLaunch);
  }
  ProcessSpawnRequest request;
  // The command may bring its own leading arguments: "python -m serve" gives the program python
  // and the arguments -m and serve, followed by those of the spec.
  request.program = std::string(words.front());
  for (std::size_t i = 1; i < words.size(); ++i) request.args.emplace_back(words[i]);
  request.args.insert(request.args.end(), spec.args.begin(), spec.args.end());
  for (const auto& item : spec.env) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    request.env.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  // Ids 0 and 2 become "0,2", the text used both for the child's environment and for the GPU
  // claim.
  for (auto id : spec.gpu_ids) {
    if (!request.devices.empty()) request.devices += ',';
    request.devices += std::to_string(id);
  }

  const auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_engine_process(request, ex);
  if (!spawned)
    co_return process_launch_categorized(spawned.error(), ErrorReportTag::kEngineLaunch);
  const pid_t pid = spawned->child->pid();
  const std::string workload_id = fmt::format("process-{}", pid > 0 ? pid : 0);
  claim_gpus_for_process_workload(workload_id, request.devices);
  const std::filesystem::path state_path = runtime_dir / kProcessStateFile;

  ProcessWorkload record;
  record.child = spawned->child;
  record.spawn_request = request;
  record.name = spec.name;
  record.engine = spec.engine;
  record.engine_image = spec.engine_image;
  record.state_path = state_path;
  record.process_group = static_cast<std::int32_t>(pid);
  record.leader_start_ticks = spawned->start_ticks;
  record.session = spawned->session;
  record.log = spawned->log;
  record.context = ctx;
  record.port = spec.host_port;
  // Inserted before the save, which receives only the path and not the record. From here on each
  // failing path has to take the workload back, through stop_process_workload or by the steps for
  // an engine that has already exited.
  process_workload_insert(workload_id, std::move(record));

  auto saving = save_process_state(state_path);
  if (auto saved = co_await std::move(saving); !saved) {
    auto stopping = stop_process_workload(workload_id, false);
    co_await std::move(stopping);
    co_return process_launch_categorized(saved.error().text, state_error_tag(saved.error()));
  }

  // The time limit on one probe keeps an engine that accepts connections but does not answer from
  // holding up the exit and deadline checks.
  const http::Client prober(http::ClientOptions{
      .total_timeout = std::chrono::duration_cast<time::Clock::duration>(timing_.probe_timeout),
      .response_cap = 1024 * 1024});
  const auto deadline =
      time::Clock::now() + std::chrono::duration_cast<time::Clock::duration>(spec.health_timeout);
  const std::shared_ptr<ProcessLogBuffer> log = spawned->log;
  // Each round looks at the exit, then the health path, then the deadline. With the exit first, an
  // engine already seen dead is not reported healthy because another process answers on its port.
  // With the deadline last, a running engine gets at least one probe even when the timeout is
  // zero.
  for (;;) {
    std::optional<ProcessExit> exited;
    with_process_workload(workload_id, [&](ProcessWorkload& w) {
      if (!w.child) return;
      if (auto status = w.child->try_wait(); status && *status) exited = **status;
    });
    if (exited) {
      std::optional<std::int32_t> group;
      with_process_workload(workload_id, [&](ProcessWorkload& w) { group = w.process_group; });
      // The leader is dead, but processes it started may live on in its group and hold the port or
      // the output pipes. Killing them also lets the readers reach end of file.
      if (group) signal_process_group(*group, SIGKILL);
      // What the engine printed before it died may still sit in the pipes: give the readers a
      // moment to reach the end of its output.
      for (int i = 0; i < 100 && !log->streams_closed(); ++i) {
        // At most 100 pauses of 20 ms, so about 2 seconds, in case something outside the group
        // keeps a pipe open.
        asio::steady_timer pause(ex, std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::use_awaitable);
      }
      std::string tail = process_log_tail(*log);
      gpu::GpuClaimRegistry::instance().release_gpu_claim(workload_id);
      process_workload_remove(workload_id);
      // Saved again after the removal, when the workload is no longer registered. A failure is
      // ignored so that the engine's exit stays the reported error.
      auto clearing = save_process_state(state_path);
      (void)co_await std::move(clearing);
      // Another process bound the port after it was found free: the launch tries the next.
      if (says_port_taken(tail)) {
        co_return LaunchResult(std::unexpect,
                               EngineLaunchError{EngineLaunchError::PortConflict{}});
      }
      co_return process_launch_failed(fmt::format("engine process exited ({}); logs (tail): {}",
                                                  process_exit_text(*exited), tail));
    }
    http::Request probe;
    probe.target = spec.health_path.empty() ? "/" : spec.health_path;
    auto probing = prober.send("127.0.0.1", spec.host_port, std::move(probe));
    auto answer = co_await std::move(probing);
    // Only a 2xx answer counts as healthy. A refused connection, a redirect or a 503 while the
    // engine loads leads to another round.
    if (answer && answer->status >= 200 && answer->status <= 299) {
      // Started only on success, so the supervisor does not act on the workload while this loop
      // still handles its exit.
      spawn_process_supervisor(ex, workload_id, ctx);
      co_return LaunchedEngine{workload_id, "127.0.0.1"};
    }
    if (time::Clock::now() >= deadline) {
      // Taken before the stop, so the message shows what the engine had printed when time ran out
      // and not its shutdown output.
      std::string tail = process_log_tail(*log);
      log::warn(kProcessRuntimeLog, "engine process did not become healthy; stopping it",
                {{"workload_id", workload_id}});
      auto stopping = stop_process_workload(workload_id, false);
      co_await std::move(stopping);
      co_return process_launch_failed("engine health check timed out; logs (tail): " + tail);
    }
    // The deadline is not checked during this pause, so a launch can run past it by about one
    // interval plus one probe.
    co_await time::sleep_for(
        std::chrono::duration_cast<time::Clock::duration>(timing_.health_interval));
  }
}

}  // namespace zorv
