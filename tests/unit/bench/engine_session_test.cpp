/*
 * Checks what the benchmark code does with an engine after it is asked for: reading the launch
 * reply into an engine record, then checking, watching, logging and removing that engine. The
 * record's id is the key to everything later; for a host process it names an entry in the process
 * workload table. The process tests spawn a real shell script, register it in that table and drive
 * the calls on a test io loop. Order matters, because removal drops the table entry that the other
 * calls look up.
 */
#include "bench/engine_session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>

#include "bench/failures.h"
#include "common/async/runtime.h"
#include "engine/process_runtime.h"
#include "engine/process_workloads.h"
#include "support/test_io.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::bench {
namespace {

namespace bj = boost::json;
using async::test_util::run_briefly;
using async::test_util::run_until;
using namespace std::chrono_literals;

// The id and port must have the right JSON type, so a quoted "8001", the double 8001.0 and the
// number 7 as an id all give the no-engine text, as do -1 and 70000, which do not fit a port. The
// host is softer: missing, empty or not a string, it falls back to 127.0.0.1.
TEST(BenchLaunchReply, ContainerAndPortRequiredHostDefaulted) {
  struct Case {
    std::string reply;
    std::string expect;  // "<id>@<host>:<port>" or the error
  };
  const std::string none(kBenchNoEngineText);
  const Case cases[] = {
      {R"({"dockerContainerId":"c1","apiPort":8001,"engineHost":"10.0.0.2"})", "c1@10.0.0.2:8001"},
      {R"({"dockerContainerId":"c1","apiPort":8001,"engineHost":""})", "c1@127.0.0.1:8001"},
      {R"({"dockerContainerId":"c1","apiPort":8001,"engineHost":5})", "c1@127.0.0.1:8001"},
      {R"({"dockerContainerId":"c1","apiPort":8001})", "c1@127.0.0.1:8001"},
      {R"({"dockerContainerId":"c1","apiPort":"8001"})", none},
      {R"({"dockerContainerId":"c1","apiPort":8001.0})", none},
      {R"({"dockerContainerId":"c1","apiPort":-1})", none},
      {R"({"dockerContainerId":"c1","apiPort":70000})", none},
      {R"({"dockerContainerId":7,"apiPort":8001})", none},
      {R"({"apiPort":8001})", none},
      {R"([])", none},
  };
  for (const auto& c : cases) {
    auto read = read_bench_launch_reply(bj::parse(c.reply), BenchEngineRuntime::kDocker);
    const std::string got = read ? read->docker_container_id + "@" + read->engine_host + ":" +
                                       std::to_string(read->api_port)
                                 : read.error();
    EXPECT_EQ(got, c.expect) << c.reply;
  }
}

// The engine as a host process, registered with the process runtime as its launch does.
class BenchProcessEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_workloads_for_tests();
    set_process_supervision_timing_for_tests({50ms, 5s, 200ms});
  }
  // Runs before runtime_ is destroyed, so the workloads go while the runtime that their children
  // were spawned on still exists.
  void TearDown() override {
    reset_process_workloads_for_tests();
    set_process_supervision_timing_for_tests({});
  }

  // Registers the child under "process-<pid>" and returns that id in docker_container_id, with
  // kProcess telling the calls to use the process table. The scripts never listen on port 8001, so
  // a kRunning result cannot rest on an answer from it.
  BenchEngineInfo start(const std::string& script) {
    auto spawned = spawn_engine_process({"/bin/sh", {"-c", script}, {}, ""}, runtime_.executor());
    EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error());
    const pid_t pid = spawned->child->pid();
    ProcessWorkload w;
    w.child = spawned->child;
    w.log = spawned->log;
    w.process_group = pid;
    w.name = "bench-infer-1-2";
    const std::string id = "process-" + std::to_string(pid);
    process_workload_insert(id, std::move(w));
    pid_ = pid;
    return {id, 8001, "127.0.0.1", BenchEngineRuntime::kProcess};
  }

  async::Runtime runtime_{2};
  pid_t pid_ = -1;
};

TEST_F(BenchProcessEngine, WatchedCheckedLoggedAndRemovedWithoutDocker) {
  // Docker is out of reach: a process engine must not depend on it.
  setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock", 1);
  // exec replaces the shell with sleep, so pid_ is the sleeping process itself and a signal to it
  // leaves no child behind. The error line goes to stderr, which the log must hold as well as
  // stdout.
  const BenchEngineInfo engine = start("echo ready; echo 'CUDA out of memory' >&2; exec sleep 100");
  test::TestIo io;
  auto checked =
      async::test_util::start<BenchEngineCheck>(io.get_executor(), check_bench_engine(engine));
  ASSERT_TRUE(run_until(io, [&] { return checked.second->done; }));
  EXPECT_EQ(checked.second->value, BenchEngineCheck::kRunning);

  {
    time::ManualClock clock;
    auto [sender, receiver] = async::make_oneshot<BenchEngineExit>();
    auto watch =
        async::spawn(io.get_executor(), bench_engine_watch_task(engine, std::move(sender)));
    auto [rx, got] = async::test_util::start<std::optional<BenchEngineExit>>(io.get_executor(),
                                                                             receiver.receive());
    // Lets the watch and the receiver start and reach their waits before the clock moves;
    // otherwise the advance could pass before the watch is waiting for it.
    run_briefly(io);
    clock.advance(5s);
    run_briefly(io);
    EXPECT_FALSE(got->done) << "still running at the first look";
    ::kill(pid_, SIGKILL);
    // The kill lands at once, but not necessarily before the next look: look until it is seen.
    for (int i = 0; i < 200 && !got->done; ++i) {
      // Clock time is manual but the child's end takes real time, so the loop repeats. Its bound
      // of 200 turns a missed exit into a failed assertion instead of a hang.
      clock.advance(5s);
      run_briefly(io);
    }
    ASSERT_TRUE(got->done);
    // The outer optional says that the receive finished with a value, the inner one that an exit
    // was really received.
    ASSERT_TRUE(got->value && *got->value);
    EXPECT_EQ(**got->value, (BenchEngineExit{std::nullopt, false})) << "a signal has no exit code";
    EXPECT_TRUE(watch.finished());
  }

  // The log is read after the process has died but before removal, since the workload entry is
  // still needed to find it.
  auto log = async::test_util::start<std::optional<std::string>>(io.get_executor(),
                                                                 capture_bench_engine_log(engine));
  ASSERT_TRUE(run_until(io, [&] { return log.second->done; }));
  ASSERT_TRUE(log.second->value && *log.second->value);
  EXPECT_NE((**log.second->value).find("CUDA out of memory"), std::string::npos);

  auto removed = async::test_util::start<void>(io.get_executor(), remove_bench_engine(engine));
  ASSERT_TRUE(run_until(io, [&] { return removed.second->done; }));
  // The empty callback makes this a pure lookup: the result is false when the id has no entry.
  bool known = with_process_workload(engine.docker_container_id, [](ProcessWorkload&) {});
  EXPECT_FALSE(known) << "the removal forgets the workload";
  auto after =
      async::test_util::start<BenchEngineCheck>(io.get_executor(), check_bench_engine(engine));
  ASSERT_TRUE(run_until(io, [&] { return after.second->done; }));
  EXPECT_EQ(after.second->value, BenchEngineCheck::kGone);
  unsetenv("DOCKER_HOST");
}

TEST_F(BenchProcessEngine, RemovalStopsARunningEngine) {
  const BenchEngineInfo engine = start("exec sleep 100");
  test::TestIo io;
  auto removed = async::test_util::start<void>(io.get_executor(), remove_bench_engine(engine));
  ASSERT_TRUE(run_until(io, [&] { return removed.second->done; }));
  // Signal 0 only probes for the pid. A dead child that nobody has waited for would still be
  // found, so this also shows that it was reaped by the time the removal finished.
  EXPECT_NE(::kill(pid_, 0), 0) << "the engine process is gone";
}

}  // namespace
}  // namespace zorv::bench
