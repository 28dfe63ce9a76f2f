/*
 * Checks how a client finds and calls containerd over a Unix socket, and how blobs are opened
 * straight from its content store. Socket tests go from a list of candidate paths to one channel
 * and then to calls on it, against either a FakeContainerd or a socket file nobody listens on. A
 * failed call comes back as a status the server sent or as a channel that never became ready, and
 * the tests keep the two apart. The fixture's helpers block until the asynchronous work is done,
 * so each test reads in sequence. The content store tests need no server, only files in a
 * temporary directory.
 */
#include "gateway/containerd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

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

// The defaults in the order they are tried. The search test expects both whether or not they exist
// on the machine, since finding candidates only lists paths; connecting decides which one is
// usable.
const std::filesystem::path kRunContainerd = "/run/containerd/containerd.sock";
const std::filesystem::path kDockerContainerd = "/run/docker/containerd/containerd.sock";

// An override goes in front of the defaults and does not replace them, so a wrong setting still
// leaves the usual sockets to try.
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

// Tests hand over their candidates explicitly, so neither ZORV_CONTAINERD_SOCKET nor a containerd
// running on the machine affects the outcome.
class ContainerdClientTest : public ::testing::Test {
 protected:
  // Declared before the runtime and so destroyed after it: the directory outlives the runtime's
  // work on sockets inside it.
  TempDir dir_;
  async::Runtime runtime_{1};

  std::expected<ContainerdChannel, std::string> connect(std::vector<std::filesystem::path> paths) {
    return runtime_.block_on(connect_containerd_channel(std::move(paths)));
  }

  // The request sets no filters, so it asks for the full list. It is a local that the call uses
  // while running, which works because block_on returns only after the call has ended.
  ListResult list(const ContainerdChannel& channel,
                  std::chrono::milliseconds deadline = kContainerdCallDeadline) {
    images::ListImagesRequest request;
    return runtime_.block_on(call_containerd<images::ListImagesResponse>(
        channel, std::string(kImagesListMethod), request, deadline));
  }

  // A socket file with nothing listening behind it.
  std::filesystem::path stale_socket(const std::string& name) {
    // Closing a listening Unix socket does not remove its file. The path still exists, but
    // connecting to it is refused, as after a daemon that died without cleaning up.
    auto path = dir_ / name;
    ::close(test::listen_unix(path));
    return path;
  }
};

TEST_F(ContainerdClientTest, NoCandidatePresent) {
  auto channel = connect({dir_ / "a.sock", dir_ / "b.sock"});
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error(), "containerd socket not found");
  // An empty list reads the same as a list in which nothing exists; the defaults are not filled in
  // for it.
  EXPECT_EQ(connect({}).error(), "containerd socket not found");
}

TEST_F(ContainerdClientTest, StaleCandidatesAreListedInOrder) {
  auto first = stale_socket("first.sock");
  auto second = stale_socket("second.sock");
  // The missing path is passed over and not named in the error; only the candidate that was there
  // and refused is reported.
  auto one = connect({dir_ / "missing.sock", first});
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error(),
            "containerd socket unavailable (" + first.string() + ": Connection refused)");

  // The reasons are joined with "; " in candidate order, and the missing path between them leaves
  // no gap in the text.
  auto both = connect({first, dir_ / "missing.sock", second});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(), "containerd socket unavailable (" + first.string() +
                              ": Connection refused; " + second.string() + ": Connection refused)");
}

TEST_F(ContainerdClientTest, FailureTextShowsABrokenPathAsText) {
  // Linux allows the byte 0xFF in a file name, but it is not valid UTF-8. The connection has to
  // use the raw path, while the message shows U+FFFD in place of the byte.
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
  // The server is up before connect() runs, since the candidates are tried at that moment.
  FakeContainerd server(live);
  server.answer(grpc::Status::OK, {"docker.io/library/busybox:latest"});

  // The missing path is skipped and the live one taken. The stale socket stands after it, so its
  // refusal must not spoil the result.
  auto channel = connect({dir_ / "missing.sock", live, stale});
  ASSERT_TRUE(channel.has_value()) << channel.error();
  EXPECT_EQ(channel->socket_path(), live);
  auto listed = list(*channel);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_EQ(listed->images_size(), 1);
  EXPECT_EQ(listed->images(0).name(), "docker.io/library/busybox:latest");
  ASSERT_TRUE(list(*channel).has_value());  // one channel, several calls
  // One entry for each of the two list() calls: the namespace travels with every call and is not
  // something the channel sends once.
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
  // The code is kept as a plain integer, hence the cast of gRPC's enum for the comparison.
  EXPECT_EQ(listed.error().code, static_cast<int>(grpc::StatusCode::PERMISSION_DENIED));
  EXPECT_EQ(listed.error().text(), "PERMISSION_DENIED: namespace moby is private");

  // A server that answers UNAVAILABLE itself is a status, not a transport failure.
  server.answer(grpc::Status(grpc::StatusCode::UNAVAILABLE, "shutting down"));
  listed = list(*channel);
  ASSERT_FALSE(listed.has_value());
  // gRPC uses UNAVAILABLE for its own connection failures too, so the code alone does not tell who
  // failed. The text shows the difference: a channel that is not ready would start with
  // "containerd service unavailable: ".
  EXPECT_EQ(listed.error().text(), "UNAVAILABLE: shutting down");
}

TEST_F(ContainerdClientTest, ChannelThatNeverBecomesReady) {
  auto path = dir_ / "c.sock";
  // Held outside the block so that the channel outlives the server it was connected to.
  std::optional<ContainerdChannel> channel;
  {
    FakeContainerd server(path);
    auto connected = connect({path});
    ASSERT_TRUE(connected.has_value()) << connected.error();
    channel = std::move(*connected);
    server.stop();
  }
  // With the server stopped and the socket file gone, a reconnect has nothing to reach.
  std::filesystem::remove(path);
  const auto started = std::chrono::steady_clock::now();
  auto listed = list(*channel);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind, ContainerdCallError::Kind::kNotReady);
  EXPECT_TRUE(listed.error().text().starts_with("containerd service unavailable: "))
      << listed.error().text();
  // Some cause must follow the prefix; its wording comes from gRPC and is not fixed here.
  EXPECT_GT(listed.error().text().size(), std::string("containerd service unavailable: ").size());
  // A failed connection ends the wait; it does not sit out the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kContainerdCallDeadline / 2);
}

TEST(GrpcStatusTextTest, NameAndMessage) {
  // 5 and 16 are standard gRPC codes and print by name. 99 is outside the standard range and
  // prints as a number, and an empty message drops the colon as well.
  EXPECT_EQ(grpc_status_text(5, "image not found"), "NOT_FOUND: image not found");
  EXPECT_EQ(grpc_status_text(16, ""), "UNAUTHENTICATED");
  EXPECT_EQ(grpc_status_text(99, "odd"), "status 99: odd");
  EXPECT_EQ(
      (ContainerdCallError{ContainerdCallError::Kind::kNotReady, 14, "connection refused"}).text(),
      "containerd service unavailable: connection refused");
}

// The store file is served only when it is what containerd describes, reached without a link.
TEST(ContentStoreFileTest, OpensOnlyARegularFileOfTheSizeWithoutLinks) {
  // Well formed, with the 64 hex digits of a SHA-256, but not the hash of the bytes below. The
  // first case still opens, so opening checks the kind of file and its size, not its content.
  const std::string hex(64, 'a');
  const std::string digest = "sha256:" + hex;
  const std::string bytes = "content bytes";
  using Setup = std::function<void(const TempDir&)>;
  struct Case {
    std::string what;
    Setup setup;
    std::expected<void, ContentFileMiss> want;
  };
  const auto blob = std::filesystem::path("root/blobs/sha256") / hex;
  const Case cases[] = {
      {"the file", [&](const TempDir& d) { d.write(blob, bytes); }, {}},
      {"another size", [&](const TempDir& d) { d.write(blob, bytes + "!"); },
       std::unexpected(ContentFileMiss::kWrongSize)},
      {"no file", [&](const TempDir& d) { d.write("root/blobs/sha256/other", bytes); },
       std::unexpected(ContentFileMiss::kMissing)},
      {"no store", [](const TempDir&) {}, std::unexpected(ContentFileMiss::kMissing)},
      {"a link to the file",
       [&](const TempDir& d) {
         // The target has the right bytes and size, so the link itself is the only thing left to
         // refuse.
         d.write("root/blobs/sha256/real", bytes);
         std::filesystem::create_symlink("real", d / blob);
       },
       std::unexpected(ContentFileMiss::kRefused)},
      {"a link on the way",
       [&](const TempDir& d) {
         // Here the last part of the path is a regular file and the link is a directory above it.
         // Looking only at the final name would let this through, so each step of the way has to
         // be checked.
         d.write(std::filesystem::path("elsewhere/sha256") / hex, bytes);
         std::filesystem::create_directories(d / "root");
         std::filesystem::create_symlink(d / "elsewhere", d / "root/blobs");
       },
       std::unexpected(ContentFileMiss::kRefused)},
      {"a directory", [&](const TempDir& d) { std::filesystem::create_directories(d / blob); },
       std::unexpected(ContentFileMiss::kRefused)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.setup(dir);
    auto opened = open_content_file(dir / "root", digest, bytes.size());
    // Must stop the test on a mismatch: the lines below read c.want.error(), which is valid only
    // when the case expects a failure.
    ASSERT_EQ(opened.has_value(), c.want.has_value());
    if (!opened) {
      EXPECT_EQ(opened.error(), c.want.error());
      continue;
    }
    std::string read(bytes.size(), '\0');
    EXPECT_EQ(::pread(opened->get(), read.data(), read.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(read, bytes);
  }
  // A digest whose hex could climb out of the store is never opened.
  TempDir dir;
  // "sha256/../sha256/x" leads back to this very file, which exists and has the right size. Only a
  // check of the digest's form can turn it down.
  dir.write("root/blobs/sha256/x", bytes);
  EXPECT_FALSE(open_content_file(dir / "root", "sha256:../sha256/x", bytes.size()).has_value());
}

// A FIFO where a blob belongs is refused before anything opens it for reading, which would wait
// for a writer for good.
TEST(ContentStoreFileTest, AFifoInPlaceOfABlobIsRefusedWithoutWaiting) {
  const std::string hex(64, 'b');
  TempDir dir;
  std::filesystem::create_directories(dir / "root/blobs/sha256");
  const std::string fifo = (dir / "root/blobs/sha256" / hex).string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on its own thread so that the test can give up waiting. The size passed is 0, which is
  // what a FIFO reports, so the refusal has to come from the file type and not from the size.
  auto opening = std::async(std::launch::async, [root = dir / "root", hex] {
    return open_content_file(root, "sha256:" + hex, 0);
  });
  if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Opening a FIFO for both reading and writing does not block on Linux and supplies the writer
    // a stuck open waits for. It has to happen before the wait: a future from std::async also
    // blocks in its destructor, so leaving without it would hang the test instead of failing it.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    opening.wait();
    if (writer >= 0) ::close(writer);
    FAIL() << "the open waited for a writer";
  }
  auto opened = opening.get();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), ContentFileMiss::kRefused);
}

}  // namespace
}  // namespace zorv::gateway
