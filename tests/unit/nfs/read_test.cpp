// The NFS origin session against the fake RPC server: what the server is sent (credential, source
// port), how transfer sizes are chosen, and the server faults a real server does not show.
#include "nfs/read.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/json/json.h"
#include "common/time/time.h"
#include "support/nfs_origin.h"
#include "support/test_support.h"

namespace zorv::cache::nfs {
namespace {

using test::FakeRpcServer;
using test::run_nfs;
using test::TestIo;

// Opens against the fake server. The portmapper port matters only when the config has no fixed
// ports; a test then passes the fake server's own port, so that the same server answers that query
// too.
NfsResult<NfsOriginSession> open_fake(TestIo& io, const NfsOriginConfig& config,
                                      std::uint16_t portmapper_port = kPortmapperPort) {
  return run_nfs(io, nfs_open_origin_at(config, portmapper_port));
}

TEST(NfsOriginFakeServer, SendsTheFixedCredentialFromAReservedPortAndUnmountsOnClose) {
  test::TempDir dir;
  const auto log = dir / "calls.jsonl";
  // The fake server is configured by JSON text. The log entry makes it record the calls it
  // receives, one JSON object per line.
  FakeRpcServer server(R"({"files": {"f": "x"}, "log": ")" + log.string() + R"("})");
  ASSERT_NE(server.port(), 0);
  auto config = server.config();
  // Values unlike the usual 0 or the test process's own ids, so a credential built from the
  // process instead of the config would be noticed.
  config.uid = 1234;
  config.gid = 5678;
  TestIo io;
  auto session = open_fake(io, config);
  ASSERT_TRUE(session) << session.error();
  // Closing comes before the log is read, because the unmount call must be in it.
  run_nfs(io, nfs_close_origin(std::move(*session)));

  std::ifstream in(log);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;  // (program, procedure)
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    const auto& o = v->as_object();
    const auto& cred = o.at("credential").as_object();
    // Flavor 1 is the Unix credential of ONC RPC, which carries stamp, machine name, uid, gid and
    // a group list.
    EXPECT_EQ(cred.at("flavor").as_int64(), 1);
    EXPECT_EQ(cred.at("stamp").as_int64(), 0x7A6F7276);
    EXPECT_EQ(cred.at("machine").as_string(), "gpu-zorvane-worker");
    EXPECT_EQ(cred.at("uid").as_int64(), 1234);
    EXPECT_EQ(cred.at("gid").as_int64(), 5678);
    // No supplementary groups are sent, so the server decides by uid and gid alone.
    EXPECT_TRUE(cred.at("gids").as_array().empty());
    // The tests run as root: the first attempt gets a reserved port.
    EXPECT_LT(o.at("source_port").as_int64(), 1024);
    calls.emplace_back(o.at("program").as_int64(), o.at("procedure").as_int64());
  }
  // MNT, GETATTR of the root, FSINFO, UMNT.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {kMountProgram, 1}, {kNfsProgram, 1}, {kNfsProgram, 19}, {kMountProgram, 3}};
  // The whole sequence is compared, so a repeated mount, an extra call or a changed order fails as
  // well.
  EXPECT_EQ(calls, expected);
}

TEST(NfsOriginFakeServer, TransferSizesFollowFsinfoWithinBounds) {
  struct Case {
    std::string config;
    std::uint32_t size;
  };
  // The default is 262,144 and the cap 1,048,576. A proposal of 0 gives the default, 4,194,304 is
  // cut to the cap, and 65,536 lies between and is used as it is.
  const Case cases[] = {
      {R"({"fsinfo_rtmax": 0})", 262'144},
      {R"({"fsinfo_rtmax": 4194304})", 1'048'576},
      {R"({"fsinfo_rtmax": 65536})", 65'536},
      {R"({"fsinfo_status": 5})", 262'144},  // a failing FSINFO still opens
  };
  for (const auto& c : cases) {
    FakeRpcServer server(c.config);
    TestIo io;
    auto session = open_fake(io, server.config());
    ASSERT_TRUE(session) << c.config << ": " << session.error();
    EXPECT_EQ(session->read_size, c.size) << c.config;
    // Only the read maximum is set in these configs, yet the write size must come out the same.
    EXPECT_EQ(session->write_size, c.size) << c.config;
  }
}

TEST(NfsOriginFakeServer, ServersWithoutNfsv3GetTheHint) {
  const std::string hint =
      " (the server offers no NFSv3 service — it may be NFSv4-only; declare an already-mounted "
      "path instead)";
  // fixed_ports decides whether the portmapper is asked; contains is the cause that must appear
  // between the common prefix and the hint.
  struct Case {
    std::string config;
    bool fixed_ports;
    std::string contains;
  };
  const Case cases[] = {
      // The portmapper knows no MOUNT program (port 0).
      {R"({"unregistered": [100005]})", false, "program 100005 version 3 is not registered"},
      // MOUNT refuses as an unknown program; NFS refuses version 3.
      {R"({"prog_unavail": [100005]})", true, "MNT: "},
      {R"({"prog_mismatch": [100003]})", true, "NFS GETATTR: "},
  };
  for (const auto& c : cases) {
    FakeRpcServer server(c.config);
    auto config = server.config();
    if (!c.fixed_ports) {
      config.nfs_port.reset();
      config.mount_port.reset();
    }
    TestIo io;
    // The fake server's port doubles as the portmapper port, so the case without fixed ports asks
    // this server and not one on the host.
    auto session = open_fake(io, config, server.port());
    ASSERT_FALSE(session) << c.config;
    EXPECT_TRUE(session.error().starts_with("nfs origin: mount nfs://127.0.0.1/fake failed: "))
        << session.error();
    // The three checks cover the message from front to back: which mount failed, the cause from
    // the failing step, then the hint. The cause must survive, because the hint is only a guess at
    // the reason.
    EXPECT_NE(session.error().find(c.contains), std::string::npos) << session.error();
    EXPECT_TRUE(session.error().ends_with(hint)) << session.error();
  }
}

TEST(NfsOriginFakeServer, AddressLiteralsSkipTheResolverAndNamesPreferIpv4) {
  FakeRpcServer server(R"({})");  // listens on 127.0.0.1 only
  struct Case {
    std::string host;
    std::optional<std::string> error_prefix;  // none: the open succeeds
  };
  const Case cases[] = {
      // Used as given: nothing listens on ::1, so the connection itself fails.
      {"::1", "nfs origin: mount nfs://::1/fake failed: "},
      // A name goes through the resolver; of its addresses the first IPv4 one is taken.
      {"localhost", std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = server.config();
    // Only the host changes. The ports stay those of the fake server, so success depends on the
    // address that is picked.
    config.host = c.host;
    TestIo io;
    auto session = open_fake(io, config);
    if (c.error_prefix) {
      ASSERT_FALSE(session) << c.host;
      EXPECT_TRUE(session.error().starts_with(*c.error_prefix)) << session.error();
    } else {
      EXPECT_TRUE(session) << c.host << ": " << session.error();
    }
  }
}

TEST(NfsOriginFakeServer, ReadsWholeRangesFromShortRepliesAndRefusesAnEarlyEnd) {
  // Each READ reply carries at most 3 bytes, so one request cannot fill the ranges below.
  FakeRpcServer server(R"({"files": {"f": "0123456789abcdef"}, "read_chunk": 3})");
  TestIo io;
  auto session = open_fake(io, server.config());
  ASSERT_TRUE(session) << session.error();
  auto found = run_nfs(io, nfs_lookup(*session, session->working_dir, "f"));
  ASSERT_TRUE(found && *found);
  const NfsFileHandle file = (*found)->handle;
  // Bytes 2 to 15, which ends exactly at the end of the 16-byte file. With 3 bytes per reply the
  // 14 bytes arrive as 3, 3, 3, 3 and 2.
  auto all = run_nfs(io, nfs_read_exact(*session, file, 2, 14));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, "23456789abcdef");
  // Unlike the exact read, this one does not ask again after a short reply.
  auto small = run_nfs(io, nfs_read_small_file(*session, file, 4096));
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, "012");  // one READ, however short

  // A range whose end does not fit in 64 bits would otherwise read nothing and succeed.
  auto wrapping = run_nfs(io, nfs_read_exact(*session, file, ~std::uint64_t{0} - 2, 10));
  // The offset is 2^64 - 3; adding 10 wraps around to 7, an end that lies before the start. The
  // range is therefore refused by its own message and not as an early end of file.
  ASSERT_FALSE(wrapping);
  EXPECT_EQ(wrapping.error(), "nfs origin read: range ends past the largest offset");

  // The range runs to byte 20 of a 16-byte file: 6 bytes can be read, then the file ends. The
  // partial data is not returned.
  auto past_end = run_nfs(io, nfs_read_exact(*session, file, 10, 10));
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error(), "origin file ended before the planned size");

  // A reply without data and without eof would otherwise loop forever.
  FakeRpcServer stalling(R"({"files": {"f": "0123456789"}, "read_chunk": 4, "read_zero_from": 4})");
  TestIo io2;
  auto second = open_fake(io2, stalling.config());
  ASSERT_TRUE(second) << second.error();
  // The handle is written out in the fake server's own form, so no lookup is needed. The first 4
  // bytes arrive, and from offset 4 on each reply is empty; that is treated like an early end.
  auto stalled = run_nfs(io2, nfs_read_exact(*second, NfsFileHandle{"fh:f"}, 0, 10));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), "origin file ended before the planned size");
}

TEST(NfsOriginFakeServer, DirectoryPagesAreJoinedAndAStuckServerIsRefused) {
  // One entry per reply, so the four names need several requests, each continuing where the last
  // one stopped.
  FakeRpcServer paged(R"({"files": {"a": "1", "b": "22", "c": "333"}, "dirs": ["d"],
                          "readdir_page": 1})");
  TestIo io;
  auto session = open_fake(io, paged.config());
  ASSERT_TRUE(session) << session.error();
  auto entries = run_nfs(io, nfs_readdir_all(*session, session->working_dir));
  ASSERT_TRUE(entries) << entries.error();
  std::vector<std::tuple<std::string, std::uint64_t, int>> got;
  for (const auto& e : *entries) {
    got.emplace_back(e.name, e.size, e.kind);
    // Each entry brings its handle along, so a caller can open it without a separate lookup.
    EXPECT_TRUE(e.handle.has_value());
  }
  // The last number is the NFSv3 file type: 1 for a regular file, 2 for a directory. The vector
  // also fixes the order, which must be that of the pages.
  const std::vector<std::tuple<std::string, std::uint64_t, int>> want = {
      {"a", 1, 1}, {"b", 2, 1}, {"c", 3, 1}, {"d", 4096, 2}};
  EXPECT_EQ(got, want);

  FakeRpcServer stuck(R"({"readdir_stuck": true})");
  TestIo io2;
  auto second = open_fake(io2, stuck.config());
  ASSERT_TRUE(second) << second.error();
  auto none = run_nfs(io2, nfs_readdir_all(*second, second->working_dir));
  // A server that keeps answering without moving forward ends in an error and not in an endless
  // listing.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "nfs origin readdir: server made no progress");
}

TEST(NfsOriginFakeServer, ASilentServerEndsEachStepAtItsDeadline) {
  // wait is how far the clock is moved per round, equal to the deadline that the expected text
  // names.
  struct Case {
    std::string config;
    std::chrono::seconds wait;
    std::string text;
  };
  // Each silent entry is a program and a procedure that get no answer. Mount procedure 1 is MNT,
  // so opening itself times out after 8 seconds; NFS procedure 3 is LOOKUP, so opening succeeds
  // and the lookup times out after 20.
  const Case cases[] = {
      {R"({"silent": [[100005, 1]]})", std::chrono::seconds(8),
       "nfs origin: nfs://127.0.0.1/fake did not answer after 8s"},
      {R"({"silent": [[100003, 3]]})", std::chrono::seconds(20),
       "nfs origin lookup: no answer after 20s"},
  };
  for (const auto& c : cases) {
    FakeRpcServer server(c.config);
    // Deadlines follow this clock, which moves only through advance(), so the test does not really
    // wait 8 or 20 seconds.
    time::ManualClock clock;
    TestIo io;
    // The config is taken by value: the coroutine keeps its own copy, while the temporary passed
    // at the call is gone before the work is done.
    auto op = [](NfsOriginConfig config) -> boost::asio::awaitable<NfsResult<int>> {
      auto opening = nfs_open_origin(config);
      auto session = co_await std::move(opening);
      if (!session) co_return std::unexpected(session.error());
      auto lookup = nfs_lookup(*session, session->working_dir, "x");
      auto found = co_await std::move(lookup);
      if (!found) co_return std::unexpected(found.error());
      co_return 0;
    };
    auto [task, out] = async::test_util::start(io.get_executor(), op(server.config()));
    // Let the calls reach the server, then move the clock past the deadline of each attempt.
    for (int round = 0; round < 3 && !out->done; ++round) {
      async::test_util::run_briefly(io);
      // The sockets are real even though the clock is not. This gives the requests up to about 100
      // ms to be exchanged, so that the silent call is really waiting when the time jumps.
      for (int i = 0; i < 50 && !out->done; ++i) io.run_one_for(std::chrono::milliseconds(2));
      clock.advance(c.wait);
      async::test_util::run_briefly(io);
    }
    ASSERT_TRUE(async::test_util::run_until(io, [&] { return out->done; }));
    // A value must be present before its error can be read; the task has to end by itself with an
    // error, not by being aborted.
    ASSERT_TRUE(out->value);
    ASSERT_FALSE(*out->value);
    EXPECT_EQ(out->value->error(), c.text);
  }
}

TEST(NfsOriginFakeServer, AbortingTheTaskDropsTheOutstandingCall) {
  // NFS procedure 6 is READ, so opening works and the read then waits for a reply that does not
  // come.
  FakeRpcServer server(R"({"silent": [[100003, 6]]})");
  TestIo io;
  auto op = [](NfsOriginConfig config) -> boost::asio::awaitable<NfsResult<std::string>> {
    auto opening = nfs_open_origin(config);
    auto session = co_await std::move(opening);
    if (!session) co_return std::unexpected(session.error());
    // Kept as a local of the coroutine, so it stays valid while the read is suspended.
    const NfsFileHandle file{"fh:f"};
    auto reading = nfs_read_exact(*session, file, 0, 10);
    co_return co_await std::move(reading);
  };
  auto [task, out] = async::test_util::start(io.get_executor(), op(server.config()));
  // Up to about 400 ms of real time for the session to open and the read to be sent, so the abort
  // meets a call that is under way.
  for (int i = 0; i < 200; ++i) io.run_one_for(std::chrono::milliseconds(2));
  // If the task ended early, its error is printed, which tells a failed open from a read that was
  // answered.
  ASSERT_FALSE(out->done) << (out->value && !*out->value ? out->value->error() : "");
  task.abort();
  // The abort takes effect only while the loop runs. Finishing here shows that the task does not
  // wait for the missing reply or its deadline.
  ASSERT_TRUE(async::test_util::run_until(io, [&] { return out->done; }));
  EXPECT_TRUE(out->aborted());
}

}  // namespace
}  // namespace zorv::cache::nfs
