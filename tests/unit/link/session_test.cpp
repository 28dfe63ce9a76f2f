#include "link/session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/async/runtime.h"
#include "gpu/backend.h"
#include "support/log_capture.h"
#include "support/test_controller.h"
#include "support/test_support.h"

namespace zorv {
namespace {

// Without Docker and without NVML the session still registers (as no Docker, no GPUs), and the
// log says what failed on what.
TEST(SessionStock, DockerAndNvmlFailuresAreLogged) {
  test::TempDir dir;
  test::ScopedEnv identity_env("ZORV_IDENTITY_DIR", (dir / "identity").string());
  test::ScopedEnv root("ZORV_TEST_ROOT", dir.path().string());
  test::ScopedEnv manifest("ZORV_MANIFEST_PATH", (dir / "manifest.json").string());
  test::ScopedEnv gateway("ZORV_DATA_GATEWAY", "off");
  test::ScopedEnv runtime_kind("ZORV_ENGINE_RUNTIME", std::nullopt);
  const std::string socket = (dir / "no-docker.sock").string();
  test::ScopedEnv docker("DOCKER_HOST", "unix://" + socket);
  test::TestController controller(
      dir / "identity",
      {.script = R"({"connections":[{"steps":[{"wait_frames":{"count":2,"opcode":"text"}},)"
                 R"({"close":{"code":1000}}]}]})",
       .quiet = true});
  const std::string missing_nvml = (dir / "libnvidia-ml.so.1").string();
  std::shared_ptr<gpu::GpuBackend> backend = gpu::NvmlGpuBackend::load(missing_nvml);
  auto identity = identity_store(dir / "identity");
  ASSERT_TRUE(identity) << identity.error().to_string();

  test::LogCapture log("error");
  async::Runtime runtime(2);
  SessionParams params{.url = controller.url(), .identity = *identity, .gpu = backend};
  auto result = runtime.block_on(controller_session(std::move(params)));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(result->is<SessionEnd::Disconnected>()) << result->describe();

  auto warning = [&](std::string_view message) -> std::string {
    for (const auto& line : log.lines()) {
      if (line.level == log::Level::kWarn && line.message == message) return line.field;
    }
    return "<no such warning>";
  };
  const std::string docker_error = warning("Docker is unavailable for this session");
  EXPECT_NE(docker_error.find("docker socket unavailable: " + socket), std::string::npos)
      << docker_error;
  const std::string nvml_error = warning("cannot read the GPU inventory for the controller");
  EXPECT_NE(nvml_error.find("NVML init failed: "), std::string::npos) << nvml_error;
  EXPECT_NE(nvml_error.find(missing_nvml), std::string::npos) << nvml_error;
}

}  // namespace
}  // namespace zorv
