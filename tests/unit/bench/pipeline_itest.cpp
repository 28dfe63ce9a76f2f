// Whole benchmark requests through the bench module against the test services' Docker daemon: the
// fake engine image as the engine, the signed stand-in harness in scripted mode. Three runs that
// share one engine, a request whose runs are all cancelled before the engine, an engine killed
// during the first run, and the module's own rules (GPU claims, result ids, cancellations, the
// session's end).
#include <fmt/format.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <random>
#include <thread>

#include "bench/engine_session.h"
#include "bench/pipeline.h"
#include "common/async/notify.h"
#include "common/async/runtime.h"
#include "common/json/json.h"
#include "modules/bench/bench_module.h"
#include "support/fake_engine_launch.h"
#include "support/module_context.h"
#include "support/sockets.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/bench/bench_test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::bench {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;
using bench_module::BenchModule;
using test::ScopedEnv;
using namespace std::chrono_literals;

// A message kept after it has left the queue, so that later checks can look at the whole history
// of a test.
struct Sent {
  std::string type;
  bj::object payload;
};

// Gives each test a signed harness in its own directory, a launcher that starts the fake engine
// image, and a bench module with its context. Tests write a harness script, send commands through
// command() and follow the outcome in the messages that collect_until() gathers.
class BenchPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = test::fake_engine_image();
    ASSERT_FALSE(image_.empty());
    // The launch name contains the recipe id, and container names are unique per Docker daemon. A
    // random id keeps this test from colliding with containers of other tests or of an earlier
    // aborted run.
    recipe_id_ = 100000 + std::random_device{}() % 800000000;
    const stdfs::path harness = test::stand_in_bench_harness();
    stdfs::create_directories(dir_ / "bin");
    stdfs::create_directories(dir_ / "runtime");
    stdfs::copy_file(harness, binary_);
    // Signs the copy, so this has to come after copy_file and before the first request that starts
    // the harness.
    const auto signed_run = test::sign_bench_harness(binary_);
    ASSERT_EQ(signed_run.exit_code, 0) << signed_run.err;
    ctx_->runtime_dir = dir_ / "runtime";
    // The launcher holds a pointer to this fixture, which is why TearDown replaces it before the
    // fixture goes away. It uses just the name from the launch payload.
    set_bench_engine_launcher_for_tests([this](bj::value payload, ContextPtr) {
      return launch(std::string(payload.at("name").as_string()));
    });
  }
  void TearDown() override {
    // The launcher is cleared first, so that no later launch reaches a fixture being destroyed.
    // The removal covers each recorded name and ignores the result, since the module may have
    // removed that container already.
    set_bench_engine_launcher_for_tests({});
    for (const auto& name : names_) test::run_process({test::kDockerCli, "rm", "-f", name});
  }

  // The fake engine under the launch's name; its id is kept for the checks.
  boost::asio::awaitable<HandlerResult> launch(std::string name) {
    // Runs on the runtime while the test thread reads the counter, hence the atomic.
    launches_.fetch_add(1);
    // Recorded before the container starts, so TearDown also cleans up after a launch that fails
    // halfway.
    names_.push_back(name);
    auto running = test::run_engine_container(name, test::free_port(), {}, image_);
    HandlerResult reply = co_await std::move(running);
    // Known only once the engine has answered. Tests use the id after a message that comes later
    // than the launch, such as the warmup progress.
    engine_id_ = std::string(reply->at("dockerContainerId").as_string());
    co_return reply;
  }

  // The gpus argument is JSON text. "[]" sends an explicit list without GPUs, so the request
  // competes for none; an empty string leaves gpuIds out, and the request then claims GPU 0.
  bj::value request(std::vector<std::int64_t> result_ids, std::string gpus = "[]") {
    bj::array runs;
    for (auto id : result_ids) {
      // The runs all belong to benchmark 5, so a single session cancel for that id reaches the
      // whole request.
      runs.push_back(bj::object{{"benchmarkId", 5}, {"resultId", id}, {"loadProfile", "chat"}});
    }
    bj::object r{{"runs", runs},
                 {"recipeId", recipe_id_},
                 {"engine", bj::object{{"dockerImage", image_}}},
                 {"model", bj::object{{"hfRepo", "org/model"}}}};
    if (!gpus.empty()) r["gpuIds"] = bj::parse(gpus);
    return r;
  }

  // Blocks until the handler has answered, which for a run request means started or refused. The
  // runs themselves go on afterwards and are followed through their messages.
  HandlerResult command(std::string name, bj::value payload) {
    return runtime_.block_on(module_->handle(std::move(name), std::move(payload), ctx_));
  }

  // Every message queued until `done` holds of them (or 120 s passed).
  std::vector<Sent> collect_until(const std::function<bool(const std::vector<Sent>&)>& done) {
    // A time-out is not reported here: the messages so far are returned, and the caller's own
    // checks fail on them.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      while (auto m = ctx_->events->try_receive()) {
        // The history grows over all calls of one test, so a condition also sees messages gathered
        // by earlier calls, and a count includes them.
        sent_.push_back({m->type, m->payload.as_object()});
      }
      if (done(sent_)) break;
      std::this_thread::sleep_for(20ms);
    }
    return sent_;
  }

  // Keeps the order of arrival, so an index into the result is the position of the report, not a
  // result id.
  static std::vector<bj::object> completions(const std::vector<Sent>& sent) {
    std::vector<bj::object> out;
    for (const auto& s : sent) {
      if (s.type == "worker:benchmark_complete") out.push_back(s.payload);
    }
    return out;
  }
  static std::size_t count_completions(const std::vector<Sent>& sent) {
    return completions(sent).size();
  }

  // docker inspect also succeeds for a stopped container, so a false result means that the engine
  // was removed and not merely stopped.
  bool engine_exists() {
    const auto r = test::run_process({test::kDockerCli, "inspect", engine_id_});
    return r.exit_code == 0;
  }

  std::string image_;
  std::int64_t recipe_id_ = 0;
  std::vector<std::string> names_;
  std::string engine_id_;
  std::atomic<int> launches_{0};
  // Members are initialized in the order of declaration: the directory must exist before the
  // binary path, and both before the environment overrides that are built from them.
  test::TempDir dir_;
  stdfs::path binary_ = dir_ / "bin" / "gpu-zorvane-bench";
  ScopedEnv bin_{"ZORV_BENCH_BIN", binary_.string()};
  ScopedEnv sig_{"ZORV_BENCH_SIG", std::nullopt};
  ScopedEnv exec_{"ZORV_BENCH_EXEC_DIR", (dir_ / "exec").string()};
  ScopedEnv script_{"FAKE_BENCH_SCRIPT", (dir_ / "script").string()};
  ScopedEnv probe_{"ZORV_BENCH_PCIE_PROBE", "0"};
  std::shared_ptr<ModuleContext> ctx_ = test::module_context();
  std::shared_ptr<BenchModule> module_ = std::make_shared<BenchModule>(test::test_update_public_key());
  std::vector<Sent> sent_;
  // Declared last and therefore destroyed first, while the context and the module that its tasks
  // work with still exist.
  async::Runtime runtime_{2};
};

TEST_F(BenchPipeline, ThreeRunsShareOneEngineAndEachIsReportedOnce) {
  // The same script serves all three runs: a warmup phase, one load point, then a good result.
  dir_.write("script", "phase warmup\npoint load 4\nresult ok\n");
  auto started = command("cmd:run_benchmark", request({7, 8, 9}));
  ASSERT_TRUE(started) << started.error().to_string();
  EXPECT_EQ(*started, bj::parse(R"({"started":true})"));

  // Waits until a cleanup progress is the newest message. The completions are queued before it, so
  // they are already in the list when this holds.
  auto sent = collect_until([](const auto& s) {
    return !s.empty() && s.back().type == "worker:benchmark_progress" &&
           s.back().payload.at("phase") == "cleanup";
  });
  const auto done = completions(sent);
  ASSERT_EQ(done.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The reports must come in request order: index 0 is result 7, index 2 is result 9.
    EXPECT_EQ(done[i].at("resultId").as_int64(), static_cast<std::int64_t>(7 + i));
    EXPECT_EQ(done[i].at("status"), "success") << bj::serialize(done[i]);
  }
  EXPECT_EQ(launches_.load(), 1);
  // The settle before runs 2 and 3 is reported under the run before them.
  std::vector<std::int64_t> settling;
  // Three runs have two gaps between them, so settling shows up under 7 and 8 but not under 9,
  // which no run follows.
  for (const auto& s : sent) {
    if (s.type == "worker:benchmark_progress" && s.payload.at("phase") == "settling") {
      settling.push_back(s.payload.at("resultId").as_int64());
    }
  }
  EXPECT_EQ(settling, (std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(sent.front().payload.at("phase"), "launching");
  // The engine is removed and the request leaves the registry.
  for (int i = 0; i < 500 && (engine_exists() || module_->running_requests() > 0); ++i) {
    // The cleanup progress is queued before the removal is complete, so the checks below get up to
    // 500 rounds of 20 ms, at least ten seconds, before they count as failed.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(engine_exists());
  EXPECT_EQ(module_->running_requests(), 0u);
}

TEST_F(BenchPipeline, EngineKilledDuringTheFirstRunEndsTheSession) {
  // "hang" keeps the harness from finishing, so the first run can end only through the loss of its
  // engine.
  dir_.write("script", "phase warmup\nhang\n");
  auto started = command("cmd:run_benchmark", request({7, 8, 9}));
  ASSERT_TRUE(started) << started.error().to_string();
  // The engine is killed once the harness runs.
  collect_until([](const auto& s) {
    return std::any_of(s.begin(), s.end(), [](const Sent& m) {
      return m.type == "worker:benchmark_progress" && m.payload.at("phase") == "warmup";
    });
  });
  // The warmup message shows that the harness is running and the engine id is set. A killed
  // container still exists, which is why the first error speaks of an exited one.
  test::run_process({test::kDockerCli, "kill", engine_id_});
  // Three completions are expected although one run was started: the others must be reported too,
  // or the controller would wait for them.
  auto sent = collect_until([](const auto& s) { return count_completions(s) == 3; });
  const auto done = completions(sent);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].at("status"), "failed");
  EXPECT_NE(std::string(done[0].at("error").as_string()).find("Inference container exited"),
            std::string::npos)
      << bj::serialize(done[0]);
  // Results 8 and 9 were never measured. Their text is the fixed sentence for runs that did not
  // start, with the state of the engine as the reason.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(done[i].at("error"),
              "engine session ended before this profile ran: the engine container is gone");
  }
}

TEST_F(BenchPipeline, CancelledRunsNeverLaunchAnEngine) {
  // A release endpoint that takes the connection and never answers: every corpus download waits
  // until its run is cancelled.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero in the cleared address, so the kernel picks a free one at bind, and
  // getsockname reads it back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A listening socket is enough: the kernel completes connections into the backlog without an
  // accept, so the client connects and then waits for a response that does not come.
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  // sin_port is in network byte order and must be converted before it is printed into the URL.
  ScopedEnv release{"ZORV_CONTROLLER_RELEASE_URL",
                    fmt::format("http://127.0.0.1:{}/releases", ntohs(addr.sin_port))};
  // Points at a path inside the new temporary directory, so no corpus is present and each run
  // needs the download.
  ScopedEnv corpus{"ZORV_BENCH_CORPUS_DIR", (dir_ / "corpus").string()};
  auto payload = request({7, 8});
  for (auto& r : payload.at("runs").as_array()) {
    r.as_object()["corpus"] = bj::object{{"sha256", std::string(64, 'a')}};
  }
  auto started = command("cmd:run_benchmark", payload);
  ASSERT_TRUE(started) << started.error().to_string();
  std::this_thread::sleep_for(300ms);  // the first run's download is under way
  // Names the benchmark and no result, so it has to cover the run that is downloading as well as
  // the one behind it.
  auto cancelled = command("cmd:cancel_benchmark_session", bj::parse(R"({"benchmarkId":5})"));
  ASSERT_TRUE(cancelled) << cancelled.error().to_string();
  EXPECT_EQ(*cancelled, bj::parse(R"({"cancelled":true})"));
  // Answered after the request ended: both runs are reported cancelled, no engine, no clean-up.
  auto sent = collect_until([](const auto& s) { return count_completions(s) == 2; });
  const auto done = completions(sent);
  ASSERT_EQ(done.size(), 2u);
  for (const auto& c : done) EXPECT_EQ(c.at("error"), "Benchmark cancelled") << bj::serialize(c);
  // Checked without polling: the cancel reply comes after the request has ended, so the registry
  // must be empty by now.
  EXPECT_EQ(module_->running_requests(), 0u);
  EXPECT_EQ(launches_.load(), 0);
  for (const auto& s : sent) {
    if (s.type == "worker:benchmark_progress") {
      EXPECT_NE(s.payload.at("phase"), "cleanup");
    }
  }
  ::close(silent);
}

TEST_F(BenchPipeline, ModuleRules) {
  // A harness that runs until it is cancelled keeps the first request's claim on GPU 0.
  dir_.write("script", "phase warmup\nhang\n");
  // No gpuIds member is sent, so this request holds the default GPU 0 for as long as its harness
  // hangs.
  auto first = command("cmd:run_benchmark", request({7}, ""));
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, bj::parse(R"({"started":true})"));
  // The result ids 20 and 21 are new, so it is the GPU that refuses them, once through the default
  // and once by name. A busy GPU is an ordinary reply with started false, not an error.
  EXPECT_EQ(*command("cmd:run_benchmark", request({20}, "")),
            bj::parse(R"({"started":false,"reason":"gpu_busy"})"));
  EXPECT_EQ(*command("cmd:run_benchmark", request({21}, "[0]")),
            bj::parse(R"({"started":false,"reason":"gpu_busy"})"));
  // A result id that already runs is refused on another GPU, and that GPU is given back.
  auto twice = command("cmd:run_benchmark", request({7}, "[3]"));
  // GPU 3 is free, so the request gets past the claim and fails on the result id, this time as an
  // error. The claim on GPU 3 may be released shortly after the answer, so the loop below allows a
  // second for it.
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "result 7 is already running");
  for (int i = 0; i < 100 && bench_gpu_claims() != std::vector<std::int64_t>{0}; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(bench_gpu_claims(), (std::vector<std::int64_t>{0}));

  // One command with a payload it must refuse and the complete error text expected.
  struct Refusal {
    const char* command;
    const char* payload;
    const char* text;
  };
  // Covers a request without runs, ids out of range and a command of another module. Benchmark id
  // 0 is refused for a whole session but accepted for a single run, where the bad part is result
  // id 0.
  const Refusal refusals[] = {
      {"cmd:run_benchmark", R"({"runs":[],"recipeId":1,"engine":{"dockerImage":"i"},
        "model":{"hfRepo":"o/m"}})",
       "bad payload: cmd:run_benchmark carries no run to measure"},
      {"cmd:cancel_benchmark", R"({"benchmarkId":0,"resultId":0})",
       "bad payload: benchmarkId must be non-negative and resultId must be positive"},
      {"cmd:cancel_benchmark_session", R"({"benchmarkId":0})",
       "bad payload: benchmarkId must identify a managed benchmark session"},
      {"cmd:launch_recipe", "{}", "capability unavailable: bench owns no command cmd:launch_recipe"},
  };
  for (const auto& r : refusals) {
    auto answer = command(r.command, bj::parse(r.payload));
    ASSERT_FALSE(answer) << r.command;
    EXPECT_EQ(answer.error().to_string(), r.text);
  }
  // Benchmark id 0 with a positive result id is valid. Finding nothing to cancel is a normal
  // answer with cancelled false, so repeating a cancel does no harm.
  EXPECT_EQ(*command("cmd:cancel_benchmark", bj::parse(R"({"benchmarkId":0,"resultId":1})")),
            bj::parse(R"({"cancelled":false})"));
  EXPECT_EQ(*command("cmd:cancel_benchmark_session", bj::parse(R"({"benchmarkId":99})")),
            bj::parse(R"({"cancelled":false})"));

  // Cancelling the running one ends it as cancelled; its claim goes with it.
  collect_until([](const auto& s) {
    return std::any_of(s.begin(), s.end(), [](const Sent& m) {
      return m.type == "worker:benchmark_progress" && m.payload.at("phase") == "warmup";
    });
  });
  // Both ids must match the running pair; result 7 belongs to benchmark 5.
  EXPECT_EQ(*command("cmd:cancel_benchmark", bj::parse(R"({"benchmarkId":5,"resultId":7})")),
            bj::parse(R"({"cancelled":true})"));
  auto sent = collect_until([](const auto& s) { return count_completions(s) == 1; });
  ASSERT_EQ(count_completions(sent), 1u);
  EXPECT_EQ(completions(sent)[0].at("error"), "Benchmark cancelled");
  // The completion is sent before the claim is given back, so the check allows up to five seconds
  // for the release.
  for (int i = 0; i < 500 && !bench_gpu_claims().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(bench_gpu_claims().empty());

  // Status by the key.
  EXPECT_TRUE(module_->status(*ctx_).available);
  // Without a key the module still answers a status query and names the reason why it cannot run
  // benchmarks.
  EXPECT_EQ(BenchModule(std::nullopt).status(*ctx_).detail,
            "unavailable: no ZORV_UPDATE_PUBKEY embedded — cannot verify the bench binary");
}

// Ending the session treats the two runs differently: the one being measured is reported as
// cancelled, the one still waiting as not run because the connection was lost.
TEST_F(BenchPipeline, SessionEndCancelsAndWaitsForTheRequests) {
  dir_.write("script", "phase warmup\nhang\n");
  ASSERT_TRUE(command("cmd:run_benchmark", request({7, 8})));
  // Ending the session before this point could catch run 7 in another state; the two expected
  // texts need run 7 under way and run 8 still waiting.
  collect_until([](const auto& s) {
    return std::any_of(s.begin(), s.end(), [](const Sent& m) {
      return m.type == "worker:benchmark_progress" && m.payload.at("phase") == "warmup";
    });
  });
  // Returns only after the requests have ended, so the final check of the registry needs no
  // polling.
  runtime_.block_on(module_->on_session_end());
  auto sent = collect_until([](const auto& s) { return count_completions(s) == 2; });
  const auto done = completions(sent);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].at("error"), "Benchmark cancelled");
  EXPECT_EQ(done[1].at("error"),
            "engine session ended before this profile ran: the controller connection was lost");
  EXPECT_EQ(module_->running_requests(), 0u);
  // An empty registry ends at once.
  runtime_.block_on(module_->on_session_end());
}

}  // namespace
}  // namespace zorv::bench
