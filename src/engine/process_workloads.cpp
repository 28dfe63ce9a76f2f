/*
 * Tracks engines run as host processes in one map guarded by a mutex and mirrors the live ones
 * into a JSON state file, so that a later worker can end what this one left behind. A record goes
 * in by insert, is polled by a supervisor coroutine, and leaves through a stop or stays marked as
 * exited. The state file is built from the map, so code changes the record first and saves
 * afterwards. Work on files and on /proc runs in blocking jobs, and the map's mutex is let go
 * before a coroutine suspends.
 */
#include "engine/process_workloads.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <system_error>

#include "common/async/mutex.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "engine/container_events.h"
#include "engine/engine_metrics.h"
#include "gpu/claims.h"

namespace zorv {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kProcessWorkloadsLog = "gpu_zorvane_worker::engine::process_workloads";
constexpr std::string_view kProcessEngineHost = "127.0.0.1";

// An ordered map, so id lists, census texts and saved files come out sorted by workload id.
// `mutex` guards the map and the records in it, and it is not recursive: code holding it must not
// call another function here that takes it.
struct ProcessRegistry {
  std::mutex mutex;
  std::map<std::string, ProcessWorkload> records;
};

ProcessRegistry& process_registry() {
  static auto* r = new ProcessRegistry();  // never destroyed: supervisors may run at exit
  return *r;
}

// Serialises every write of a state file, the clearing of a reap included.
const std::shared_ptr<async::AsyncMutex>& state_write_lock() {
  // An asynchronous lock, so a coroutine waiting for a slow write suspends instead of blocking its
  // thread. Like the registry it is never destroyed.
  static auto* lock = new std::shared_ptr<async::AsyncMutex>(async::AsyncMutex::create());
  return *lock;
}

// Guards `timing_cell`, which is read by running coroutines while a test may be replacing it.
std::mutex& timing_mutex() {
  static std::mutex m;
  return m;
}
ProcessSupervisionTiming& timing_cell() {
  static ProcessSupervisionTiming t;
  return t;
}

// Failures reported by this code, a state file that does not parse included, carry the kind
// `kStorage`; the text tells them apart.
ProcessStateError storage_error(std::string text) {
  return ProcessStateError{ProcessStateError::Kind::kStorage, std::move(text)};
}

std::expected<void, ProcessStateError> state_failure(ProcessStateError e) {
  return std::expected<void, ProcessStateError>(std::unexpect, std::move(e));
}

// Takes the registry lock itself, so the caller must not hold it.
std::vector<PersistedProcess> persisted_records(const std::filesystem::path& path) {
  std::vector<PersistedProcess> out;
  std::lock_guard lock(process_registry().mutex);
  for (const auto& [id, w] : process_registry().records) {
    // A record without a state path compares unequal to any path and is skipped. An ended engine
    // has had its group cleared, so the next save drops it from the file even when its record
    // stays in the map.
    if (w.state_path != path || !w.process_group) continue;
    out.push_back(PersistedProcess{
        id, *w.process_group, std::string(kProcessEngineHost), w.port, w.engine, w.engine_image,
        parse_device_list(w.spawn_request.devices), w.leader_start_ticks, w.session});
  }
  return out;
}

// With no workloads this still gives a full document with an empty list: a cleared state file is
// rewritten, not deleted. The token lets a reader tell whether its own process wrote the file.
std::string state_text(std::vector<PersistedProcess> workloads) {
  PersistedProcessState state{static_cast<std::uint32_t>(::getpid()),
                              process_state_instance_token(), std::move(workloads)};
  return json::to_compact(json::to_value(state));
}

// Temporary sibling, flush, rename: a crash leaves either the old file or the new one.
// `error_prefix` names the write ("write process state", "clear process state").
std::expected<void, ProcessStateError> write_state_file(const std::filesystem::path& path,
                                                        const std::string& bytes,
                                                        std::string_view write_label,
                                                        std::string_view commit_label) {
  std::error_code ec;
  // A bare file name has an empty parent, which names no directory to create.
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return state_failure(storage_error("create process state directory: " + ec.message()));
  }
  auto temp = path;
  // Swaps the last extension: for pid 4711, "process-workloads.json" becomes
  // "process-workloads.tmp-4711". The temporary stays in the same directory, so the rename never
  // crosses file systems, and the pid keeps two workers off one temporary.
  temp.replace_extension(fmt::format("tmp-{}", ::getpid()));
  // O_TRUNC empties a leftover of an interrupted write, O_NOFOLLOW fails when the name is a
  // symbolic link, and O_CLOEXEC keeps the descriptor out of programs this worker executes.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    return state_failure(
        storage_error(fmt::format("{}: {}", write_label, std::system_category().message(errno))));
  }
  int err = fs::write_all(fd, bytes);
  // The data must reach the disk before the rename does, or a crash could leave the final name on
  // an incomplete file. The error is kept in `err` because the close below may overwrite errno.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) {
    ::unlink(temp.c_str());
    return state_failure(
        storage_error(fmt::format("{}: {}", write_label, std::system_category().message(err))));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved first, since the unlink may change errno.
    const int rename_err = errno;
    ::unlink(temp.c_str());
    return state_failure(storage_error(
        fmt::format("{}: {}", commit_label, std::system_category().message(rename_err))));
  }
  (void)fs::fsync_directory(fs::parent_or_dot(path));
  // The result of flushing the directory is dropped: by then the new file is already in place
  // under its final name.
  return {};
}

struct StateRead {
  bool absent = false;
  std::string text;
};

// Keeps a missing file apart from an unreadable one: the first is a normal answer with `absent`
// set, the second an error. The size passed along is 16 MiB (16 * 1048576 bytes).
std::expected<StateRead, ProcessStateError> read_state_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path, 16u << 20);
  if (!text) {
    if (text.error().not_found()) return StateRead{true, {}};
    return std::unexpected(storage_error("read process state: " + text.error().message));
  }
  return StateRead{false, std::move(*text)};
}

// A record whose exit was handled has no child left and counts as not running. With a child, an
// empty status means it still runs, and a collected exit gives false.
bool child_still_runs(const ProcessWorkload& w) {
  if (!w.child) return false;
  auto status = w.child->try_wait();
  return !status || !*status;  // an unreadable status counts as running
}

// Polls one workload until it ends or its record is taken away. Each round decides and updates the
// record under the lock, copies out what the follow-up needs, and signals, saves and reports only
// after the lock is released.
asio::awaitable<void> supervise(std::string id, ContextPtr ctx) {
  for (;;) {
    bool gone = false;
    bool handled_elsewhere = false;
    std::optional<ProcessExit> ended;
    std::optional<std::int32_t> group;
    std::optional<std::filesystem::path> state_path;
    std::string name;
    ContextPtr record_ctx;
    {
      std::lock_guard lock(process_registry().mutex);
      auto it = process_registry().records.find(id);
      if (it == process_registry().records.end()) {
        gone = true;
      } else {
        ProcessWorkload& w = it->second;
        if (w.child) {
          auto status = w.child->try_wait();
          // A status that cannot be read leaves `ended` empty, so the task sleeps and asks again.
          if (status && *status) ended = **status;
        } else if (w.exited) {
          // Without a child but marked exited, the end has been dealt with already, as when a stop
          // kept the record.
          handled_elsewhere = true;
        } else {
          // The child is gone but nobody handled its end, so this task does, with the recorded
          // exit or, lacking one, a default that says not normal, code 0.
          ended = w.exit.value_or(ProcessExit{});
        }
        if (ended) {
          // Copied before the reset below, because the group still has to be killed after the lock
          // is released. Once the record has no group, later saves leave it out.
          group = w.process_group;
          w.exit = ended;
          w.child.reset();
          w.process_group.reset();
          w.exited = true;
          state_path = w.state_path;
          name = w.name;
          record_ctx = w.context ? w.context : ctx;
        }
      }
    }
    // A stop removes the record before it signals, or puts it back as exited, so a requested stop
    // ends here and sends no "died" event.
    if (gone || handled_elsewhere) co_return;
    if (ended) {
      // Anything the engine left in its group goes with it.
      if (group) signal_process_group(*group, SIGKILL);
      forget_inference_workload(id);
      engine_metrics_forget_workload(id);
      gpu::GpuClaimRegistry::instance().release_gpu_claim(id);
      if (state_path) {
        auto saving = save_process_state(*state_path);
        // A failed save is only logged: the engine has ended either way, and the event below must
        // still go out.
        if (auto saved = co_await std::move(saving); !saved) {
          log::warn(kProcessWorkloadsLog, "could not persist exited process workload",
                    {{"error", saved.error().text}, {"workload_id", id}});
        }
      }
      if (record_ctx) {
        send_container_event(record_ctx->events,
                             ContainerEventRecord{record_ctx->worker_id, "died", id, name});
      }
      co_return;
    }
    // The interval is read afresh in every round, so a changed value applies from the next sleep
    // on.
    co_await time::sleep_for(std::chrono::duration_cast<time::Clock::duration>(
        process_supervision_timing().supervisor_interval));
  }
}

}  // namespace

// A pid alone can be reused after a restart; the start time added to it tells two workers with the
// same pid apart. Pid 4711 started at tick 90210 gives "4711:90210".
const std::string& process_state_instance_token() {
  static const std::string token = [] {
    const pid_t pid = ::getpid();
    if (auto stat = read_proc_stat(pid)) {
      if (auto ticks = stat_start_ticks(*stat)) return fmt::format("{}:{}", pid, *ticks);
    }
    // Used when the start ticks cannot be read. A clock set before 1970 gives 0 rather than a
    // negative number.
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos =
        since_epoch.count() < 0
            ? 0
            : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    return fmt::format("{}:{}", pid, nanos);
  }();
  return token;
}

void process_workload_insert(const std::string& id, ProcessWorkload workload) {
  // Declared before the lock, so it is destroyed after the unlock: a replaced record, and perhaps
  // the last handle of its child, is torn down outside the critical section.
  ProcessWorkload dropped;
  std::lock_guard lock(process_registry().mutex);
  auto [it, inserted] = process_registry().records.try_emplace(id);
  if (!inserted) dropped = std::move(it->second);
  it->second = std::move(workload);
}

// Lookup and removal are one step under the lock, so of two concurrent callers only one gets the
// record and the other gets none.
std::optional<ProcessWorkload> process_workload_remove(const std::string& id) {
  std::lock_guard lock(process_registry().mutex);
  auto node = process_registry().records.extract(id);
  if (!node) return std::nullopt;
  return std::move(node.mapped());
}

// `fn` must be short and must not call back into the registry, which would deadlock on the mutex.
// The reference is valid only during the call, so callers copy out what they need later.
bool with_process_workload(const std::string& id, const std::function<void(ProcessWorkload&)>& fn) {
  std::lock_guard lock(process_registry().mutex);
  auto it = process_registry().records.find(id);
  if (it == process_registry().records.end()) return false;
  fn(it->second);
  return true;
}

std::vector<std::string> process_workload_ids() {
  std::vector<std::string> ids;
  std::lock_guard lock(process_registry().mutex);
  for (const auto& [id, w] : process_registry().records) ids.push_back(id);
  return ids;
}

void reset_process_workloads_for_tests() {
  // Outlives the lock, so the old records are destroyed after the unlock.
  std::map<std::string, ProcessWorkload> dropped;
  std::lock_guard lock(process_registry().mutex);
  dropped.swap(process_registry().records);
}

WorkloadMap live_process_workloads() {
  WorkloadMap out;
  std::lock_guard lock(process_registry().mutex);
  for (const auto& [id, w] : process_registry().records) {
    // Port 0 means no port was set, so there is nothing to map. If two running records share a
    // port, the one with the greater id wins, because it comes later in the map and overwrites.
    if (w.port == 0 || !child_still_runs(w)) continue;
    out.insert_or_assign(w.port, Workload{id, std::string(kProcessEngineHost)});
  }
  return out;
}

std::vector<std::string> process_workload_census() {
  std::vector<std::string> texts;
  std::lock_guard lock(process_registry().mutex);
  for (const auto& [id, w] : process_registry().records) {
    if (!child_still_runs(w)) continue;
    // Program "serve", arguments "--port" and "8000" and the variable A=1 give "serve --port 8000
    // A=1". Nothing is quoted, so a space inside an argument looks like a separator.
    std::string text = w.spawn_request.program;
    for (const auto& arg : w.spawn_request.args) text += " " + arg;
    for (const auto& [name, value] : w.spawn_request.env) text += " " + name + "=" + value;
    texts.push_back(std::move(text));
  }
  return texts;
}

asio::awaitable<std::expected<void, ProcessStateError>> save_process_state(
    std::filesystem::path path) {
  // The lock is taken before the records are read. Were the snapshot taken first, a save that
  // waited could write older records over a newer file.
  auto locking = state_write_lock()->lock();
  auto guard = co_await std::move(locking);
  const std::string bytes = state_text(persisted_records(path));
  // The guard goes with the job: an aborted save still ends its write before the next one starts.
  auto writing = async::blocking([path, bytes, guard = std::move(guard)]() mutable {
    auto written = write_state_file(path, bytes, "write process state", "commit process state");
    guard.release();
    return written;
  });
  co_return co_await std::move(writing);
}

namespace {

// A live member of the engine's group after its leader has gone. The kernel does not hand out a
// group's id while any member lives, so members of a later group under the same id were all
// started after the engine's group emptied: the session and the leader's start tell them apart.
bool group_member_of_engine(const PersistedProcess& p, std::string_view stat) {
  // A stat text whose group cannot be read yields no value, which differs from the recorded id and
  // so is no member.
  if (stat_process_group(stat) != std::optional<std::int64_t>(p.pgid)) return false;
  const auto close = stat.rfind(')');
  // The state letter follows the command name's closing parenthesis. A zombie, as in "4712 (serve)
  // Z 1 4711", has already ended and does not count as a live member.
  if (close == std::string_view::npos || stat.substr(close).starts_with(") Z")) return false;
  if (p.session && stat_session(stat) != p.session) return false;
  if (p.leader_start_ticks) {
    auto started = stat_start_ticks(stat);
    // Equal ticks pass, since a child can start within the same tick as its leader: with a leader
    // at 5000, a process started at 5000 is accepted and one at 4999 is not.
    if (!started || *started < *p.leader_start_ticks) return false;
  }
  return true;
}

bool engine_group_has_member(const PersistedProcess& p) {
  std::error_code ec;
  // An error while opening or walking /proc ends the loop, and the answer is then that no member
  // was found, so no signal is sent.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [ptr, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number: "4712" is a process, while "self" and "12ab" are skipped.
    if (parsed != std::errc() || ptr != name.data() + name.size()) continue;
    auto stat = read_proc_stat(pid);  // gone meanwhile: no member
    if (stat && group_member_of_engine(p, *stat)) return true;
  }
  return false;
}

}  // namespace

bool signal_persisted_group(const PersistedProcess& p, int signal) {
  // To killpg, group 0 means the caller's own group, so such an id from a file must not get
  // through.
  if (p.pgid < 1) return false;
  if (auto leader = read_proc_stat(p.pgid);
      leader && stat_process_group(*leader) == std::optional<std::int64_t>(p.pgid)) {
    // The id leads a group: the engine's only while it is the recorded leader.
    if (p.leader_start_ticks && stat_start_ticks(*leader) != p.leader_start_ticks) return false;
    // Without recorded start ticks, leading the group is the only test made, as with files of
    // earlier workers.
    return ::killpg(p.pgid, signal) == 0;
  }
  // The leader has gone (or left its group); what it started may still run in the group.
  if (!p.session && !p.leader_start_ticks) return false;
  // Membership is checked right before the signal, to keep short the time in which the group could
  // empty and its id be taken again.
  if (!engine_group_has_member(p)) return false;
  return ::killpg(p.pgid, signal) == 0;
}

// Works in a fixed order: read the file, ask the engines to end, pause, kill, settle the GPU
// claims, clear the file. A read or parse error returns before anything is signalled and leaves
// the file as it was.
asio::awaitable<std::expected<void, ProcessStateError>> reap_previous_process_workloads(
    std::filesystem::path runtime_dir) {
  const std::filesystem::path path = runtime_dir / kProcessStateFile;
  auto reading = async::blocking([path] { return read_state_file(path); });
  auto read = co_await std::move(reading);
  if (!read) co_return state_failure(std::move(read.error()));
  if (read->absent) co_return std::expected<void, ProcessStateError>{};
  auto state = json::parse_as<PersistedProcessState>(read->text);
  if (!state)
    co_return state_failure(storage_error("parse process state: " + state.error().message));
  // The file is this process's own, and going on would end its own engines. A file without a token
  // never matches and is reaped.
  if (state->supervisor_instance_token == process_state_instance_token()) {
    co_return std::expected<void, ProcessStateError>{};
  }

  auto terminating = async::blocking([workloads = state->workloads] {
    for (const auto& p : workloads) signal_persisted_group(p, SIGTERM);
  });
  co_await std::move(terminating);
  // One pause serves all engines together, 500 ms by default, so the wait does not grow with their
  // number.
  co_await time::sleep_for(
      std::chrono::duration_cast<time::Clock::duration>(process_supervision_timing().reap_pause));
  // The group's identity is checked again in this second pass, because a group may have emptied
  // during the pause and its id may now belong to other processes.
  auto killing = async::blocking([workloads = state->workloads] {
    for (const auto& p : workloads) signal_persisted_group(p, SIGKILL);
  });
  co_await std::move(killing);
  // Runs for every recorded workload, whether or not a signal reached its group.
  for (const auto& p : state->workloads) {
    // Held through the grace period: the killed engine may still be freeing its GPUs.
    gpu::GpuClaimRegistry::instance().claim_gpus(p.workload_id,
                                                 gpu::claimable_gpu_indices(p.gpu_ids), true);
    gpu::GpuClaimRegistry::instance().release_gpu_claim(p.workload_id);
  }

  // Cleared like every save, and only while the file is still the one reaped: a save of this
  // worker that came in between is newer and stays.
  auto locking = state_write_lock()->lock();
  auto guard = co_await std::move(locking);
  // Not simply an empty list: records this worker has already made for the same path are written
  // along.
  const std::string bytes = state_text(persisted_records(path));
  auto reaped_token = state->supervisor_instance_token;
  auto clearing = async::blocking([path, bytes, reaped_token, guard = std::move(guard)]() mutable {
    std::expected<void, ProcessStateError> result;
    // Read again under the write lock, since the first read was made without it.
    auto current = read_state_file(path);
    bool still_reaped = false;
    if (current && !current->absent) {
      auto now = json::parse_as<PersistedProcessState>(current->text);
      // An unreadable or unparsable file leaves this false: the file stays as it is and the result
      // is success. Two missing tokens compare equal, so a file without one is still cleared.
      still_reaped = now && now->supervisor_instance_token == reaped_token;
    }
    if (still_reaped) {
      result = write_state_file(path, bytes, "clear process state", "clear process state");
    }
    guard.release();
    return result;
  });
  co_return co_await std::move(clearing);
}

// Id and context are moved into the coroutine, so the task does not depend on the caller's
// variables.
void spawn_process_supervisor(asio::any_io_executor ex, std::string workload_id, ContextPtr ctx) {
  async::spawn(std::move(ex), supervise(std::move(workload_id), std::move(ctx)),
               "process-supervisor");
}

asio::awaitable<void> stop_process_workload(std::string workload_id, bool keep) {
  // Removing the record first makes this call its only owner: a second stop finds nothing and
  // returns, and the supervisor sees the record gone.
  auto removed = process_workload_remove(workload_id);
  if (!removed) co_return;
  ProcessWorkload w = std::move(*removed);
  gpu::GpuClaimRegistry::instance().release_gpu_claim(workload_id);
  if (w.process_group) signal_process_group(*w.process_group, SIGTERM);
  if (w.child) {
    auto waiting = w.child->wait_for(process_supervision_timing().stop_grace);
    auto exit = co_await std::move(waiting);
    // Empty after the grace period and also after a failed status query; either way SIGKILL
    // follows.
    if (!exit) {
      if (w.process_group) signal_process_group(*w.process_group, SIGKILL);
      // A year, 8760 hours, stands for no practical limit: after SIGKILL the wait is only for the
      // exit to be collected.
      auto killing = w.child->wait_for(std::chrono::hours(24 * 365));
      exit = co_await std::move(killing);
    }
    if (exit) w.exit = exit;
  }
  // Sent after a graceful exit too, since processes the leader started may still run in its group.
  if (w.process_group) signal_process_group(*w.process_group, SIGKILL);
  w.child.reset();
  w.process_group.reset();
  w.exited = true;
  forget_inference_workload(workload_id);
  engine_metrics_forget_workload(workload_id);
  // Copied out because `w` may be moved into the registry on the next line.
  auto state_path = w.state_path;
  // Put back without child or group and marked exited, so the following save omits it while a
  // restart can still find its spawn request.
  if (keep) process_workload_insert(workload_id, std::move(w));
  if (state_path) {
    auto saving = save_process_state(*state_path);
    if (auto saved = co_await std::move(saving); !saved) {
      log::warn(kProcessWorkloadsLog, "could not persist stopped process workload",
                {{"error", saved.error().text}, {"workload_id", workload_id}});
    }
  }
}

// Visits the registry twice, first to check and copy the spawn request, then to store the new
// process. The spawn lies between the two without the lock, so the record may change or vanish
// meanwhile.
asio::awaitable<std::expected<void, std::string>> restart_process_workload(std::string workload_id,
                                                                           ContextPtr ctx) {
  std::optional<ProcessSpawnRequest> request;
  bool running = false;
  const bool found = with_process_workload(workload_id, [&](ProcessWorkload& w) {
    if (child_still_runs(w)) {
      running = true;
      return;
    }
    request = w.spawn_request;
  });
  if (!found) co_return std::unexpected(std::string("process workload not found"));
  // An engine that still runs counts as success, and nothing is spawned or changed.
  if (running) co_return std::expected<void, std::string>{};

  const auto ex = co_await asio::this_coro::executor;
  auto spawned = spawn_engine_process(*request, ex);
  if (!spawned) co_return std::unexpected(spawned.error());
  claim_gpus_for_process_workload(workload_id, request->devices);
  const pid_t pid = spawned->child->pid();
  std::optional<std::filesystem::path> state_path;
  std::string engine;
  std::string engine_image;
  std::uint16_t port = 0;
  // The record is looked up again by id, as a reference from the first visit would not be valid
  // here. If it has gone, the function is not run and the copies below stay empty.
  const bool still_there = with_process_workload(workload_id, [&](ProcessWorkload& w) {
    w.child = spawned->child;
    // The engine leads its own group, so its pid is also the group id.
    w.process_group = static_cast<std::int32_t>(pid);
    w.leader_start_ticks = spawned->start_ticks;
    w.session = spawned->session;
    w.log = spawned->log;
    // The previous run's exit and its `exited` mark must go, or the record would describe a
    // running engine as ended.
    w.exit.reset();
    w.exited = false;
    state_path = w.state_path;
    engine = w.engine;
    engine_image = w.engine_image;
    port = w.port;
  });
  if (!still_there) {
    // Stopped while the new process started: it must not run on untracked.
    signal_process_group(static_cast<std::int32_t>(pid), SIGKILL);
    gpu::GpuClaimRegistry::instance().release_gpu_claim(workload_id);
    // Waits up to five seconds so that the killed child's exit is collected here.
    auto reaping = spawned->child->wait_for(std::chrono::seconds(5));
    (void)co_await std::move(reaping);
    co_return std::unexpected(std::string("process workload was removed"));
  }
  if (state_path) {
    auto saving = save_process_state(*state_path);
    if (auto saved = co_await std::move(saving); !saved)
      co_return std::unexpected(saved.error().text);
  }
  // Metrics targets follow the new process: an engine without a metrics profile loses any old
  // target, and another gets one with the request's GPUs and the record's port.
  const std::uint8_t profile = engine_metrics_profile(engine, engine_image);
  if (profile == kNoMetricsProfile) {
    engine_metrics_forget_workload(workload_id);
  } else {
    engine_metrics_targets_insert(
        workload_id, EngineMetricsTarget{workload_id, std::string(kProcessEngineHost),
                                         parse_device_list(request->devices), port, profile});
  }
  // Started only once the record holds the new child: a supervisor finding the old exited record
  // would take its end as handled and quit.
  spawn_process_supervisor(ex, workload_id, std::move(ctx));
  co_return std::expected<void, std::string>{};
}

// Callers may signal a group that has already emptied, so a failing killpg is expected and not
// reported.
void signal_process_group(std::int32_t pgid, int signal) {
  if (pgid < 1) return;
  (void)::killpg(pgid, signal);
}

void forget_inference_workload(const std::string& workload_id) { remove_workloads_of(workload_id); }

ProcessSupervisionTiming process_supervision_timing() {
  std::lock_guard lock(timing_mutex());
  return timing_cell();
}

// Waits already under way keep the duration they began with; the new values count from the next
// read.
void set_process_supervision_timing_for_tests(ProcessSupervisionTiming timing) {
  std::lock_guard lock(timing_mutex());
  timing_cell() = timing;
}

}  // namespace zorv
