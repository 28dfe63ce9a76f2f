#include "bench/harness_run.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>
#include <vector>

#include "bench/artifact_file.h"
#include "bench/failures.h"
#include "bench/harness_binary.h"
#include "bench/harness_output.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "core/captured_run.h"
#include "engine/process_runtime.h"

namespace zorv::bench {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kHarnessStdoutChunk = 64 * 1024;
constexpr std::size_t kHarnessStderrChunk = 8 * 1024;
constexpr int kHarnessSpawnBusyRetries = 20;

// The harness while it may run: its group is killed when it is dropped before it was reaped.
class HarnessProcess {
 public:
  HarnessProcess(pid_t pid, fs::Fd out, fs::Fd err, fs::Fd pidfd)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)), pidfd_(std::move(pidfd)) {}
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;
  ~HarnessProcess() {
    if (reaped_.load()) return;
    kill_group();
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    // Collected later by the process-wide reaper, never waited for here.
    ChildProcess orphan(pid_);
  }

  pid_t pid() const { return pid_; }
  fs::Fd take_out() { return std::move(out_); }
  fs::Fd take_err() { return std::move(err_); }
  fs::Fd take_pidfd() { return std::move(pidfd_); }

  // SIGKILL to the whole group (the harness leads it), or to the harness alone when the group is
  // not there. Never after the harness was reaped: its pid may then name someone else.
  void kill_group() {
    std::lock_guard lock(mutex_);
    if (reaped_.load()) return;
    if (::killpg(pid_, SIGKILL) != 0) (void)::kill(pid_, SIGKILL);
  }

  // The wait status once the harness has ended; none while it runs; an error when it cannot be
  // waited for.
  std::expected<std::optional<int>, int> try_reap() {
    std::lock_guard lock(mutex_);
    if (reaped_.load()) return std::optional<int>(status_);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Built in place: GCC 12 at -O3 takes the move of an empty optional into the expected for a
    // read of the error member, and warns.
    if (r == 0) return std::expected<std::optional<int>, int>(std::in_place, std::nullopt);
    if (r < 0) {
      const int err = errno;
      reaped_.store(true);  // nothing more can be learnt of it
      return std::unexpected(err);
    }
    status_ = status;
    reaped_.store(true);
    return std::optional<int>(status);
  }

 private:
  std::mutex mutex_;
  pid_t pid_;
  fs::Fd out_;
  fs::Fd err_;
  fs::Fd pidfd_;
  std::atomic<bool> reaped_{false};
  int status_ = 0;
};

// Starts `binary --job <job>` in a new process group, its output on two pipes; the worker's
// standard input and environment. Blocking (the exec of a large binary): on the blocking pool.
// The error is the errno of what failed.
std::expected<std::shared_ptr<HarnessProcess>, int> spawn_harness(const stdfs::path& binary,
                                                                  const stdfs::path& job) {
  const std::vector<std::string> args = {"--job", job.string()};
  auto spawned = spawn_with_output_pipes(binary, args, {.own_group = true});
  if (!spawned) return std::unexpected(spawned.error());
  const pid_t pid = spawned->pid;
  fs::Fd out_read = std::move(spawned->out);
  fs::Fd err_read = std::move(spawned->err);
  // Tells the exit without polling; none on a kernel without pidfd_open (then polled).
  fs::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return std::make_shared<HarnessProcess>(pid, std::move(out_read), std::move(err_read),
                                          std::move(pidfd));
}

std::vector<std::uint32_t> aer_indices(const RunBenchmarkPayload& request) {
  std::vector<std::uint32_t> out;
  for (std::int64_t id : request.gpu_list()) {
    if (id >= 0 && id <= std::numeric_limits<std::uint32_t>::max()) {
      out.push_back(static_cast<std::uint32_t>(id));
    }
  }
  return out;
}

asio::awaitable<std::optional<gpu::AerTotals>> aer_snapshot(ContextPtr ctx,
                                                            std::vector<std::uint32_t> indices) {
  if (!ctx->gpu) co_return std::nullopt;
  auto reading = async::blocking(
      [ctx, indices = std::move(indices)] { return gpu::pcie_aer_totals(*ctx->gpu, indices); });
  co_return co_await std::move(reading);
}

// Files are removed on the blocking pool, also from a destructor (which must not block).
void remove_harness_files(std::vector<stdfs::path> paths) {
  asio::post(async::blocking_pool(), [paths = std::move(paths)] {
    for (const auto& p : paths) ::unlink(p.c_str());
  });
}

// What the helper tasks of one run share with it.
struct HarnessRunShared {
  std::shared_ptr<HarnessProcess> process;
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::optional<BenchEngineExit> engine_exit;
};

asio::awaitable<void> watch_cancellation(std::shared_ptr<HarnessRunShared> shared,
                                         std::shared_ptr<BenchRunControl> control,
                                         std::int64_t result_id) {
  for (;;) {
    const auto seen = control->wake().version();
    // Checked before the first wait too: a cancellation just before the start is not lost.
    if (control->run_cancelled(result_id)) {
      shared->cancelled.store(true);
      shared->process->kill_group();
      co_return;
    }
    auto waking = control->wake().woken(seen);
    co_await std::move(waking);
  }
}

asio::awaitable<void> follow_engine_watch(std::shared_ptr<HarnessRunShared> shared,
                                          async::OneShotReceiver<BenchEngineExit> exits) {
  auto receiving = exits.receive();
  auto exit = co_await std::move(receiving);
  if (!exit) co_return;  // the watch ended without a message: nothing more to watch
  {
    std::lock_guard lock(shared->mutex);
    shared->engine_exit = *exit;
  }
  shared->process->kill_group();
}

asio::awaitable<void> read_harness_stderr(std::shared_ptr<HarnessRunShared> shared, fs::Fd fd,
                                          std::shared_ptr<std::string> tail_out) {
  asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd.release());
  HarnessStderrTail tail;
  std::array<char, kHarnessStderrChunk> chunk;
  for (;;) {
    boost::system::error_code ec;
    auto reading =
        pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(reading);
    if (n > 0) tail.push(std::string_view(chunk.data(), n));
    if (ec == asio::error::eof) break;
    if (ec) {
      // Nobody reads the pipe any more: the harness must not block on it.
      shared->process->kill_group();
      break;
    }
  }
  *tail_out = tail.finish();
}

// Waits for the harness to end: the wait status, or none when it cannot be waited for.
asio::awaitable<std::optional<int>> wait_harness(std::shared_ptr<HarnessProcess> process,
                                                 fs::Fd pidfd) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> exit_fd;
  if (pidfd) exit_fd.emplace(ex, pidfd.release());
  for (;;) {
    auto status = process->try_reap();
    if (!status) co_return std::nullopt;
    if (*status) co_return **status;
    if (exit_fd) {
      boost::system::error_code ec;
      auto waiting = exit_fd->async_wait(asio::posix::stream_descriptor::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
      co_await std::move(waiting);
      if (ec) exit_fd.reset();
    } else {
      auto sleeping = time::sleep_for(std::chrono::milliseconds(20));
      co_await std::move(sleeping);
    }
  }
}

// Aborts the helper tasks of a run on every way out of it, the run's own abort included.
struct HarnessTaskGuard {
  std::vector<async::TaskHandle> tasks;
  ~HarnessTaskGuard() {
    for (auto& t : tasks) t.abort();
  }
};

struct HarnessFilesGuard {
  std::vector<stdfs::path> paths;
  ~HarnessFilesGuard() {
    if (!paths.empty()) remove_harness_files(std::move(paths));
  }
};

bj::value aer_counters_json(const gpu::AerTotals& totals) {
  bj::object o;
  if (totals.correctable) o["correctable"] = *totals.correctable;
  if (totals.nonfatal) o["nonfatal"] = *totals.nonfatal;
  if (totals.fatal) o["fatal"] = *totals.fatal;
  return o;
}

BenchOutcome harness_failure(std::string detail) {
  return bench_launch_failure_summary(ErrorReportTag::kBenchArtifact, kBenchHarnessError,
                                      std::move(detail));
}

BenchOutcome artifact_failure(std::string detail) {
  return bench_failure_summary(ErrorReportTag::kBenchArtifact, kBenchArtifactError,
                               std::move(detail));
}

}  // namespace

bj::object bench_job_object(const RunBenchmarkPayload& request, const PreparedBenchRun& run,
                            const BenchEngineInfo& engine, const BenchHostFacts& facts) {
  bj::object job;
  job["baseUrl"] = fmt::format("http://{}:{}", engine.engine_host, engine.api_port);
  job["model"] = request.model.hf_repo;
  job["profile"] = run.run.load_profile;
  job["objective"] = request.objective ? bj::value(*request.objective) : bj::value(nullptr);
  job["pruning"] = run.run.pruning ? *run.run.pruning : bj::value(nullptr);
  job["maxParallel"] = static_cast<std::uint64_t>(request.max_parallel_requests);
  bj::array gpus;
  for (std::int64_t id : request.gpu_list()) gpus.push_back(id);
  job["gpuIds"] = std::move(gpus);
  if (facts.locked_clock_mhz) job["lockedClockMhz"] = *facts.locked_clock_mhz;
  job["cpuPhysicalCores"] = static_cast<std::uint64_t>(facts.cpu_physical_cores);
  if (facts.pcie_min_gen) job["pcieMinGen"] = static_cast<std::uint64_t>(*facts.pcie_min_gen);
  if (facts.pcie_min_width) job["pcieMinWidth"] = static_cast<std::uint64_t>(*facts.pcie_min_width);
  if (facts.pcie_bandwidth_gbps) job["pcieBandwidthGbps"] = *facts.pcie_bandwidth_gbps;
  if (run.corpus_dir) job["corpusDir"] = run.corpus_dir->string();
  return job;
}

BenchOutcome bench_result_outcome(const bj::object& result,
                                  const std::optional<gpu::AerTotals>& before,
                                  const std::optional<gpu::AerTotals>& after) {
  const bj::value* status_member = result.if_contains("status");
  const std::string status = status_member && status_member->is_string()
                                 ? std::string(status_member->get_string())
                                 : std::string("ok");
  const bj::value* columns_member = result.if_contains("columns");
  const bj::value* metrics_member = result.if_contains("metrics");
  bj::value columns = columns_member ? *columns_member : bj::value(nullptr);
  bj::value metrics = metrics_member ? *metrics_member : bj::value(nullptr);
  if (status == "disqualified") {
    std::optional<std::string> reason;
    if (const bj::value* r = result.if_contains("disqualified_reason"); r && r->is_string()) {
      reason = std::string(r->get_string());
    }
    return BenchDisqualified{std::move(columns), std::move(metrics), std::move(reason)};
  }
  if (status == "dominated") return BenchDominated{std::move(columns), std::move(metrics)};

  std::vector<std::string> warnings;
  if (const bj::value* w = result.if_contains("env_warnings"); w && w->is_array()) {
    for (const auto& item : w->get_array()) {
      if (item.is_string()) warnings.emplace_back(item.get_string());
    }
  }
  bool compared = false;
  std::uint64_t new_errors = 0;
  if (before && after) {
    for (auto member : {&gpu::AerTotals::nonfatal, &gpu::AerTotals::fatal}) {
      const auto& b = (*before).*member;
      const auto& a = (*after).*member;
      if (!b || !a) continue;
      compared = true;
      if (*a > *b) new_errors += *a - *b;
    }
    new_errors = std::min<std::uint64_t>(new_errors, std::numeric_limits<std::uint32_t>::max());
  }
  if (new_errors > 0 &&
      std::find(warnings.begin(), warnings.end(), "pcie_errors") == warnings.end()) {
    warnings.emplace_back("pcie_errors");
  }
  if (metrics.is_object()) {
    bj::object& m = metrics.get_object();
    bj::array list;
    for (const auto& w : warnings) list.emplace_back(w);
    m["env_warnings"] = std::move(list);
    if (after) {
      if (!m.contains("env_quality")) m["env_quality"] = bj::object();
      if (bj::value& quality = m["env_quality"]; quality.is_object()) {
        bj::value counters = aer_counters_json(*after);
        if (!counters.get_object().empty())
          quality.get_object()["pcie_errors"] = std::move(counters);
        if (compared) quality.get_object()["pcie_new_errors"] = new_errors;
      }
    }
  }
  return BenchSuccess{std::move(columns), std::move(metrics), std::move(warnings)};
}

asio::awaitable<BenchOutcome> run_bench_harness(BenchHarnessSetup setup, PreparedBenchRun run) {
  const ContextPtr ctx = setup.ctx;
  const std::int64_t result_id = run.run.result_id;

  // 1. The job file.
  const stdfs::path job_path =
      ctx->runtime_dir / fmt::format("bench-job-{}-{}.json", result_id, time::unix_ms());
  auto job_text = std::make_shared<std::string>(
      json::to_compact(bench_job_object(*setup.request, run, setup.engine, setup.facts)));
  auto writing = async::blocking([job_path, job_text]() -> std::expected<void, std::string> {
    auto written = write_new_bench_file(job_path, *job_text, 0600);
    if (!written) return std::unexpected(std::move(written.error().text));
    return {};
  });
  auto job_written = co_await std::move(writing);
  if (!job_written) {
    co_return bench_failure_summary(ErrorReportTag::kStorageDisk, kBenchJobFileError,
                                    "cannot write job file: " + job_written.error());
  }
  HarnessFilesGuard files{{job_path}};

  // 2. The verified binary.
  auto preparing = prepare_bench_binary(setup.public_key, ctx);
  auto binary = co_await std::move(preparing);
  if (!binary) co_return artifact_failure(std::move(binary.error()));
  files.paths.push_back(*binary);

  // 3. PCIe errors before.
  const auto indices = aer_indices(*setup.request);
  auto snapshot_before = aer_snapshot(ctx, indices);
  const std::optional<gpu::AerTotals> before = co_await std::move(snapshot_before);

  // 4. The harness.
  std::expected<std::shared_ptr<HarnessProcess>, int> spawned(std::unexpect, 0);
  for (int attempt = 0;; ++attempt) {
    auto spawning = async::blocking(
        [binary_path = *binary, job_path] { return spawn_harness(binary_path, job_path); });
    spawned = co_await std::move(spawning);
    // Another thread's child may still hold a descriptor of the copy between its fork and exec.
    if (spawned || spawned.error() != ETXTBSY || attempt >= kHarnessSpawnBusyRetries) break;
    auto pausing = time::sleep_for(std::chrono::milliseconds(10));
    co_await std::move(pausing);
  }
  if (!spawned) {
    co_return artifact_failure("cannot spawn bench: " + bench_os_error(spawned.error()));
  }

  auto shared = std::make_shared<HarnessRunShared>();
  shared->process = std::move(*spawned);
  fs::Fd out_fd = shared->process->take_out();
  fs::Fd err_fd = shared->process->take_err();
  fs::Fd pidfd = shared->process->take_pidfd();

  // 5. Beside it: the standard-error tail, the engine watch, the cancellation.
  const auto ex = co_await asio::this_coro::executor;
  HarnessTaskGuard helpers;
  auto tail = std::make_shared<std::string>();
  async::TaskHandle stderr_task =
      async::spawn(ex, read_harness_stderr(shared, std::move(err_fd), tail), "bench-stderr");
  helpers.tasks.push_back(stderr_task);
  auto exit_channel = async::make_oneshot<BenchEngineExit>();
  BenchEngineWatcher watcher =
      setup.watch ? setup.watch : BenchEngineWatcher(bench_engine_watch_task);
  helpers.tasks.push_back(
      async::spawn(ex, watcher(setup.engine, std::move(exit_channel.first)), "bench-engine-watch"));
  helpers.tasks.push_back(async::spawn(
      ex, follow_engine_watch(shared, std::move(exit_channel.second)), "bench-watch-follow"));
  helpers.tasks.push_back(
      async::spawn(ex, watch_cancellation(shared, setup.control, result_id), "bench-cancel-watch"));

  // 6. Standard output to its end, one event line at a time.
  std::optional<bj::object> result;
  {
    asio::posix::stream_descriptor out(ex, out_fd.release());
    HarnessLineSplitter lines;
    // The events of one read go out together: one lock of the state and at most one wake-up of
    // the writer per read, not per event.
    std::vector<BenchProgressUpdate> updates;
    auto on_line = [&](std::string_view line) {
      auto event = parse_harness_line(line);
      if (!event) return;
      if (auto* progress = std::get_if<HarnessProgressEvent>(&*event)) {
        updates.push_back(BenchProgressUpdate{std::move(progress->phase), progress->concurrency});
      } else {
        result = std::move(std::get<HarnessResultEvent>(*event).result);
      }
    };
    auto send_updates = [&] {
      record_bench_progress(*setup.progress, updates, *ctx);
      updates.clear();
    };
    std::vector<char> chunk(kHarnessStdoutChunk);
    for (;;) {
      boost::system::error_code ec;
      auto reading =
          out.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      const std::size_t n = co_await std::move(reading);
      if (n > 0) lines.push(std::string_view(chunk.data(), n), on_line);
      if (ec == asio::error::eof) lines.finish(on_line);
      send_updates();
      if (ec == asio::error::eof) break;
      if (ec) {
        // Reading stops early: the harness must not block on a full pipe for ever.
        shared->process->kill_group();
        break;
      }
    }
  }

  // 7. Its exit. Cancellation and the engine count only while the output is read.
  auto waiting = wait_harness(shared->process, std::move(pidfd));
  const std::optional<int> status = co_await std::move(waiting);

  // 8. The watch goes; the tail comes.
  for (std::size_t i = 1; i < helpers.tasks.size(); ++i) helpers.tasks[i].abort();
  auto joining = stderr_task.join();
  co_await std::move(joining);

  // 9. PCIe errors after.
  auto snapshot_after = aer_snapshot(ctx, indices);
  const std::optional<gpu::AerTotals> after = co_await std::move(snapshot_after);

  // 10. The files go (the guard removes them on every way out).

  // 11. The outcome.
  std::optional<BenchEngineExit> engine_exit;
  {
    std::lock_guard lock(shared->mutex);
    engine_exit = shared->engine_exit;
  }
  if (engine_exit) co_return bench_engine_stopped_outcome(*engine_exit);
  if (shared->cancelled.load()) co_return bench_cancelled_outcome();
  const bool exited_ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  if (!exited_ok) {
    co_return harness_failure("bench harness failed\n--- bench stderr ---\n" +
                              cap_bench_log_text(*tail));
  }
  if (!result) co_return harness_failure("bench exited 0 but emitted no result event");
  co_return bench_result_outcome(*result, before, after);
}

}  // namespace zorv::bench
