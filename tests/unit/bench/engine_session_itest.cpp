// The bench's engine session against the test services' Docker daemon, with the fake engine image
// as the engine: the launch through the launch seam under the bench name, the watch noticing a
// killed engine at its next look, an OOM kill reported through the Docker-API proxy, the log
// capture of a long log, a recipe's "oom" pattern turning a failed run into the OOM outcome, the
// check between runs and the removal.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <random>
#include <thread>

#include "bench/engine_session.h"
#include "bench/failures.h"
#include "bench/run_request.h"
#include "common/async/runtime.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "support/docker_api_proxy.h"
#include "support/fake_engine_launch.h"
#include "support/module_context.h"
#include "support/sockets.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "unit/common/async/async_test_util.h"

namespace zorv::bench {
namespace {

namespace bj = boost::json;
using async::test_util::run_briefly;
using async::test_util::run_until;
using namespace std::chrono_literals;

// What the engine watch reports at its first look, 5 s after it starts; none when it reports
// nothing.
std::optional<BenchEngineExit> exit_seen_at_first_look(const BenchEngineInfo& engine) {
  time::ManualClock clock;
  test::TestIo io;
  auto [sender, receiver] = async::make_oneshot<BenchEngineExit>();
  auto watch = async::spawn(io.get_executor(), bench_engine_watch_task(engine, std::move(sender)));
  auto [rx, got] = async::test_util::start<std::optional<BenchEngineExit>>(io.get_executor(),
                                                                           receiver.receive());
  run_briefly(io);
  clock.advance(5s);
  EXPECT_TRUE(run_until(io, [&] { return got->done; })) << "the first look reports it";
  if (!got->done || !got->value) return std::nullopt;
  return *got->value;
}

class BenchEngineDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = test::fake_engine_image();
    ASSERT_FALSE(image_.empty());
    // Unique per test process: the daemon is shared with other worktrees.
    recipe_id_ = 100000 + std::random_device{}() % 800000000;
  }
  void TearDown() override {
    set_bench_engine_launcher_for_tests({});
    for (const auto& name : names_) test::run_process({test::kDockerCli, "rm", "-f", name});
  }

  RunBenchmarkPayload request(std::vector<staging::FailurePattern> patterns = {}) {
    RunBenchmarkPayload r;
    r.recipe_id = recipe_id_;
    r.runs = {{41 + static_cast<std::int64_t>(names_.size()), 9, "chat", {}, {}}};
    r.engine.docker_image = image_;
    r.engine.failure_patterns = std::move(patterns);
    r.model.hf_repo = "o/m";
    r.gpu_ids = std::vector<std::int64_t>{};
    return r;
  }

  // Launches through the seam with the test launcher: the image under the payload's name with
  // `command` (the image's own when empty).
  BenchEngineInfo launch(const RunBenchmarkPayload& r, std::vector<std::string> command = {},
                         std::string image = {}) {
    const std::uint16_t port = test::free_port();
    if (image.empty()) image = image_;
    set_bench_engine_launcher_for_tests(
        [this, port, command, image](bj::value payload, ContextPtr) {
          const std::string name(payload.at("name").as_string());
          names_.push_back(name);
          return test::run_engine_container(name, port, command, image);
        });
    auto answer = runtime_.block_on(
        launch_bench_engine(bj::value(bench_launch_payload(r)), test::module_context()));
    EXPECT_TRUE(answer) << answer.error().to_string();
    auto info = read_bench_launch_reply(*answer, BenchEngineRuntime::kDocker);
    EXPECT_TRUE(info) << info.error();
    return *info;
  }

  std::string suffix_ = test::docker_test_suffix();
  std::int64_t recipe_id_ = 0;
  std::string image_;
  std::vector<std::string> names_;
  test::TempDir dir_;
  async::Runtime runtime_{2};
};

TEST_F(BenchEngineDocker, RunsUnderItsBenchNameAndAKillIsSeenAtTheNextLook) {
  const auto r = request();
  const BenchEngineInfo engine = launch(r);
  const bj::value inspected =
      bj::parse(test::docker_cli({"inspect", engine.docker_container_id})).as_array().at(0);
  EXPECT_EQ(inspected.at("Name").as_string(), "/" + bench_engine_name(r));
  EXPECT_EQ(runtime_.block_on(check_bench_engine(engine)), BenchEngineCheck::kRunning);

  time::ManualClock clock;
  test::TestIo io;
  auto [sender, receiver] = async::make_oneshot<BenchEngineExit>();
  auto watch = async::spawn(io.get_executor(), bench_engine_watch_task(engine, std::move(sender)));
  auto [rx, got] = async::test_util::start<std::optional<BenchEngineExit>>(io.get_executor(),
                                                                           receiver.receive());
  run_briefly(io);
  clock.advance(5s);
  // The first look, 5 s in, finds it running (the inspection itself takes real time).
  for (int i = 0; i < 50; ++i) run_briefly(io);
  EXPECT_FALSE(got->done);

  test::docker_cli({"kill", engine.docker_container_id});
  // Each advance is one more look; the first one that ends after the kill reports it.
  for (int i = 0; i < 100 && !got->done; ++i) {
    clock.advance(5s);
    for (int j = 0; j < 20 && !got->done; ++j) run_briefly(io);
  }
  ASSERT_TRUE(got->done);
  ASSERT_TRUE(got->value && *got->value);
  EXPECT_EQ(**got->value, (BenchEngineExit{137, false}));
  EXPECT_TRUE(watch.finished());
  EXPECT_EQ(std::get<BenchFailed>(bench_engine_stopped_outcome(**got->value)).error,
            "Inference container exited during benchmark (exit code 137)");
}

TEST_F(BenchEngineDocker, AnOomKillThroughTheProxyAndRemovalOfTheEngine) {
  const BenchEngineInfo engine = launch(request());
  test::DockerApiProxy proxy(dir_ / "proxy.sock");
  bj::object spec;
  spec["method"] = "GET";
  spec["path"] = "/containers/[^/]+/json";
  spec["patch"] =
      bj::parse(R"({"State":{"Running":false,"Status":"exited","OOMKilled":true,"ExitCode":137}})");
  proxy.override(spec);
  test::ScopedEnv docker_host("DOCKER_HOST", "unix://" + proxy.socket().string());

  const auto seen = exit_seen_at_first_look(engine);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (BenchEngineExit{137, true}));
  EXPECT_TRUE(std::holds_alternative<BenchOom>(bench_engine_stopped_outcome(*seen)));
  EXPECT_EQ(runtime_.block_on(check_bench_engine(engine)), BenchEngineCheck::kGone)
      << "a stopped state is gone, whatever the container really does";

  proxy.clear();
  runtime_.block_on(remove_bench_engine(engine));
  EXPECT_FALSE(test::docker_container_exists(engine.docker_container_id));
  const std::string listed = test::docker_cli({"ps", "-a", "--no-trunc", "--format", "{{.ID}}"});
  EXPECT_EQ(listed.find(engine.docker_container_id), std::string::npos);
  // The CLI above went through the proxy too (DOCKER_HOST): look for the two calls in order.
  const auto requests = proxy.requests();
  const auto stop = std::find(requests.begin(), requests.end(),
                              "POST /containers/" + engine.docker_container_id + "/stop");
  ASSERT_NE(stop, requests.end());
  EXPECT_NE(std::find(stop, requests.end(), "DELETE /containers/" + engine.docker_container_id),
            requests.end());
}

TEST_F(BenchEngineDocker, ALongLogKeepsItsLastBytesOnACharacterBoundary) {
  // 10,000 lines of mostly three-byte characters, longer than 4,096 bytes in their last 200, so
  // that a plain cut at 4,096 bytes from the end would land inside a character unless moved.
  const std::string euros =
      "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
      "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  const BenchEngineInfo engine = launch(
      request(),
      {"sh", "-c", "i=0; while [ $i -lt 10000 ]; do echo \"$i :" + euros + "\"; i=$((i+1)); done"});
  test::docker_cli({"wait", engine.docker_container_id});
  const auto log = runtime_.block_on(capture_bench_engine_log(engine));
  ASSERT_TRUE(log);
  // 37-byte lines put the plain cut on the last byte of a character: one byte less is kept.
  EXPECT_EQ(log->size(), kBenchLogTextCap - 1);
  EXPECT_TRUE(text::is_valid_utf8(*log));
  EXPECT_TRUE(log->ends_with("9999 :" + euros + "\n"));
  std::string expected;
  for (int i = 9800; i < 10000; ++i) expected += fmt::format("{} :{}\n", i, euros);
  ASSERT_GT(expected.size(), kBenchLogTextCap);
  EXPECT_TRUE(expected.ends_with(*log)) << "a suffix of the last 200 lines, nothing else";
}

TEST_F(BenchEngineDocker, ARecipeOomPatternTurnsAFailedRunIntoTheOomOutcome) {
  const std::vector<staging::FailurePattern> patterns = {
      {"torch-oom", staging::EngineFailureClass::kOom, "OutOfMemoryError"}};
  const BenchEngineInfo engine = launch(
      request(patterns),
      {"sh", "-c", "echo loading weights; echo 'torch.OutOfMemoryError: CUDA error' >&2; exit 1"});
  test::docker_cli({"wait", engine.docker_container_id});
  EXPECT_EQ(runtime_.block_on(check_bench_engine(engine)), BenchEngineCheck::kGone);
  const BenchOutcome failed = bench_engine_stopped_outcome({1, false});
  const BenchOutcome outcome = runtime_.block_on(attach_bench_engine_log(failed, engine, patterns));
  const auto* oom = std::get_if<BenchOom>(&outcome);
  ASSERT_TRUE(oom);
  EXPECT_EQ(oom->error, "Inference container exited during benchmark (exit code 1)");
  ASSERT_TRUE(oom->classification);
  EXPECT_EQ(oom->classification->pattern_id, "torch-oom");
  EXPECT_EQ(oom->classification->evidence, "torch.OutOfMemoryError: CUDA error");
  // Both streams, in the order the daemon stored them.
  ASSERT_TRUE(oom->error_logs);
  EXPECT_NE(oom->error_logs->find("loading weights\n"), std::string::npos);
  EXPECT_NE(oom->error_logs->find("torch.OutOfMemoryError: CUDA error\n"), std::string::npos);

  // Without Docker: no log, no classification, the outcome as it was, and no removal.
  {
    test::ScopedEnv docker_host("DOCKER_HOST", "unix://" + (dir_ / "none.sock").string());
    const BenchOutcome unchanged =
        runtime_.block_on(attach_bench_engine_log(failed, engine, patterns));
    EXPECT_EQ(unchanged, failed);
    EXPECT_EQ(runtime_.block_on(check_bench_engine(engine)), BenchEngineCheck::kUnknown);
    runtime_.block_on(remove_bench_engine(engine));
  }
  EXPECT_TRUE(test::docker_container_exists(engine.docker_container_id))
      << "without Docker the container stays";
}

// The static fake engine in the busybox image (fake_engine_image.py --stream).
std::string stream_engine_image() {
  static const std::string name = [] {
    auto made = test::run_process(
        {"/usr/bin/python3", std::string(ZORV_SOURCE_DIR) + "/tests/support/fake_engine_image.py",
         "--stream", std::string(ZORV_BINARY_DIR) + "/tests/fakes/fake_engine/fake_engine"});
    std::string out = made.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return made.exit_code == 0 ? out : std::string();
  }();
  return name;
}

TEST_F(BenchEngineDocker, TheStreamingFakeEngineDiesAfterItsAnswerAndItsLastWordsClassifyIt) {
  const std::string image = stream_engine_image();
  ASSERT_FALSE(image.empty()) << "the streaming engine image could not be made";
  const std::vector<staging::FailurePattern> patterns = {
      {"torch-oom", staging::EngineFailureClass::kOom, "OutOfMemoryError"}};
  const BenchEngineInfo engine =
      launch(request(patterns),
             {"--model", "bench-model", "--tokens", "4", "--exit-after", "1", "--exit-code", "3",
              "--say", "engine ready", "--say-on-exit",
              "torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB"},
             image);
  const std::string base = fmt::format("http://{}:{}", engine.engine_host, engine.api_port);
  std::string models;
  for (int i = 0; i < 500 && models.find("bench-model") == std::string::npos; ++i) {
    models = test::run_process({"/usr/bin/curl", "-s", "-m", "2", base + "/v1/models"}).out;
    if (models.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(models.find(R"("id":"bench-model")"), std::string::npos) << models;
  const std::string answer =
      test::run_process({"/usr/bin/curl", "-s", "-N", "-m", "10", "-X", "POST", "-d",
                         R"({"model":"bench-model","messages":[],"stream":true})",
                         base + "/v1/chat/completions"})
          .out;
  EXPECT_NE(answer.find(R"("content":"tok3 ")"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("data: [DONE]\n\n")) << answer;
  EXPECT_EQ(test::docker_cli({"wait", engine.docker_container_id}), "3");

  EXPECT_EQ(exit_seen_at_first_look(engine), (BenchEngineExit{3, false}));
  const BenchOutcome outcome = runtime_.block_on(
      attach_bench_engine_log(bench_engine_stopped_outcome({3, false}), engine, patterns));
  const auto* oom = std::get_if<BenchOom>(&outcome);
  ASSERT_TRUE(oom);
  EXPECT_EQ(oom->error, "Inference container exited during benchmark (exit code 3)");
  EXPECT_EQ(
      oom->error_logs,
      "engine ready\ntorch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB\n");
  runtime_.block_on(remove_bench_engine(engine));
  EXPECT_FALSE(test::docker_container_exists(engine.docker_container_id));
}

}  // namespace
}  // namespace zorv::bench
