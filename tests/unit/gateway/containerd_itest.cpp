// Against the Docker daemon of the test services and its own containerd: the gRPC path end to end
// in the namespace "moby", and the image-store verdict as `docker info` sees the daemon.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "common/async/runtime.h"
#include "docker/client.h"
#include "gateway/containerd.h"
#include "gateway/image_store_probe.h"
#include "gateway/proto/containerd_images.pb.h"
#include "support/test_support.h"

namespace zorv::gateway {
namespace {

namespace images = containerd::services::images::v1;
using test::ScopedEnv;
using test::TempDir;

const std::filesystem::path kDockerContainerd = "/run/docker/containerd/containerd.sock";

class ContainerdServiceTest : public ::testing::Test {
 protected:
  // Checked per test: a failure in SetUpTestSuite would count as skipped tests, not failed ones.
  void SetUp() override {
    if (!std::filesystem::exists(kDockerContainerd)) {
      GTEST_FAIL() << "dockerd's containerd is not listening at " << kDockerContainerd
                   << "; start the test services with scripts/test-services start";
    }
  }

  TempDir dir_;
  async::Runtime runtime_{1};
};

TEST_F(ContainerdServiceTest, ListsImagesInTheDockerNamespace) {
  // An override that does not exist is skipped without a trace; the defaults follow.
  ScopedEnv socket("ZORV_CONTAINERD_SOCKET", (dir_ / "missing.sock").string());
  auto channel = runtime_.block_on(connect_containerd_channel());
  ASSERT_TRUE(channel.has_value()) << channel.error();
  EXPECT_EQ(channel->socket_path(), kDockerContainerd);

  images::ListImagesRequest request;
  auto listed = runtime_.block_on(call_containerd<images::ListImagesResponse>(
      *channel, std::string(kImagesListMethod), request));
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  // The same images ctr sees in the namespace "moby".
  auto ctr = test::run_process(
      {"/usr/bin/ctr", "-a", kDockerContainerd.string(), "-n", "moby", "images", "ls", "-q"});
  ASSERT_EQ(ctr.exit_code, 0) << ctr.err;
  std::set<std::string> expected;
  std::istringstream lines(ctr.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) expected.insert(line);
  }
  std::set<std::string> names;
  for (const auto& image : listed->images()) names.insert(image.name());
  EXPECT_EQ(names, expected);
}

TEST_F(ContainerdServiceTest, UnknownMethodIsAStatus) {
  auto channel = runtime_.block_on(connect_containerd_channel({kDockerContainerd}));
  ASSERT_TRUE(channel.has_value()) << channel.error();
  images::ListImagesRequest request;
  auto listed = runtime_.block_on(call_containerd<images::ListImagesResponse>(
      *channel, "/containerd.services.images.v1.Images/NoSuchCall", request));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, ContainerdCallError::Kind::kStatus);
  EXPECT_TRUE(listed.error().text().starts_with("UNIMPLEMENTED")) << listed.error().text();
}

TEST_F(ContainerdServiceTest, ProbeVerdictMatchesDockerInfo) {
  auto docker = docker::Client::connect(docker::local_socket_path());
  ASSERT_TRUE(docker.has_value()) << docker.error().message
                                  << "; start the test services with scripts/test-services start";
  auto run = test::run_process({"/usr/bin/docker", "info", "--format", "{{json .DriverStatus}}"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const bool snapshotter = run.out.find("\"io.containerd.snapshotter.") != std::string::npos;

  auto verdict = runtime_.block_on(probe_containerd_image_store());
  if (snapshotter) {
    EXPECT_EQ(verdict, std::string("containerd namespace moby is readable"));
  } else {
    EXPECT_EQ(verdict, std::unexpected(std::string(kNotContainerdImageStore)));
  }
}

TEST_F(ContainerdServiceTest, ProbeWithoutContainerdSockets) {
  // The Docker daemon is the real one; containerd is looked for where it is not. Only a daemon
  // on the containerd store gets as far as the sockets.
  auto run = test::run_process({"/usr/bin/docker", "info", "--format", "{{json .DriverStatus}}"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const bool snapshotter = run.out.find("\"io.containerd.snapshotter.") != std::string::npos;
  auto verdict = runtime_.block_on(
      probe_containerd_image_store(docker::local_socket_path(), {dir_ / "containerd.sock"}));
  EXPECT_EQ(verdict, std::unexpected(std::string(snapshotter ? "containerd socket not found"
                                                             : kNotContainerdImageStore)));
}

}  // namespace
}  // namespace zorv::gateway
