// Uploads against the fake RPC server with a write side (tests/support/fake_nfs_write_server.py):
// partial WRITE replies, replies that promise less than FILE_SYNC, and a server that accepts none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/json/json.h"
#include "cache/nfs_seed.h"
#include "nfs/write.h"
#include "support/nfs_origin.h"
#include "support/test_io.h"
#include "support/test_support.h"

namespace zorv::cache::nfs {
namespace {

// The write-side fake as a child process; stops with the test.
class FakeWriteServer {
 public:
  explicit FakeWriteServer(const std::string& config_json) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script =
          std::string(ZORV_SOURCE_DIR) + "/tests/support/fake_nfs_write_server.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), config_json.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {0};
    unsigned p = 0;
    if (f && std::fgets(line, sizeof(line), f) && std::sscanf(line, "port %u", &p) == 1)
      port_ = static_cast<std::uint16_t>(p);
    if (f) std::fclose(f);
  }
  ~FakeWriteServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeWriteServer(const FakeWriteServer&) = delete;
  FakeWriteServer& operator=(const FakeWriteServer&) = delete;

  NfsOriginConfig config() const {
    NfsOriginConfig c;
    c.host = "127.0.0.1";
    c.export_path = "/fake";
    c.nfs_port = port_;
    c.mount_port = port_;
    return c;
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

std::vector<boost::json::object> write_calls(const std::filesystem::path& log) {
  std::vector<boost::json::object> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) out.push_back(json::parse(line)->as_object());
  return out;
}

TEST(NfsUploadFaults, PartialWritesCommitsAndZeroCounts) {
  struct Case {
    std::string what;
    std::string config;  // without the log path
    std::string calls;   // compact JSON of the logged calls
    std::optional<std::string> error;
  } cases[] = {
      {"partial replies continue at the next offset", R"("write_accept":4)",
       R"([{"offset":0,"count":10,"stable":2},{"offset":4,"count":6,"stable":2},)"
       R"({"offset":8,"count":2,"stable":2}])",
       std::nullopt},
      {"an UNSTABLE reply is committed at once, also after the last write",
       R"("write_accept":6,"write_committed":0)",
       R"([{"offset":0,"count":10,"stable":2},{"commit":true,"offset":0,"count":0},)"
       R"({"offset":6,"count":4,"stable":2},{"commit":true,"offset":0,"count":0}])",
       std::nullopt},
      {"DATA_SYNC counts as less than FILE_SYNC", R"("write_committed":1)",
       R"([{"offset":0,"count":10,"stable":2},{"commit":true,"offset":0,"count":0}])", std::nullopt},
      {"a reply accepting nothing fails", R"("write_zero":true)",
       R"([{"offset":0,"count":10,"stable":2}])", "nfs origin write: server accepted zero bytes"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto log = dir / "writes.jsonl";
    FakeWriteServer server("{" + c.config + R"(,"write_log":")" + log.string() + R"("})");
    ASSERT_NE(server.port(), 0) << "the fake server did not start";
    test::TestIo io;
    auto session = test::run_nfs(io, nfs_open_origin(server.config()));
    ASSERT_TRUE(session) << session.error();
    auto uploaded =
        test::run_nfs(io, nfs_upload_file(*session, session->working_dir, "f", "0123456789"));
    EXPECT_EQ(uploaded.has_value(), !c.error) << c.what;
    if (c.error && !uploaded) {
      EXPECT_EQ(uploaded.error().text, *c.error) << c.what;
      EXPECT_EQ(uploaded.error().tag(), ErrorReportTag::kStorageOrigin);
    }
    boost::json::array calls;
    for (auto& o : write_calls(log)) calls.push_back(o);
    EXPECT_EQ(json::to_compact(calls), c.calls) << c.what;
    test::run_nfs(io, nfs_close_origin(std::move(*session)));
  }
}

TEST(NfsUploadFaults, EmptyUploadSendsNoWrite) {
  test::TempDir dir;
  const auto log = dir / "writes.jsonl";
  FakeWriteServer server(R"({"write_log":")" + log.string() + R"("})");
  ASSERT_NE(server.port(), 0);
  test::TestIo io;
  auto session = test::run_nfs(io, nfs_open_origin(server.config()));
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(test::run_nfs(io, nfs_upload_file(*session, session->working_dir, "e", "")));
  EXPECT_TRUE(write_calls(log).empty());
  test::run_nfs(io, nfs_close_origin(std::move(*session)));
}

// A WRITE the server holds may still be carried out after the abort: the aborted task ends only
// once the reply came, or a write of it would land after it had ended (over a resumed seed's data).
TEST(NfsUploadFaults, AbortedWriteEndsOnlyOnceTheServerAnswered) {
  test::TempDir dir;
  const auto held = dir / "held";
  const auto release = dir / "release";
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // Opened before the server writes to it, so its open does not wait for a reader.
  const int held_fd = ::open(held.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(held_fd, 0);
  FakeWriteServer server(R"({"write_hold":[")" + held.string() + R"(",")" + release.string() +
                         R"("]})");
  ASSERT_NE(server.port(), 0);
  test::TestIo io;
  auto session = test::run_nfs(io, nfs_open_origin(server.config()));
  ASSERT_TRUE(session) << session.error();

  auto [task, out] = async::test_util::start(
      io.get_executor(), nfs_proc_write(*session, NfsFileHandle{"fh:f"}, 0, "0123456789"));
  ASSERT_TRUE(async::test_util::run_until(io, [&] {
    char c = 0;
    return ::read(held_fd, &c, 1) == 1;
  })) << "the server never got the WRITE";
  task.abort();
  // Everything the abort set going has run: the task has ended or waits for the server.
  io.restart();
  while (io.poll() > 0) {
  }
  EXPECT_FALSE(out->done) << "the aborted write ended while the server still held it";

  const int release_fd = ::open(release.c_str(), O_WRONLY);
  ASSERT_GE(release_fd, 0);
  ASSERT_EQ(::write(release_fd, "x", 1), 1);
  ::close(release_fd);
  ::close(held_fd);
  ASSERT_TRUE(async::test_util::run_until(io, [&] { return out->done; }));
  EXPECT_TRUE(out->aborted());
  test::run_nfs(io, nfs_close_origin(std::move(*session)));
}

}  // namespace
}  // namespace zorv::cache::nfs
