// One harness run with the stand-in harness (tests/fakes/bench_harness), signed with the test
// update key: events and the result, a megabyte of standard error and bytes that are not UTF-8
// read to the end, a cancellation that kills the harness's whole group (a forked grandchild
// included), the engine stopping under the harness, and the files removed after every run.
#include "bench/harness_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "bench/failures.h"
#include "bench/harness_binary.h"
#include "common/fs/fs.h"
#include "support/module_context.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/bench/bench_test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::bench {
namespace {

namespace stdfs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using namespace std::chrono_literals;

// The engine watch of a healthy engine: says nothing until it is aborted.
boost::asio::awaitable<void> quiet_engine_watch(BenchEngineInfo,
                                                async::OneShotSender<BenchEngineExit> exit) {
  // A day outlasts any run here, so the send below is not reached unless a run fails to end.
  auto sleeping = time::sleep_for(24h);
  co_await std::move(sleeping);
  exit.send(BenchEngineExit{});
}

// A process's group and state from /proc; none once it is gone.
std::optional<std::pair<long, char>> group_and_state(pid_t pid) {
  // Not a stream: a process exiting between open and read fails the read with ESRCH, which a
  // filebuf throws.
  const auto stat = fs::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces or a ')', so only the last
  // ')' surely ends it. For "42 (a) b) S 1 42" the rest begins at "S".
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 2));
  char state = 0;
  long ppid = 0, pgrp = 0;
  // After the name come the state, the parent's pid and the process group; `ppid` is read only to
  // step over it.
  rest >> state >> ppid >> pgrp;
  return std::pair{pgrp, state};
}

// Live (not zombie) processes of group `pgrp`.
std::vector<pid_t> live_members(long pgrp) {
  // A killed process stays in /proc as a zombie until its parent reaps it, so counting zombies
  // would keep a wait for an empty group going after the kill has worked.
  std::vector<pid_t> out;
  for (const auto& e : stdfs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Folders of processes have names made of digits only; skipping the others also keeps
    // std::stoi from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    auto gs = group_and_state(pid);
    // A process can exit between the listing and this read; it then has no state and counts as
    // gone.
    if (gs && gs->first == pgrp && gs->second != 'Z') out.push_back(pid);
  }
  return out;
}

class BenchHarnessRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const stdfs::path harness = test::stand_in_bench_harness();
    ASSERT_TRUE(stdfs::exists(harness)) << harness;
    stdfs::create_directories(dir_ / "bin");
    stdfs::create_directories(dir_ / "runtime");
    stdfs::copy_file(harness, binary_);
    const auto signed_run = test::sign_bench_harness(binary_);
    ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;

    auto parsed = json::parse(R"({"runs":[{"benchmarkId":1,"resultId":7,"loadProfile":"chat"}],
      "recipeId":3,"engine":{"dockerImage":"img"},"model":{"hfRepo":"org/model"},"gpuIds":[]})");
    auto request = json::read<RunBenchmarkPayload>(*parsed).value();
    // Copied out before the request is moved into `setup_`; after the move its `runs` can no
    // longer be relied on.
    run_.run = request.runs[0];
    ctx_->runtime_dir = dir_ / "runtime";
    setup_.request = std::make_shared<RunBenchmarkPayload>(std::move(request));
    setup_.public_key = test::test_update_public_key();
    setup_.control = std::make_shared<BenchRunControl>();
    setup_.progress = std::make_shared<BenchProgress>();
    setup_.engine = BenchEngineInfo{"engine-1", 8000, "127.0.0.1", BenchEngineRuntime::kProcess};
    setup_.ctx = ctx_;
    setup_.watch = quiet_engine_watch;
  }

  // Replaces the script for the runs that follow; a test that starts several runs without calling
  // it again repeats the same script.
  void script(const std::string& text) { dir_.write("script", text); }

  // Starts the run; `while_running` is called (on this thread, between handlers) until it says
  // it is done with the run.
  BenchOutcome run_harness(const std::function<bool()>& while_running = [] { return true; }) {
    // Each call gets its own io context, so one test can start several runs in a row.
    test::TestIo io;
    auto [task, out] =
        async::test_util::start<BenchOutcome>(io.get_executor(), run_bench_harness(setup_, run_));
    // First drives the run until the callback is content, then until the outcome is there. These
    // are EXPECTs because ASSERT returns without a value, which a function returning an outcome
    // cannot do.
    EXPECT_TRUE(async::test_util::run_until(io, while_running));
    EXPECT_TRUE(async::test_util::run_until(io, [&] { return out->done; }));
    // A run that ended without a value, by an abort for instance, turns into a recognisable
    // failure here instead of an access to an empty optional.
    if (!out->value) return BenchFailed{BenchFailureKind::kInfrastructure, {}, "no outcome", {}};
    return *out->value;
  }

  // Empties the event queue, dropping messages of other types: a second call returns only what was
  // sent since the first.
  std::vector<std::pair<std::string, std::optional<std::uint64_t>>> progress_sent() {
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> out;
    while (auto m = ctx_->events->try_receive()) {
      if (m->type != "worker:benchmark_progress") continue;
      // The member must be present even when there is no number: null is read as none, while a
      // missing member makes at() throw.
      const auto& c = m->payload.at("concurrency");
      out.emplace_back(
          std::string(m->payload.at("phase").as_string()),
          c.is_null() ? std::nullopt : std::optional<std::uint64_t>(c.to_number<std::uint64_t>()));
    }
    return out;
  }

  // Neither the job file nor the verified copy is left.
  void expect_no_files_left() {
    // The job file is written under "runtime" and the verified copy under "exec". A folder that
    // does not exist counts as empty, as a run may fail before it is made.
    for (const auto& folder : {dir_ / "runtime", dir_ / "exec"}) {
      if (!stdfs::exists(folder)) continue;
      // The removal runs on the blocking pool.
      for (int i = 0; i < 200 && !stdfs::is_empty(folder); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(stdfs::is_empty(folder)) << folder;
    }
  }

  // Must stay the first member: the paths and environment values below are built from it, and
  // members are initialised in the order of declaration and destroyed in reverse.
  TempDir dir_;
  stdfs::path binary_ = dir_ / "bin" / "gpu-zorvane-bench";
  ScopedEnv bin_{"ZORV_BENCH_BIN", binary_.string()};
  ScopedEnv sig_{"ZORV_BENCH_SIG", std::nullopt};
  ScopedEnv exec_{"ZORV_BENCH_EXEC_DIR", (dir_ / "exec").string()};
  ScopedEnv script_{"FAKE_BENCH_SCRIPT", (dir_ / "script").string()};
  ScopedEnv copies_{"FAKE_BENCH_JOB_COPY", dir_.path().string()};
  std::shared_ptr<ModuleContext> ctx_ = test::module_context();
  BenchHarnessSetup setup_;
  PreparedBenchRun run_;
};

TEST_F(BenchHarnessRun, EventsReportProgressAndTheResultDecides) {
  script(
      "stdout starting up\n"
      "phase warmup\n"
      "point load 4\n"
      "point load -1\n"
      "result failed\n"
      "result ok\n");
  const BenchOutcome outcome = run_harness();
  ASSERT_TRUE(std::holds_alternative<BenchSuccess>(outcome))
      << std::get_if<BenchFailed>(&outcome)->error;
  const auto& success = std::get<BenchSuccess>(outcome);
  EXPECT_EQ(success.env_warnings, (std::vector<std::string>{"scripted"}));
  EXPECT_EQ(success.columns.at("ttft_ms").as_double(), 12.5);
  EXPECT_EQ(success.metrics,
            boost::json::parse(R"({"scripted":true,"env_warnings":["scripted"]})"));
  // The order is that of the script, and the point with -1 still counts as progress, only without
  // a number.
  EXPECT_EQ(progress_sent(), (std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
                                 {"warmup", std::nullopt}, {"load", 4}, {"load", std::nullopt}}));
  expect_no_files_left();
  // The harness saw the compact job file.
  bool seen = false;
  // The job file itself is gone by now, so the harness's copy is read. The 7 in the name is the
  // result id from SetUp. An empty `gpuIds` in the request stays [] and is not replaced by a
  // default.
  for (const auto& e : stdfs::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("bench-job-7-")) continue;
    seen = true;
    EXPECT_EQ(
        test::read_file(e.path()),
        R"({"baseUrl":"http://127.0.0.1:8000","model":"org/model","profile":"chat",)"
        R"("objective":null,"pruning":null,"maxParallel":4,"gpuIds":[],"cpuPhysicalCores":1})");
  }
  // Without this flag the loop would pass when no copy was found at all.
  EXPECT_TRUE(seen);
}

TEST_F(BenchHarnessRun, FloodsAndBadBytesAreReadToTheEnd) {
  struct Case {
    const char* name;
    std::string script;
    bool success;
  };
  // The doubled backslashes put the characters \xff into the script file, not the byte itself. The
  // first case ends with exit code 3 after a good result, and the exit code wins. A million bytes
  // is far more than a Linux pipe holds by default, so the harness blocks unless its standard
  // error is read all along.
  const std::vector<Case> cases = {
      // A full stderr pipe or a bad stdout line once ended the readers and the harness hung.
      {"failing harness",
       "stdout \\xff\\xfe{\"event\":\"phase\"}\nstderr-flood 1000000\nresult ok\nexit 3\n", false},
      {"bad line, then a result",
       "stdout \\xc3\\x28 not text\nstderr \\xff\nstderr-flood 1000000\n"
       "result ok\n",
       true},
  };
  for (const auto& c : cases) {
    script(c.script);
    const BenchOutcome outcome = run_harness();
    if (c.success) {
      EXPECT_TRUE(std::holds_alternative<BenchSuccess>(outcome)) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<BenchFailed>(outcome)) << c.name;
    const auto& failed = std::get<BenchFailed>(outcome);
    EXPECT_EQ(failed.kind, BenchFailureKind::kInfrastructure);
    // The error is this heading plus at most 4096 bytes of standard error. The lower bound shows
    // that the tail is nearly full, and the "END" line that it is the newest part which was kept.
    const std::string head = "bench harness failed\n--- bench stderr ---\n";
    ASSERT_TRUE(failed.error.starts_with(head)) << failed.error.substr(0, 200);
    EXPECT_LE(failed.error.size(), head.size() + 4096);
    EXPECT_GT(failed.error.size(), head.size() + 4000);
    EXPECT_TRUE(failed.error.ends_with("..........\nEND 1000000\n")) << c.name;
  }
  expect_no_files_left();
}

TEST_F(BenchHarnessRun, ExitWithoutResultAndNoKey) {
  // Exit code 0 does not make up for the missing result; the phase event alone decides nothing.
  script("phase warmup\n");
  auto outcome = run_harness();
  EXPECT_EQ(outcome,
            BenchOutcome(BenchFailed{BenchFailureKind::kInfrastructure, std::nullopt,
                                     "bench exited 0 but emitted no result event", std::nullopt}));
  // The script is unchanged, so the different error text comes from the missing key alone.
  setup_.public_key.reset();
  outcome = run_harness();
  EXPECT_EQ(outcome, BenchOutcome(BenchFailed{BenchFailureKind::kInfrastructure, std::nullopt,
                                              std::string(kBenchNoKeyText), std::nullopt}));
  expect_no_files_left();
}

TEST_F(BenchHarnessRun, HarnessThatCannotStartIsAnArtifactFailure) {
  // Genuine and signed, but no program.
  std::ofstream(binary_, std::ios::trunc) << "not a program\n";
  const auto signed_run = test::sign_bench_harness(binary_);
  ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
  EXPECT_EQ(run_harness(),
            BenchOutcome(BenchFailed{BenchFailureKind::kInfrastructure, std::nullopt,
                                     "cannot spawn bench: Exec format error (os error 8)",
                                     std::nullopt}));
  expect_no_files_left();
}

TEST_F(BenchHarnessRun, CancelKillsTheWholeGroup) {
  const stdfs::path pidfile = dir_ / "grandchild.pid";
  // The grandchild holds both pipes open: only a kill of the group ends the output.
  script("grandchild " + pidfile.string() + "\nresult ok\nphase running\nhang\n");
  pid_t grandchild = 0;
  long group = 0;
  const BenchOutcome outcome = run_harness([&] {
    if (grandchild == 0) {
      // The file can exist before the pid is written into it, and std::stoi throws on empty text.
      if (!stdfs::exists(pidfile) || test::read_file(pidfile).empty()) return false;
      grandchild = std::stoi(test::read_file(pidfile));
      auto gs = group_and_state(grandchild);
      if (!gs) return false;
      // Taken while the grandchild is alive; after the kill there may be no /proc entry left to
      // read it from.
      group = gs->first;
    }
    // The call empties the queue, so a non-empty answer has to be acted on at once; the next call
    // would not see that event again.
    auto sent = progress_sent();
    if (sent.empty()) return false;
    // Another run's cancellation wakes the run too, and changes nothing.
    setup_.control->cancel_result(99);
    setup_.control->wake().wake();
    setup_.control->cancel_result(run_.run.result_id);
    setup_.control->wake().wake();
    return true;
  });
  EXPECT_EQ(outcome, bench_cancelled_outcome()) << "even after a result";
  ASSERT_GT(grandchild, 0);
  // A group still at 0 would mean the callback never learnt it, and the wait below would look at
  // processes that have nothing to do with this run.
  ASSERT_GT(group, 0);
  // The processes disappear a moment after the signal, so this looks every 10 ms for up to 5
  // seconds.
  for (int i = 0; i < 500 && !live_members(group).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(live_members(group).empty()) << "no process left in the harness's group";
  expect_no_files_left();
}

TEST_F(BenchHarnessRun, DroppedRunKillsTheGroupAndRemovesItsFiles) {
  const stdfs::path pidfile = dir_ / "grandchild.pid";
  script("grandchild " + pidfile.string() + "\nhang\n");
  // Starts the run without run_harness() because the test needs the task's handle to abort it.
  test::TestIo io;
  auto [task, out] =
      async::test_util::start<BenchOutcome>(io.get_executor(), run_bench_harness(setup_, run_));
  ASSERT_TRUE(async::test_util::run_until(
      io, [&] { return stdfs::exists(pidfile) && !test::read_file(pidfile).empty(); }));
  const pid_t grandchild = std::stoi(test::read_file(pidfile));
  // The group has to be known before the abort, as the grandchild may be gone right after it.
  auto gs = group_and_state(grandchild);
  ASSERT_TRUE(gs);
  // The pipeline's task aborted (its session gone): nothing of the run may stay behind.
  task.abort();
  // Aborting only asks for the end: the io context must keep running for the coroutine to unwind
  // and clean up.
  ASSERT_TRUE(async::test_util::run_until(io, [&] { return out->done; }));
  EXPECT_TRUE(out->aborted());
  for (int i = 0; i < 500 && !live_members(gs->first).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(live_members(gs->first).empty());
  expect_no_files_left();
}

TEST_F(BenchHarnessRun, EngineStoppingUnderTheHarnessDecides) {
  script("result ok\nhang\n");
  // The lambda captures nothing, and should stay so: a coroutine lambda keeps its captures in the
  // closure object, not in its frame, so they would dangle if the closure went away during the
  // sleep. The 300 ms give the harness time to report its result before the engine stops.
  setup_.watch = [](BenchEngineInfo,
                    async::OneShotSender<BenchEngineExit> exit) -> boost::asio::awaitable<void> {
    auto sleeping = time::sleep_for(300ms);
    co_await std::move(sleeping);
    exit.send(BenchEngineExit{137, true});
  };
  // The script has reported "ok" and then hangs, yet the outcome is that of the stopped engine,
  // and the run ends without waiting for the harness to exit by itself.
  EXPECT_EQ(run_harness(), bench_engine_stopped_outcome(BenchEngineExit{137, true}));
  setup_.watch = [](BenchEngineInfo,
                    async::OneShotSender<BenchEngineExit> exit) -> boost::asio::awaitable<void> {
    auto sleeping = time::sleep_for(300ms);
    co_await std::move(sleeping);
    exit.send(BenchEngineExit{2, false});
  };
  // The same script with another exit: the flag is false this time, and the error text names the
  // exit code 2.
  const BenchOutcome exited = run_harness();
  ASSERT_TRUE(std::holds_alternative<BenchFailed>(exited));
  EXPECT_EQ(std::get<BenchFailed>(exited).error,
            "Inference container exited during benchmark (exit code 2)");
  expect_no_files_left();
}

}  // namespace
}  // namespace zorv::bench
