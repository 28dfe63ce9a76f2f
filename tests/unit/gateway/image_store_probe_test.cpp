/*
 * Tests the probe that finds out whether Docker keeps its images in containerd and whether that
 * image list can be read. It asks Docker for its info first; when the driver status names a
 * containerd snapshotter, it goes on to the containerd socket and lists the images of namespace
 * moby. A scripted Docker server and a FakeContainerd on sockets in a temporary folder let each
 * test choose where this chain ends.
 */
#include "gateway/image_store_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/async/runtime.h"
#include "support/test_support.h"
#include "unit/docker/scripted_server.h"
#include "unit/gateway/fake_containerd.h"

namespace zorv::gateway {
namespace {

using test::FakeContainerd;
using test::ScopedEnv;
using test::ScriptedServer;
using test::TempDir;
using Rows = std::vector<std::vector<std::string>>;

TEST(UsesContainerdSnapshotterTest, AnyTextOfAnyPair) {
  struct Case {
    std::optional<Rows> driver_status;
    bool expected;
  };
  // A match in any position of any row counts, but it must stand at the start of the text and in
  // the same case: a leading space or capitals fail. The version after the last dot is free, as v2
  // shows.
  const Case cases[] = {
      {Rows{{"driver-type", "io.containerd.snapshotter.v1"}}, true},
      {Rows{{"Backing Filesystem", "extfs"}, {"io.containerd.snapshotter.v1.overlayfs", "x"}},
       true},
      {Rows{{"a", "b", "io.containerd.snapshotter.v2"}}, true},
      {Rows{{"Backing Filesystem", "extfs"}, {"Supports d_type", "true"}}, false},
      {Rows{{"driver-type", "io.containerd.snapshotter"}}, false},  // the prefix ends with "."
      {Rows{{"driver-type", " io.containerd.snapshotter.v1"}}, false},
      {Rows{{"driver-type", "IO.CONTAINERD.SNAPSHOTTER.V1"}}, false},
      {Rows{}, false},
      {std::nullopt, false},  // no DriverStatus at all
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uses_containerd_snapshotter(docker::SystemInfo{c.driver_status}), c.expected)
        << ::testing::PrintToString(c.driver_status);
  }
}

std::string info_answer(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
}

const std::string kSnapshotterInfo = info_answer(
    R"({"Driver":"overlayfs","DriverStatus":[["driver-type","io.containerd.snapshotter.v1"]]})");

class ImageStoreProbeTest : public ::testing::Test {
 protected:
  // Must stay ahead of the two paths, which are built from it: members are initialised in the
  // order they are declared.
  TempDir dir_;
  std::filesystem::path docker_ = dir_ / "docker.sock";
  std::filesystem::path containerd_ = dir_ / "containerd.sock";
  async::Runtime runtime_{1};

  std::expected<std::string, std::string> probe() {
    // No test creates none.sock, so the probe has to pass over a missing first candidate and go on
    // to the second.
    return runtime_.block_on(
        probe_containerd_image_store(docker_, {dir_ / "none.sock", containerd_}));
  }
};

TEST_F(ImageStoreProbeTest, DockerWithoutTheContainerdStore) {
  // No Docker at all.
  EXPECT_EQ(probe(), std::unexpected(std::string(kNotContainerdImageStore)));
  ScriptedServer docker(
      docker_,
      {{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 17\r\n\r\n{\"message\":\"no\"}\n"},
       {info_answer(R"({"Driver":"overlay2","DriverStatus":[["Backing Filesystem","extfs"]]})")},
       {info_answer(R"({"Driver":"overlay2"})")},
       {info_answer(R"({"DriverStatus":"io.containerd.snapshotter.v1"})")}});
  // /info fails; a classic driver; no DriverStatus; a DriverStatus of the wrong shape.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(probe(), std::unexpected(std::string(kNotContainerdImageStore))) << i;
  }
  // Four probes made four requests, so a failed /info is not asked for again.
  EXPECT_EQ(docker.requests().size(), 4u);
}

TEST_F(ImageStoreProbeTest, ContainerdSocketProblems) {
  // One answer for each of the two probes, as every probe starts by asking Docker.
  ScriptedServer docker(docker_, {{kSnapshotterInfo}, {kSnapshotterInfo}});
  EXPECT_EQ(probe(), std::unexpected(std::string("containerd socket not found")));
  ::close(test::listen_unix(containerd_));
  // Closing the listener leaves its socket file behind with nobody accepting. The path now exists,
  // so the error changes from not found to refused and names that path.
  EXPECT_EQ(probe(), std::unexpected("containerd socket unavailable (" + containerd_.string() +
                                     ": Connection refused)"));
}

TEST_F(ImageStoreProbeTest, NamespaceReadableOrRefused) {
  ScriptedServer docker(docker_, {{kSnapshotterInfo}, {kSnapshotterInfo}});
  FakeContainerd containerd(containerd_);
  containerd.answer(grpc::Status::OK, {"docker.io/library/busybox:latest"});
  EXPECT_EQ(probe(), std::string("containerd namespace moby is readable"));
  containerd.answer(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "access denied"));
  EXPECT_EQ(
      probe(),
      std::unexpected(std::string("containerd namespace moby: PERMISSION_DENIED: access denied")));
  // Each List call carried the namespace exactly once; a doubled header would read "moby
  // (repeated)".
  EXPECT_EQ(containerd.namespaces(), (std::vector<std::string>{"moby", "moby"}));
  EXPECT_EQ(containerd.filters_seen(), 0);
}

TEST_F(ImageStoreProbeTest, LocalDefaultsFromTheEnvironment) {
  ScriptedServer docker(docker_, {{kSnapshotterInfo}});
  FakeContainerd containerd(containerd_);
  ScopedEnv host("DOCKER_HOST", "unix://" + docker_.string());
  ScopedEnv socket("ZORV_CONTAINERD_SOCKET", containerd_.string());
  EXPECT_EQ(runtime_.block_on(probe_containerd_image_store()),
            std::string("containerd namespace moby is readable"));
  // Confirms that the scripted server was the Docker asked, not one running on the machine.
  EXPECT_EQ(docker.requests().size(), 1u);
}

}  // namespace
}  // namespace zorv::gateway
