#include "gateway/containerd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/async/runtime.h"
#include "gateway/proto/containerd_images.pb.h"
#include "support/test_support.h"
#include "unit/docker/scripted_server.h"
#include "unit/gateway/fake_containerd.h"

namespace zorv::gateway {
namespace {

namespace images = containerd::services::images::v1;
using test::FakeContainerd;
using test::ScopedEnv;
using test::TempDir;
using ListResult = std::expected<images::ListImagesResponse, ContainerdCallError>;

const std::filesystem::path kRunContainerd = "/run/containerd/containerd.sock";
const std::filesystem::path kDockerContainerd = "/run/docker/containerd/containerd.sock";

TEST(FindContainerdSocketTest, OverrideFirstWhenNotBlank) {
  using Paths = std::vector<std::filesystem::path>;
  struct Case {
    std::optional<std::string> value;
    Paths expected;
  };
  const Case cases[] = {
      {std::nullopt, {kRunContainerd, kDockerContainerd}},
      {"", {kRunContainerd, kDockerContainerd}},
      {" \t\n", {kRunContainerd, kDockerContainerd}},
      {"\xE3\x80\x80", {kRunContainerd, kDockerContainerd}},  // U+3000 is white space too
      {"/x/c.sock", {"/x/c.sock", kRunContainerd, kDockerContainerd}},
      {" /x/c.sock ", {" /x/c.sock ", kRunContainerd, kDockerContainerd}},  // used as given
      {"/x/\xff.sock", {kRunContainerd, kDockerContainerd}},                // not UTF-8: not set
  };
  for (const auto& c : cases) {
    ScopedEnv env("ZORV_CONTAINERD_SOCKET", c.value);
    EXPECT_EQ(find_containerd_socket(), c.expected) << c.value.value_or("(unset)");
  }
}

class ContainerdClientTest : public ::testing::Test {
 protected:
  TempDir dir_;
  async::Runtime runtime_{1};

  std::expected<ContainerdChannel, std::string> connect(std::vector<std::filesystem::path> paths) {
    return runtime_.block_on(connect_containerd_channel(std::move(paths)));
  }

  ListResult list(const ContainerdChannel& channel,
                  std::chrono::milliseconds deadline = kContainerdCallDeadline) {
    images::ListImagesRequest request;
    return runtime_.block_on(call_containerd<images::ListImagesResponse>(
        channel, std::string(kImagesListMethod), request, deadline));
  }

  // A socket file with nothing listening behind it.
  std::filesystem::path stale_socket(const std::string& name) {
    auto path = dir_ / name;
    ::close(test::listen_unix(path));
    return path;
  }
};

TEST_F(ContainerdClientTest, NoCandidatePresent) {
  auto channel = connect({dir_ / "a.sock", dir_ / "b.sock"});
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error(), "containerd socket not found");
  EXPECT_EQ(connect({}).error(), "containerd socket not found");
}

TEST_F(ContainerdClientTest, StaleCandidatesAreListedInOrder) {
  auto first = stale_socket("first.sock");
  auto second = stale_socket("second.sock");
  auto one = connect({dir_ / "missing.sock", first});
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(),
            "containerd socket unavailable (" + first.string() + ": Connection refused)");

  auto both = connect({first, dir_ / "missing.sock", second});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(), "containerd socket unavailable (" + first.string() +
                              ": Connection refused; " + second.string() + ": Connection refused)");
}

TEST_F(ContainerdClientTest, FailureTextShowsABrokenPathAsText) {
  auto path = stale_socket("ctd-\xff.sock");
  auto channel = connect({path});
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error(), "containerd socket unavailable (" + (dir_ / "").string() +
                                 "ctd-\xEF\xBF\xBD.sock: Connection refused)");
}

TEST_F(ContainerdClientTest, FirstLiveCandidateWinsAndListCarriesTheNamespace) {
  auto stale = stale_socket("stale.sock");
  // A space and a percent sign: the socket path must reach gRPC unmangled.
  auto live = dir_ / "live 100%.sock";
  FakeContainerd server(live);
  server.answer(grpc::Status::OK, {"docker.io/library/busybox:latest"});

  auto channel = connect({dir_ / "missing.sock", live, stale});
  ASSERT_TRUE(channel.has_value()) << channel.error();
  EXPECT_EQ(channel->socket_path(), live);
  auto listed = list(*channel);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_EQ(listed->images_size(), 1);
  EXPECT_EQ(listed->images(0).name(), "docker.io/library/busybox:latest");
  ASSERT_TRUE(list(*channel).has_value());  // one channel, several calls
  EXPECT_EQ(server.namespaces(), (std::vector<std::string>{"moby", "moby"}));
  EXPECT_EQ(server.filters_seen(), 0);
}

TEST_F(ContainerdClientTest, StatusReachesTheCaller) {
  auto path = dir_ / "c.sock";
  FakeContainerd server(path);
  server.answer(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "namespace moby is private"));
  auto channel = connect({path});
  ASSERT_TRUE(channel.has_value()) << channel.error();
  auto listed = list(*channel);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, ContainerdCallError::Kind::kStatus);
  EXPECT_EQ(listed.error().code, static_cast<int>(grpc::StatusCode::PERMISSION_DENIED));
  EXPECT_EQ(listed.error().text(), "PERMISSION_DENIED: namespace moby is private");

  // A server that answers UNAVAILABLE itself is a status, not a transport failure.
  server.answer(grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down"));
  listed = list(*channel);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().text(), "UNAVAILABLE: shutting down");
}

TEST_F(ContainerdClientTest, ChannelThatNeverBecomesReady) {
  auto path = dir_ / "c.sock";
  std::optional<ContainerdChannel> channel;
  {
    FakeContainerd server(path);
    auto connected = connect({path});
    ASSERT_TRUE(connected.has_value()) << connected.error();
    channel = std::move(*connected);
    server.stop();
  }
  std::filesystem::remove(path);
  const auto started = std::chrono::steady_clock::now();
  auto listed = list(*channel);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, ContainerdCallError::Kind::kNotReady);
  EXPECT_TRUE(listed.error().text().starts_with("containerd service unavailable: "))
      << listed.error().text();
  EXPECT_GT(listed.error().text().size(), std::string("containerd service unavailable: ").size());
  // A failed connection ends the wait; it does not sit out the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kContainerdCallDeadline / 2);
}

TEST(GrpcStatusTextTest, NameAndMessage) {
  EXPECT_EQ(grpc_status_text(5, "image not found"), "NOT_FOUND: image not found");
  EXPECT_EQ(grpc_status_text(16, ""), "UNAUTHENTICATED");
  EXPECT_EQ(grpc_status_text(99, "odd"), "status 99: odd");
  EXPECT_EQ(
      (ContainerdCallError{ContainerdCallError::Kind::kNotReady, 14, "connection refused"}).text(),
      "containerd service unavailable: connection refused");
}

}  // namespace
}  // namespace zorv::gateway
