#include "link/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/async/runtime.h"
#include "gpu/backend.h"
#include "support/log_capture.h"
#include "support/stub_gpu_backend.h"
#include "support/test_controller.h"
#include "support/test_support.h"

namespace zorv {
namespace {

// A session's files under a temporary root, Docker as the engine runtime, no data gateway.
struct SessionDirs {
  test::TempDir dir;
  test::ScopedEnv identity{"ZORV_IDENTITY_DIR", (dir / "identity").string()};
  test::ScopedEnv root{"ZORV_TEST_ROOT", dir.path().string()};
  test::ScopedEnv manifest{"ZORV_MANIFEST_PATH", (dir / "manifest.json").string()};
  test::ScopedEnv gateway{"ZORV_DATA_GATEWAY", "off"};
  test::ScopedEnv runtime_kind{"ZORV_ENGINE_RUNTIME", std::nullopt};
};

// Without Docker and without GPU readings the session still registers (as no Docker, no GPUs),
// and the log says what failed on what; a GPU library that did not load at all was said at
// start-up, and is not repeated for every session.
TEST(SessionStock, DockerAndNvmlFailuresAreLogged) {
  SessionDirs env;
  const test::TempDir& dir = env.dir;
  const std::string socket = (dir / "no-docker.sock").string();
  test::ScopedEnv docker("DOCKER_HOST", "unix://" + socket);
  constexpr std::string_view kSession =
      R"({"steps":[{"wait_frames":{"count":2,"opcode":"text"}},{"close":{"code":1000}}]})";
  test::TestController controller(
      dir / "identity",
      {.script = std::string(R"({"connections":[)") + std::string(kSession) + "," +
                 std::string(kSession) + "]}",
       .quiet = true});
  struct LostGpus : test::StubGpuBackend {
    gpu::Result<std::vector<gpu::GpuInventoryEntry>> inventory() override {
      return std::unexpected(std::string("NVML nvmlDeviceGetCount_v2 failed: GPU is lost"));
    }
  };
  const std::string missing_nvml = (dir / "libnvidia-ml.so.1").string();
  struct Case {
    std::shared_ptr<gpu::GpuBackend> backend;
    std::string inventory_warning;  // empty: none
  };
  const Case cases[] = {
      {gpu::NvmlGpuBackend::load(missing_nvml), ""},
      {std::make_shared<LostGpus>(), "NVML nvmlDeviceGetCount_v2 failed: GPU is lost"},
  };
  auto identity = identity_store(dir / "identity");
  ASSERT_TRUE(identity) << identity.error().to_string();
  async::Runtime runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend->name() + " " + c.inventory_warning);
    test::LogCapture log("error");
    SessionParams params{.url = controller.url(), .identity = *identity, .gpu = c.backend};
    auto result = runtime.block_on(controller_session(std::move(params)));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(result->is<SessionEnd::Disconnected>()) << result->describe();

    auto warning = [&](std::string_view message) -> std::string {
      for (const auto& line : log.lines()) {
        if (line.level == log::Level::kWarn && line.message == message) return line.field;
      }
      return "";
    };
    const std::string docker_error = warning("Docker is unavailable for this session");
    EXPECT_NE(docker_error.find("docker socket unavailable: " + socket), std::string::npos)
        << docker_error;
    EXPECT_EQ(warning("cannot read the GPU inventory for the controller"), c.inventory_warning);
  }
}

// The first session takes over the Docker probes the process started (they were asked of the
// daemon named then) while they are fresh; a later session, or one starting after they went
// stale, asks afresh.
TEST(SessionStock, FirstSessionTakesOverTheProcessProbesWhileFresh) {
  SessionDirs env;
  const test::TempDir& dir = env.dir;
  test::TestController controller(
      dir / "identity",
      {.script = R"({"connections":[)"
                 R"({"steps":[{"wait_frames":{"count":2,"opcode":"text"}},{"close":{"code":1000}}]},)"
                 R"({"steps":[{"wait_frames":{"count":2,"opcode":"text"}},{"close":{"code":1000}}]},)"
                 R"({"steps":[{"wait_frames":{"count":2,"opcode":"text"}},{"close":{"code":1000}}]}]})",
       .quiet = true});
  std::shared_ptr<gpu::GpuBackend> backend =
      gpu::NvmlGpuBackend::load((dir / "libnvidia-ml.so.1").string());
  auto identity = identity_store(dir / "identity");
  ASSERT_TRUE(identity) << identity.error().to_string();
  async::Runtime runtime(2);

  // The socket each session's Docker warning names.
  auto session_socket = [&](const std::string& socket_now) -> std::string {
    test::ScopedEnv docker("DOCKER_HOST", "unix://" + socket_now);
    test::LogCapture log("error");
    SessionParams params{.url = controller.url(), .identity = *identity, .gpu = backend};
    auto result = runtime.block_on(controller_session(std::move(params)));
    EXPECT_TRUE(result) << result.error().to_string();
    for (const auto& line : log.lines()) {
      if (line.message == "Docker is unavailable for this session") return line.field;
    }
    return "<no warning>";
  };
  const std::string at_start = (dir / "at-start.sock").string();
  {
    test::ScopedEnv docker("DOCKER_HOST", "unix://" + at_start);
    start_first_session_probes(runtime.executor());
  }
  const std::string later = (dir / "later.sock").string();
  EXPECT_NE(session_socket(later).find(at_start), std::string::npos);
  EXPECT_NE(session_socket(later).find(later), std::string::npos);

  {
    test::ScopedEnv docker("DOCKER_HOST", "unix://" + at_start);
    start_first_session_probes(runtime.executor());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_NE(session_socket(later).find(later), std::string::npos);
}

}  // namespace
}  // namespace zorv
