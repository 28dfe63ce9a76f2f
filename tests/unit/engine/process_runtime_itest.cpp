// The process engine runtime with real host processes as engines (busybox httpd, sh, sleep): the
// launch, the state file, the supervisor's "died", stop and restart, the reaping of a previous
// worker's engines with its identity check, a clear that cannot be written, and no zombies.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "common/async/runtime.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "engine/process_runtime.h"
#include "engine/process_workloads.h"
#include "engine/workload_census.h"
#include "gpu/claims.h"
#include "support/module_context.h"
#include "support/sockets.h"
#include "support/test_support.h"

namespace zorv {
namespace {

namespace bj = boost::json;

constexpr ProcessRuntimeTiming kQuickProcessHealth{std::chrono::milliseconds(100),
                                                   std::chrono::seconds(5)};
// Used both as the baked digest in the environment and as the image each spec asks for, so
// launches pass the match check unless a test changes one of them.
constexpr std::string_view kEngineImage = "engine@sha256:baked";

// In /proc/<pid>/stat the state letter follows the parenthesised command name. That name may
// itself contain ")", so the last one is searched for: in "42 (a) b) S 1" this finds S. A zombie
// (Z) counts as dead, because it has already ended and merely waits to be collected.
bool process_alive(pid_t pid) {
  auto stat = read_proc_stat(pid);
  if (!stat) return false;
  const auto close = stat->rfind(')');
  return close != std::string::npos && stat->substr(close + 2, 1) != "Z";
}

// Bounded wait for a condition another thread makes true.
template <class F>
bool until_true_or_bound(F f) {
  // 1000 rounds of 20 ms give at least 20 seconds. The call after the loop looks once more after
  // the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// Gives each test its own runtime directory, web root and worker context. Engines are started
// through launch() when this worker should own them, or through foreign_sleeper() and
// write_foreign_state() when they should look like a previous worker's.
class ProcessRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workload records are process-wide, so leftovers of an earlier test would show up in the
    // census and the id lists.
    reset_process_workloads_for_tests();
    set_process_supervision_timing_for_tests(
        {std::chrono::milliseconds(50), std::chrono::seconds(5), std::chrono::milliseconds(200)});
    ctx_ = test::module_context("node-1");
    ctx_->runtime_dir = dir_ / "run";
    // busybox httpd serves this file, so /health answers 200 and any other path 404.
    www_.write("health", "ok\n");
  }
  void TearDown() override {
    // Engines are stopped while runtime_ still exists to run the stop. Passing false also forgets
    // the record, so nothing is carried into the next test.
    for (const auto& id : process_workload_ids())
      runtime_.block_on(stop_process_workload(id, false));
    set_process_supervision_timing_for_tests({});
  }

  EngineLaunchSpec spec(std::string name = "recipe-a") {
    EngineLaunchSpec s;
    s.name = std::move(name);
    s.engine = "vllm";
    s.engine_image = "vllm/vllm-openai:v0.8.5";
    s.image = std::string(kEngineImage);
    // The port is chosen per spec and repeated in the arguments below; the two must agree, or the
    // health probe would ask a port nobody listens on.
    s.host_port = test::free_port();
    s.args = {"-p", fmt::format("127.0.0.1:{}", s.host_port)};
    // NOEQUALS is no NAME=value pair, and the census test expects it to be filtered out.
    s.env = {"HF_HOME=/models", "ZORV_SECRET=x", "NOEQUALS"};
    s.health_path = "/health";
    s.health_timeout = std::chrono::seconds(30);
    return s;
  }

  // With -f httpd stays in the foreground, so the spawned process is the engine itself and not a
  // parent that exits at once. With -v it logs each response, which the stop test looks for in the
  // kept log.
  std::string httpd_command() const {
    return fmt::format("/usr/bin/busybox httpd -f -v -h {}", www_.path().string());
  }

  // Only an empty command selects httpd. A blank one such as "   " is passed on, which lets a test
  // reach the runtime's own check for it.
  LaunchResult launch(EngineLaunchSpec s, std::string command = {}) {
    ProcessEngineRuntime runtime(command.empty() ? httpd_command() : command, kQuickProcessHealth);
    EXPECT_EQ(runtime.name(), "process");
    return runtime_.block_on(runtime.launch(std::move(s), ctx_));
  }

  std::filesystem::path state_path() const { return ctx_->runtime_dir / kProcessStateFile; }
  // A file that cannot be parsed fails the test but still returns an empty state, so the caller's
  // remaining checks can run.
  PersistedProcessState state() const {
    auto read = json::parse_as<PersistedProcessState>(test::read_file(state_path()));
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().message);
    return read.value_or(PersistedProcessState{});
  }
  // The token "1:1" is not this worker's, which makes the reap treat the file as another worker's.
  // The whole file is replaced on each call.
  void write_foreign_state(std::vector<PersistedProcess> workloads) {
    std::filesystem::create_directories(ctx_->runtime_dir);
    std::ofstream(state_path()) << json::to_compact(
        json::to_value(PersistedProcessState{1, "1:1", std::move(workloads)}));
  }

  // A sleeping process in a group of its own, as a previous worker's engine would be.
  SpawnedEngine foreign_sleeper() {
    // Spawned without launch(), so the test alone decides which state records name this process.
    auto spawned = spawn_engine_process({"sleep", {"1000"}, {}, ""}, runtime_.executor());
    EXPECT_TRUE(spawned.has_value());
    return *spawned;
  }

  // Members are destroyed in reverse order: the context goes before the runtime, and the
  // environment variable is restored last.
  test::ScopedEnv baked_{"ZORV_ENGINE_IMAGE_DIGEST", std::string(kEngineImage)};
  test::TempDir dir_;
  test::TempDir www_;
  async::Runtime runtime_{2};
  std::shared_ptr<ModuleContext> ctx_;
};

// An engine may outlive the worker: it must not keep the worker's listeners (opened, as the
// runtime opens them, without close-on-exec) and their ports.
TEST_F(ProcessRuntimeTest, AnEngineInheritsNoSocketOfTheWorker) {
  fs::Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(listener);
  // Port 0 lets the kernel pick a free one; the number does not matter here.
  sockaddr_in any{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  const auto out = dir_ / "sockets";
  // $$ is the shell's own pid, so the descriptors listed are those the engine inherited. grep
  // exits with 1 when it counts 0, hence ";" and not "&&" before mv. The rename makes the file
  // appear only once it is complete, so the wait below cannot read half of it.
  auto spawned = spawn_engine_process(
      {"/bin/sh",
       {"-c", fmt::format("ls -l /proc/$$/fd | grep -c socket: > {}.tmp; mv {}.tmp {}",
                          out.string(), out.string(), out.string())},
       {},
       ""},
      runtime_.executor());
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  ASSERT_TRUE(until_true_or_bound([&] { return std::filesystem::exists(out); }));
  EXPECT_EQ(test::read_file(out), "0\n");
  EXPECT_TRUE(runtime_.block_on(spawned->child->wait_for(std::chrono::seconds(10))));
}

TEST_F(ProcessRuntimeTest, LaunchRecordsSupervisesAndReportsTheEngineDying) {
  auto s = spec();
  const auto port = s.host_port;
  auto launched = launch(s);
  ASSERT_TRUE(launched.has_value()) << launched.error().to_string();
  EXPECT_EQ(launched->engine_host, "127.0.0.1");
  ASSERT_TRUE(launched->workload_id.starts_with("process-"));
  // The id is "process-" plus the leader's pid; the prefix is 8 characters long, so "process-4711"
  // gives 4711.
  const pid_t pid = std::stoi(launched->workload_id.substr(8));

  // The state file names this worker, the group and the port; the group is the engine's own.
  auto saved = state();
  EXPECT_EQ(saved.supervisor_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(saved.supervisor_instance_token, process_state_instance_token());
  ASSERT_EQ(saved.workloads.size(), 1u);
  EXPECT_EQ(saved.workloads[0].workload_id, launched->workload_id);
  EXPECT_EQ(saved.workloads[0].pgid, pid);
  EXPECT_EQ(saved.workloads[0].port, port);
  EXPECT_EQ(::getpgid(pid), pid);
  // The temporary file carries this worker's pid in its name and must be gone once the state is
  // saved.
  EXPECT_FALSE(std::filesystem::exists(ctx_->runtime_dir /
                                       fmt::format("process-workloads.tmp-{}", ::getpid())));

  // The census shows the command, the arguments and the filtered extra environment.
  EXPECT_EQ(runtime_workload_census(),
            (std::vector<std::string>{httpd_command() + " -p 127.0.0.1:" + std::to_string(port) +
                                      " HF_HOME=/models ZORV_SECRET=x"}));
  EXPECT_EQ(live_process_workloads(),
            (WorkloadMap{{port, Workload{launched->workload_id, "127.0.0.1"}}}));

  // The test enters the workload itself, so that its absence after the kill shows that the
  // supervisor removed it.
  insert_workload(port, Workload{launched->workload_id, "127.0.0.1"});
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The event is the supervisor's last step.
  std::optional<bj::object> died;
  ASSERT_TRUE(until_true_or_bound([&] {
    // Drains whatever is queued and keeps only the container event, since other messages may come
    // first.
    while (auto m = ctx_->events->try_receive()) {
      if (m->type == "worker:container_event") died = m->payload.as_object();
    }
    return died.has_value();
  }));
  EXPECT_EQ(*died, (bj::object{{"nodeId", "node-1"},
                               {"event", "died"},
                               {"containerId", launched->workload_id},
                               {"containerName", "recipe-a"}}));
  // No further waiting is needed: the event came last, so the map, the state file and the census
  // are already up to date.
  EXPECT_FALSE(workloads_snapshot().contains(port));
  EXPECT_TRUE(state().workloads.empty());
  EXPECT_TRUE(runtime_workload_census().empty());
  EXPECT_FALSE(process_alive(pid));
}

TEST_F(ProcessRuntimeTest, FailedLaunchesLeaveNothingBehind) {
  // Exits before it is healthy: the exit text and its output. sh -c takes the first spec
  // argument as its script.
  auto s = spec();
  // The script writes to stderr, and the expected error shows that this output is captured in the
  // log tail too.
  s.args = {"echo boom >&2; exit 1"};
  auto exited = launch(s, "/bin/sh -c");
  ASSERT_FALSE(exited.has_value());
  EXPECT_EQ(exited.error(), (EngineLaunchError{EngineLaunchError::Failed{
                                "engine process exited (exit status: 1); logs (tail): boom\n"}}));
  EXPECT_TRUE(process_workload_ids().empty());
  EXPECT_TRUE(state().workloads.empty());

  // Its port was taken after the probe found it free: a port conflict, so that the launch tries
  // the next port.
  auto taken = spec();
  // The exit status is 1 as in the case above; only the printed text tells a port conflict from an
  // ordinary failure.
  taken.args = {"echo 'OSError: [Errno 98] Address already in use' >&2; exit 1"};
  auto conflict = launch(taken, "/bin/sh -c");
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), (EngineLaunchError{EngineLaunchError::PortConflict{}}));
  EXPECT_TRUE(process_workload_ids().empty());
  EXPECT_TRUE(state().workloads.empty());

  // Never healthy: the health path answers 404 until the deadline.
  auto slow = spec();
  slow.health_path = "/missing";
  slow.health_timeout = std::chrono::milliseconds(300);
  auto timed_out = launch(slow);
  ASSERT_FALSE(timed_out.has_value());
  // Only the prefix is compared, because the log tail depends on how many probes fitted into the
  // 300 ms.
  EXPECT_TRUE(
      timed_out.error().to_string().starts_with("engine health check timed out; logs (tail): "))
      << timed_out.error().to_string();
  EXPECT_TRUE(process_workload_ids().empty());

  // Refused before anything starts.
  auto wrong_image = spec();
  wrong_image.image = "other";
  EXPECT_EQ(
      launch(wrong_image).error(),
      (EngineLaunchError{EngineLaunchError::Categorized{
          "capability unavailable: engine mismatch: baked=engine@sha256:baked, requested=other",
          ErrorReportTag::kEngineLaunch}}));
  EXPECT_EQ(launch(spec(), "   ").error(),
            (EngineLaunchError{EngineLaunchError::Categorized{"process engine command is empty",
                                                              ErrorReportTag::kEngineLaunch}}));
  // A program that cannot be executed is reported by the spawn itself, not as an engine that
  // exited early.
  EXPECT_EQ(
      launch(spec(), "/nonexistent/engine").error(),
      (EngineLaunchError{EngineLaunchError::Categorized{
          "spawn engine process: No such file or directory", ErrorReportTag::kEngineLaunch}}));
}

TEST_F(ProcessRuntimeTest, StopKeepsTheLogAndRestartRunsTheSameCommand) {
  auto s = spec();
  s.gpu_ids = {0, 3};
  auto launched = launch(s);
  ASSERT_TRUE(launched.has_value()) << launched.error().to_string();
  const std::string id = launched->workload_id;
  ASSERT_TRUE(gpu::GpuClaimRegistry::instance().claim(id).has_value());
  EXPECT_EQ(gpu::GpuClaimRegistry::instance().claim(id)->gpu_indices,
            (std::vector<std::int32_t>{0, 3}));
  EXPECT_EQ(state().workloads.at(0).gpu_ids, (std::vector<std::uint32_t>{0, 3}));

  // Passing true ends the process but keeps its record, with the log and the spawn request that
  // the restart needs.
  runtime_.block_on(stop_process_workload(id, true));
  ProcessSpawnRequest before;
  std::string log;
  // The return value says whether the id is known. The callback is the way to the record, so what
  // is needed later is copied out.
  ASSERT_TRUE(with_process_workload(id, [&](ProcessWorkload& w) {
    EXPECT_TRUE(w.exited);
    EXPECT_FALSE(w.child);
    before = w.spawn_request;
    log = process_log_tail(*w.log);
  }));
  EXPECT_NE(log.find("response:200"), std::string::npos) << log;  // httpd -v logged the probe
  EXPECT_TRUE(state().workloads.empty());
  // The claim is not deleted on stop; it stays with a release time.
  EXPECT_TRUE(gpu::GpuClaimRegistry::instance().claim(id)->released_at.has_value());

  auto restarted = runtime_.block_on(restart_process_workload(id, ctx_));
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  pid_t new_pid = 0;
  ASSERT_TRUE(with_process_workload(id, [&](ProcessWorkload& w) {
    // The restart reuses the stored request unchanged, including the port, but the process is a
    // new one, so the state file must name the new group.
    EXPECT_EQ(w.spawn_request, before);
    ASSERT_TRUE(w.child);
    new_pid = w.child->pid();
  }));
  EXPECT_TRUE(process_alive(new_pid));
  ASSERT_EQ(state().workloads.size(), 1u);
  EXPECT_EQ(state().workloads[0].pgid, new_pid);
  // A second restart while it runs does nothing.
  ASSERT_TRUE(runtime_.block_on(restart_process_workload(id, ctx_)).has_value());
  with_process_workload(id, [&](ProcessWorkload& w) { EXPECT_EQ(w.child->pid(), new_pid); });

  runtime_.block_on(stop_process_workload(id, false));
  // Once stopped with false the id is unknown, so there is nothing left to restart.
  EXPECT_FALSE(with_process_workload(id, [](ProcessWorkload&) {}));
  EXPECT_EQ(runtime_.block_on(restart_process_workload(id, ctx_)).error(),
            "process workload not found");
  EXPECT_FALSE(process_alive(new_pid));
}

TEST_F(ProcessRuntimeTest, ReapEndsAnotherWorkersGroupsOnlyWhileTheirLeaderIsTheSame) {
  auto stranger = foreign_sleeper();  // not ours to kill: its start ticks differ
  auto engine = foreign_sleeper();    // the previous worker's engine
  const pid_t stranger_pid = stranger.child->pid();
  const pid_t engine_pid = engine.child->pid();
  ASSERT_TRUE(engine.start_ticks.has_value());
  // process-1 has the right pid but start ticks off by one, as if the pid had been reused, and
  // must be spared. process-2 matches exactly and is killed. process-3 has group 0, which kill()
  // would take as the caller's own group; it gets no signal that ends the test, yet its GPU is
  // still claimed.
  write_foreign_state(
      {{"process-1", stranger_pid, "127.0.0.1", 9001, "vllm", "i", {}, *stranger.start_ticks + 1},
       {"process-2", engine_pid, "127.0.0.1", 9002, "vllm", "i", {2}, *engine.start_ticks},
       {"process-3", 0, "127.0.0.1", 9003, "vllm", "i", {5}, std::nullopt}});

  auto reaped = runtime_.block_on(reap_previous_process_workloads(ctx_->runtime_dir));
  ASSERT_TRUE(reaped.has_value()) << reaped.error().text;
  auto killed = runtime_.block_on(engine.child->wait_for(std::chrono::seconds(10)));
  ASSERT_TRUE(killed.has_value());
  // Not a normal exit: the sleeper was ended by a signal instead of running out its 1000 seconds.
  EXPECT_FALSE(killed->normal);
  EXPECT_TRUE(process_alive(stranger_pid));
  // Claims were recorded and released, so the GPUs stay busy through the grace period.
  for (const char* id : {"process-2", "process-3"}) {
    auto claim = gpu::GpuClaimRegistry::instance().claim(id);
    ASSERT_TRUE(claim.has_value()) << id;
    EXPECT_TRUE(claim->released_at.has_value());
  }
  // After the reap the file is taken over: it bears this worker's token and lists nothing.
  auto cleared = state();
  EXPECT_EQ(cleared.supervisor_instance_token, process_state_instance_token());
  EXPECT_TRUE(cleared.workloads.empty());

  // A file this worker wrote is its own: left alone.
  write_foreign_state(
      {{"process-1", stranger_pid, "127.0.0.1", 9001, "vllm", "i", {}, *stranger.start_ticks}});
  // Only the token is changed. The record still matches the living stranger exactly, so the token
  // alone is what spares it.
  auto own = json::parse_as<PersistedProcessState>(test::read_file(state_path()));
  own->supervisor_instance_token = process_state_instance_token();
  std::ofstream(state_path()) << json::to_compact(json::to_value(*own));
  ASSERT_TRUE(runtime_.block_on(reap_previous_process_workloads(ctx_->runtime_dir)).has_value());
  EXPECT_TRUE(process_alive(stranger_pid));

  // With its true start ticks the stranger is the recorded leader, and goes.
  write_foreign_state(
      {{"process-1", stranger_pid, "127.0.0.1", 9001, "vllm", "i", {}, *stranger.start_ticks}});
  ASSERT_TRUE(runtime_.block_on(reap_previous_process_workloads(ctx_->runtime_dir)).has_value());
  EXPECT_TRUE(runtime_.block_on(stranger.child->wait_for(std::chrono::seconds(10))).has_value());

  // An unparsable file fails every launch and stays.
  std::ofstream(state_path()) << "{not json";
  // The launch reads the previous state before it starts anything. Overwriting an unreadable file
  // would lose the only record of engines that may still run, so its text must survive.
  auto broken = launch(spec());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().to_string().starts_with("parse process state: "))
      << broken.error().to_string();
  EXPECT_EQ(test::read_file(state_path()), "{not json");
}

// An engine whose leader exits and leaves a child in its group: the reap still ends the child.
TEST_F(ProcessRuntimeTest, ReapEndsWhatAnEngineLeftInItsGroupAfterItsLeaderExited) {
  // The shell starts sleep in the background, prints its pid and exits. The sleep stays in the
  // shell's group, whose id is the pid of a process that has ended.
  auto engine =
      spawn_engine_process({"sh", {"-c", "sleep 1000 & echo $!"}, {}, ""}, runtime_.executor());
  ASSERT_TRUE(engine.has_value()) << engine.error();
  ASSERT_TRUE(engine->start_ticks.has_value());
  ASSERT_TRUE(runtime_.block_on(engine->child->wait_for(std::chrono::seconds(10))).has_value());
  pid_t child = 0;
  // Waits for the closing newline, because the log may be read between two writes: "12" could be
  // the start of "1234".
  ASSERT_TRUE(until_true_or_bound([&] {
    const std::string tail = process_log_tail(*engine->log);
    return !tail.empty() && tail.back() == '\n' && (child = std::stoi(tail)) > 0;
  }));
  // Ends the sleep even when an ASSERT leaves the test early.
  struct KillLeftover {
    pid_t pid;
    ~KillLeftover() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);  // reaped here only where this test is the namespace's init
    }
  } leftover{child};
  ASSERT_TRUE(process_alive(child));
  ASSERT_FALSE(process_alive(engine->child->pid()));

  PersistedProcess recorded{"process-4", engine->child->pid(), "127.0.0.1", 9004, "vllm", "i"};
  recorded.gpu_ids = {3};
  // With the leader gone its start can no longer be compared directly, so the start ticks and the
  // session are recorded for recognising the group.
  recorded.leader_start_ticks = engine->start_ticks;
  recorded.session = engine->session;
  write_foreign_state({recorded});
  auto reaped = runtime_.block_on(reap_previous_process_workloads(ctx_->runtime_dir));
  ASSERT_TRUE(reaped.has_value()) << reaped.error().text;
  EXPECT_TRUE(until_true_or_bound([&] { return !process_alive(child); }))
      << "the engine's child outlived the reap";
  EXPECT_TRUE(state().workloads.empty());
}

// A group whose leader has exited, in a session of its own (in a container the test's own session
// may lie outside the pid namespace and read as 0): which records still name it.
TEST_F(ProcessRuntimeTest, AGroupWithoutItsLeaderIsTheEnginesOnlyByItsSessionAndStart) {
  // The report pipe brings the member's pid to the test. The release pipe keeps the leader alive
  // until its stat has been read.
  int report[2];
  int release[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::close(report[0]);
    ::close(release[1]);  // else the wait for the release never sees its end
    // Makes the child leader of a new session and a new group, both numbered by its pid; the
    // member forked next inherits them.
    if (::setsid() < 0) ::_exit(1);
    const pid_t member = ::fork();
    if (member == 0) {
      ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(report[1], &member, sizeof member);
    // Blocks until the test closes the write end, and then read() returns 0.
    char go = 0;
    (void)!::read(release[0], &go, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(release[0]);
  pid_t member = 0;
  ASSERT_EQ(::read(report[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
  ::close(report[0]);
  struct KillLeftover {
    pid_t pid;
    ~KillLeftover() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, WNOHANG);
    }
  } leftover{member};
  // Must happen before the release: the start ticks and the session vanish from /proc with the
  // leader.
  auto leader_stat = read_proc_stat(leader);
  ASSERT_TRUE(leader_stat.has_value());
  const std::uint64_t leader_start = stat_start_ticks(*leader_stat).value();
  ASSERT_EQ(stat_session(*leader_stat), std::optional<std::int64_t>(leader));
  ::close(release[1]);
  // Collects the leader, so that from here its pid lives on only as the id of the group and the
  // session.
  ASSERT_EQ(::waitpid(leader, nullptr, 0), leader);
  ASSERT_TRUE(until_true_or_bound([&] { return process_alive(member); }));
  const auto member_start = stat_start_ticks(read_proc_stat(member).value()).value();

  using Ticks = std::optional<std::uint64_t>;
  using Session = std::optional<std::int64_t>;
  // One matching fact is enough, but a contradicting one rules the group out. A leader that
  // started after the member cannot be the one that created it, so member_start + 1 is refused
  // although the session fits. With neither fact recorded nothing ties the group to the engine,
  // since its number may have been reused.
  const struct {
    const char* what;
    Ticks start;
    Session session;
    bool signalled;
  } cases[] = {
      {"session and start", leader_start, leader, true},
      {"session alone", std::nullopt, leader, true},
      {"start alone", leader_start, std::nullopt, true},
      {"another session", leader_start, leader + 1, false},
      {"a leader started after the member", member_start + 1, leader, false},
      {"neither (a file of an earlier worker)", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Signal 0: whether the signal would go out, without sending one.
    PersistedProcess p{"process-5", leader, "127.0.0.1", 9005, "vllm", "i", {}, c.start, c.session};
    EXPECT_EQ(signal_persisted_group(p, 0), c.signalled) << c.what;
  }
  // The signal 0 probes must have left the member running, or the real kill below would prove
  // nothing.
  EXPECT_TRUE(process_alive(member));
  PersistedProcess p{"process-5", leader, "127.0.0.1", 9005, "vllm", "i", {}, leader_start, leader};
  EXPECT_TRUE(signal_persisted_group(p, SIGKILL));
  EXPECT_TRUE(until_true_or_bound([&] { return !process_alive(member); }));
  EXPECT_FALSE(signal_persisted_group(p, 0)) << "nothing is left of the group";
}

TEST_F(ProcessRuntimeTest, AClearThatCannotBeWrittenKeepsThePreviousFile) {
  std::filesystem::create_directories(ctx_->runtime_dir);
  // A small file system of its own lets the test fill the disk without touching the host's.
  // Mounting needs root.
  ASSERT_EQ(::mount("tmpfs", ctx_->runtime_dir.c_str(), "tmpfs", 0, "size=64k"), 0)
      << "tests run as root: " << std::strerror(errno);
  // Detached when the test ends, before the fixture removes its directory, and MNT_DETACH works
  // even if something still has a file open there.
  struct Unmount {
    std::filesystem::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{ctx_->runtime_dir};

  auto engine = foreign_sleeper();
  write_foreign_state(
      {{"process-9", engine.child->pid(), "127.0.0.1", 9009, "vllm", "i", {}, engine.start_ticks}});
  const std::string previous = test::read_file(state_path());
  {
    std::ofstream fill(ctx_->runtime_dir / "fill", std::ios::binary);
    const std::string block(4096, 'x');
    // 64 blocks of 4096 bytes are 256 KiB, four times what the mount holds, so the stream fails
    // and ends the loop early. The scope closes the file before the launch.
    for (int i = 0; i < 64 && fill; ++i) fill << block;
  }
  auto failed = launch(spec());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            (EngineLaunchError{EngineLaunchError::Categorized{
                "clear process state: No space left on device", ErrorReportTag::kStorageDisk}}));
  // The old file must stay whole, not truncated, so a later attempt can still find the engines it
  // names.
  EXPECT_EQ(test::read_file(state_path()), previous);
  // The engine is gone although the clear failed, so the reap signals the groups before it
  // rewrites the file.
  EXPECT_TRUE(runtime_.block_on(engine.child->wait_for(std::chrono::seconds(10))).has_value());

  // With space again the same file is processed once more. Its engine has already ended, which
  // must not stop the launch, and the file then names just the new one.
  std::filesystem::remove(ctx_->runtime_dir / "fill");
  auto launched = launch(spec());
  ASSERT_TRUE(launched.has_value()) << launched.error().to_string();
  EXPECT_EQ(state().workloads.size(), 1u);
}

TEST_F(ProcessRuntimeTest, ManyLaunchesAndStopsLeaveNoZombie) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 50; ++i) {
    auto launched = launch(spec("recipe-z" + std::to_string(i)));
    ASSERT_TRUE(launched.has_value()) << launched.error().to_string();
    pids.push_back(std::stoi(launched->workload_id.substr(8)));
    // Even rounds keep the record and odd rounds forget it, so both ways of stopping are checked.
    runtime_.block_on(stop_process_workload(launched->workload_id, i % 2 == 0));
  }
  // Every engine was collected: its pid names no process, not even a zombie child of ours.
  for (pid_t pid : pids) {
    // A zombie keeps its /proc entry until it is collected, so this is stricter than
    // process_alive(), which already counts a zombie as dead.
    EXPECT_FALSE(std::filesystem::exists(fmt::format("/proc/{}", pid))) << pid;
  }
  EXPECT_TRUE(state().workloads.empty());
}

}  // namespace
}  // namespace zorv
