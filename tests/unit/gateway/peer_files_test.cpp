// Peer file serving over a real socket (curl as the peer) against a synthetic hub whose snapshot
// entries link into blobs/, plus the path, range and session rules on their own, and the cap and
// the gate holding a body back.
#include "gateway/peer_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/crypto/crypto.h"
#include "common/http/server.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "gateway/grant.h"
#include "support/test_io.h"
#include "support/test_support.h"
#include "traffic/traffic_gate.h"

namespace zorv::gateway {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using tcp = asio::ip::tcp;

// Checks run on the decoded text, so "%2e%2e" and the half-encoded "%2E." are refused just like
// "..", and "%2F" and "%5C" count as the separators they decode to. A refused segment gives
// nullopt. Three dots make an ordinary name and pass.
TEST(PeerFilesTest, PathSegments) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"config.json", "config.json"},
      {"a%20b.json", "a b.json"},
      {"%41", "A"},
      {"100%", "100%"},  // a lone "%" stays as it is
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"%2e%2e", std::nullopt},
      {"%2E.", std::nullopt},
      {"a%2Fb", std::nullopt},
      {"a%5Cb", std::nullopt},
      {"a\\b", std::nullopt},
      {"a%00b", std::nullopt},
      {"%ff", std::nullopt},  // not UTF-8
      {"...", "..."},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(next_safe_path_segment(raw), expected) << raw;
  }
}

// The second number of a ByteRange is a length, not an end: "0-99" is inclusive and becomes {0,
// 100}. An end past the file is cut, so 990-2000 of 1000 bytes leaves 1000 - 990 = 10, and a
// suffix longer than the file means the whole file. 18446744073709551616 is 2^64, one more than a
// uint64 holds, and must be refused instead of wrapping to 0. An empty file satisfies no range,
// not even "0-" or "-1".
TEST(PeerFilesTest, ByteRanges) {
  const std::tuple<std::string_view, std::uint64_t, std::optional<ByteRange>> cases[] = {
      {"bytes=0-99", 1000, ByteRange{0, 100}},
      {"bytes=900-", 1000, ByteRange{900, 100}},
      {"bytes=-100", 1000, ByteRange{900, 100}},
      {"bytes=-5000", 1000, ByteRange{0, 1000}},
      {"bytes=990-2000", 1000, ByteRange{990, 10}},
      {"bytes=+5-+6", 1000, ByteRange{5, 2}},
      {"bytes=0-0", 1, ByteRange{0, 1}},
      {"bytes=1000-", 1000, std::nullopt},
      {"bytes=-0", 1000, std::nullopt},
      {"bytes=5-4", 1000, std::nullopt},
      {"bytes=0-1,5-6", 1000, std::nullopt},
      {"bytes= 0-1", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"Bytes=0-1", 1000, std::nullopt},
      {"bytes=0-1x", 1000, std::nullopt},
      {"bytes=-", 1000, std::nullopt},
      {"bytes=0", 1000, std::nullopt},
      {"bytes=18446744073709551616-", 1000, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
      {"bytes=-1", 0, std::nullopt},
  };
  for (const auto& [value, size, expected] : cases) {
    EXPECT_EQ(parse_byte_range(value, size), expected) << value << " of " << size;
  }
}

// The limit counts distinct keys, not requests. The two keys here differ in their first field
// alone, which is enough to make them separate transfers.
TEST(PeerFilesTest, SessionsAreBoundedByDistinctTransfers) {
  auto sessions = std::make_shared<PeerSessions>();
  const PeerSessionKey first{"b", "models", "org/name", "abc"};
  const PeerSessionKey second{"c", "models", "org/name", "abc"};
  // The returned handle keeps the registration alive, so the scopes below decide when a request
  // stops counting.
  auto a = register_peer_session(sessions, first, 1);
  ASSERT_TRUE(a);
  {
    auto a_again = register_peer_session(sessions, first, 1);
    ASSERT_TRUE(a_again);  // the same transfer is always admitted
    auto refused = register_peer_session(sessions, second, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status(), 429u);
    // Stops the test here if the entry is missing, since the next line indexes it.
    ASSERT_EQ(sessions->sessions.size(), 1u);
    EXPECT_EQ(sessions->sessions[0].requests, 2u);
  }
  // Leaving the block dropped `a_again`, which takes the count of `first` from 2 to 1, but its
  // entry stays until the last request ends and so still fills the table.
  EXPECT_FALSE(register_peer_session(sessions, second, 0));  // one request of `first` left
  { auto moved = std::move(*a); }
  // The registration travels with the move: `moved` ends with its block and removes the last
  // request of `first`, although `a` itself is still in scope.
  EXPECT_TRUE(sessions->sessions.empty());
  // A limit of 0 is treated as 1: with the table empty this registration gets in, while the same
  // call was refused above when one session was present.
  auto zero_limit = register_peer_session(sessions, second, 0);  // still one session
  EXPECT_TRUE(zero_limit);
}

// Builds a grant as base64url(payload), a dot, then base64url(HMAC-SHA256). The payload is signed
// as given and not checked, so a test can sign whatever JSON it likes under whatever key it likes.
std::string make_grant(std::string_view key, std::string_view payload) {
  const std::string text = crypto::base64url(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  // The MAC covers the encoded text, not the raw JSON. Signing the payload bytes instead would
  // give a different MAC.
  return text + "." + crypto::base64url(crypto::hmac_sha256(key, text));
}

// Makes a grant that PeerServer accepts: signed with "tok", issued by "worker-a" and good for ten
// minutes (600'000 ms). The arguments go into the JSON unescaped, so they must not hold quotes or
// backslashes. The doubled braces are fmt's way to write a literal one.
std::string grant_for(std::string_view dest, std::string_view repo = "org/name",
                      std::string_view kind = "models") {
  return make_grant("tok", fmt::format(R"({{"sourceNodeId":"worker-a","destNodeId":"{}",)"
                                       R"("kind":"{}","hfRepo":"{}","revision":"abc",)"
                                       R"("expiresAt":{}}})",
                                       dest, kind, repo, now_unix_millis() + 600'000));
}

// Fills a string with repeatable bytes that differ from one chunk to the next. With i * 131 alone
// the bytes would repeat every 256, and a chunk sent twice or out of place would go unnoticed. The
// i / 4099 term shifts the pattern: byte 0 is 0, while byte 1048576, the first of the second
// mebibyte, is (0 + 255) % 256 = 255.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4099) % 256);
  return out;
}

// A model-transfer server on loopback over a hub of one repository (org/name, revision abc):
// config.json (1000 bytes) and weights.bin (3 MiB + 5) link into blobs/; "a b.json" is a plain
// file; "out" links to a file outside the repository; "dir" is a directory. Beside it, org/other is
// a real repository, models--org--evil a link to a folder outside the cache shaped like one, and
// models--org--alias a link to org/other's folder.
struct PeerServer {
  test::TempDir dir;
  test::TestIo io;
  // Port 0 lets the system pick a free port, which url() reads back from the acceptor. `io` has to
  // stay declared above this member, because members are initialised in order and the acceptor
  // needs its context.
  tcp::acceptor acceptor{io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<ModelTransferContext> context = std::make_shared<ModelTransferContext>();
  std::string config = patterned(1000);
  // 3145733 bytes: three full chunks of 1 MiB and a last one of 5, so a short final chunk is
  // covered too.
  std::string weights = patterned(3 * 1024 * 1024 + 5);
  stdfs::path snapshot;
  std::thread runner;
  // Keeps io.run() from returning for want of work. It is optional so that the destructor can let
  // go of it before the other members are destroyed.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  PeerServer() {
    const stdfs::path repo = dir / "cache" / "hub" / "models--org--name";
    snapshot = repo / "snapshots" / "abc";
    dir.write("cache/hub/models--org--name/blobs/c0nf", config);
    dir.write("cache/hub/models--org--name/blobs/we1ght", weights);
    stdfs::create_directories(snapshot / "dir");
    // A relative target is resolved from the folder of the link, so the two ".." climb from
    // snapshots/abc to the repository folder, where blobs/ lies.
    stdfs::create_symlink("../../blobs/c0nf", snapshot / "config.json");
    stdfs::create_symlink("../../blobs/we1ght", snapshot / "weights.bin");
    dir.write("cache/hub/models--org--name/snapshots/abc/a b.json", "spaced");
    dir.write("outside.txt", "secret");
    stdfs::create_symlink(dir / "outside.txt", snapshot / "out");
    dir.write("cache/hub/models--org--other/snapshots/abc/config.json", "other");
    // Laid out like a repository, with snapshots/abc inside, so that a request through the link
    // gets no refusal merely because the folders below are missing.
    dir.write("elsewhere/snapshots/abc/secret.txt", "secret");
    stdfs::create_symlink(dir / "elsewhere", dir / "cache/hub/models--org--evil");
    stdfs::create_symlink("models--org--other", dir / "cache/hub/models--org--alias");
    write_manifest(R"({"enabled": true, "maxSessions": 1})");
    context->manifest_path = dir / "manifest.json";
    // The same key that grant_for signs with, and below it the same node id that it names as the
    // source.
    context->token = std::make_shared<Holder<std::string>>("tok");
    context->source_node_id = std::make_shared<Holder<std::string>>("worker-a");
    // Spawned before the thread exists, so nothing runs yet. The loop starts once io.run() does.
    asio::co_spawn(io.get_executor(), accept_loop(), asio::detached);
    work.emplace(io.get_executor());
    // Comes last, as from here on the coroutines run on this thread and read the members set
    // above.
    runner = std::thread([this] { io.run(); });
  }
  // The thread is joined before the acceptor is closed, because the accept loop uses the acceptor
  // on that thread and a socket object must not be used from two threads at once. An unjoined
  // std::thread would also end the process when destroyed.
  ~PeerServer() {
    work.reset();
    io.stop();
    runner.join();
    acceptor.close();
  }
  // Writes the manifest anew with `peer_serve` pasted in as raw JSON, so it must be a valid value.
  // Tests call this while the server is running and expect the next request to follow the new
  // settings without a restart.
  void write_manifest(const std::string& peer_serve, bool external_rental = false) {
    dir.write(
        "manifest.json",
        fmt::format(
            R"({{"image": "x", "dataRoot": "/srv/zorv", "cacheDisks": [{{"hostPath": "{}"}}],)"
            R"( "peerServe": {}, "externalRental": {}}})",
            (dir / "cache").string(), peer_serve, external_rental));
  }
  asio::awaitable<void> accept_loop() {
    for (;;) {
      // as_tuple hands the error back as a value, so a failed accept ends the loop quietly instead
      // of throwing out of a detached coroutine.
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Copies the shared pointer rather than capturing `this`, so each connection holds the
      // context on its own account.
      http::Handler handler = [context = context](http::Request request) {
        return serve_peer_model_file(std::move(request), context);
      };
      // Each connection gets its own coroutine, so the loop goes straight back to accepting. The
      // session tests depend on this: they send a second request while the first body is still
      // open.
      asio::co_spawn(io.get_executor(),
                     http::serve_connection(std::move(socket), {}, std::move(handler)),
                     asio::detached);
    }
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", acceptor.local_endpoint().port(), path);
  }
};

struct CurlResult {
  // Stays 0 when curl could not be started, and is 0 as well when curl got no HTTP answer and
  // prints 000, so it never matches an expected status.
  int status = 0;
  std::string body;
  std::string headers;
};

// curl as the peer: --path-as-is keeps "..", the range and the grant go as given.
CurlResult curl(const PeerServer& server, std::string_view path, std::string_view grant,
                std::string_view range = "", std::string_view method = "GET") {
  // Both names are fixed per server, so two curl calls against one server must not overlap.
  const stdfs::path out = server.dir / "curl.body";
  const stdfs::path head = server.dir / "curl.head";
  // -q must come first to make curl skip the user's own configuration. The body and the head go to
  // files, which leaves the status written by -w as the only text on the pipe.
  std::string command = fmt::format(
      "curl -q -s --path-as-is --max-time 60 -X {} -o '{}' -D '{}' -w '%{{http_code}}' ", method,
      out.string(), head.string());
  // An empty grant or range leaves the header out altogether, which is how the cases without a
  // grant are made.
  if (!grant.empty()) command += fmt::format("-H 'Authorization: Bearer {}' ", grant);
  if (!range.empty()) command += fmt::format("-H 'Range: {}' ", range);
  // The single quotes keep the shell away from backslashes and "%" in the path. A path with a
  // single quote in it would break the command.
  command += "'" + server.url(path) + "'";
  CurlResult result;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[16] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  result.status = std::atoi(std::string(buffer, n).c_str());
  std::ifstream body(out, std::ios::binary);
  result.body.assign(std::istreambuf_iterator<char>(body), {});
  std::ifstream headers(head, std::ios::binary);
  result.headers.assign(std::istreambuf_iterator<char>(headers), {});
  // A later response without a body may leave the output file unwritten. Without the removal, that
  // call would read back this body.
  stdfs::remove(out);
  return result;
}

// Waits (at most 20 s) until no peer session is left.
bool sessions_end(PeerServer& server) {
  // Polling is needed because a client can have its last byte before the server has dropped the
  // session. The limit runs on real time, so it also holds in a test whose manual clock stands
  // still.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < limit) {
    {
      // Held for the check alone and released before the sleep, so the server thread can take the
      // mutex to remove its session.
      std::lock_guard lock(server.context->peer_sessions->mutex);
      if (server.context->peer_sessions->sessions.empty()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(PeerFilesServeTest, FilesRangesAndRefusals) {
  PeerServer server;
  // The served cases share this one grant and so count as one transfer. With maxSessions at 1, a
  // session left over from the case before therefore cannot turn the next into a 429.
  const std::string grant = grant_for("worker-b");
  const std::string base = "/files/models/models--org--name/";
  struct Case {
    const char* name;
    std::string path;
    std::string grant;
    std::string range;
    int status;
    std::string body;  // checked when the status is 200 or 206
    std::string header = "";
  };
  const std::string& weights = server.weights;
  // The statuses fall into groups: 401 for a missing grant or a wrong signature, 403 for a good
  // grant that does not cover the path or a path that is refused, 404 for what is not there, 416
  // for a range that cannot be served. Offset 1048570 lies 6 bytes before the 1 MiB mark, and the
  // 2097163 bytes from there to the end need more than two chunks.
  const std::vector<Case> cases = {
      {"probe without a grant", "/__zorv_model_transfer_probe__", "", "", 204, ""},
      {"whole file through a blob link", base + "config.json", grant, "", 200, server.config,
       "accept-ranges: bytes"},
      {"multi-chunk file", base + "weights.bin", grant, "", 200, weights},
      {"first bytes", base + "weights.bin", grant, "bytes=0-99", 206, weights.substr(0, 100),
       fmt::format("content-range: bytes 0-99/{}", weights.size())},
      {"open end across chunks", base + "weights.bin", grant, "bytes=1048570-", 206,
       weights.substr(1048570)},
      {"suffix", base + "weights.bin", grant, "bytes=-100", 206,
       weights.substr(weights.size() - 100)},
      {"end past the file", base + "config.json", grant, "bytes=990-2000", 206,
       server.config.substr(990), "content-range: bytes 990-999/1000"},
      {"unsatisfiable", base + "config.json", grant, "bytes=1000-", 416, "",
       "content-range: bytes */1000"},
      {"two ranges", base + "config.json", grant, "bytes=0-1,5-6", 416, ""},
      {"encoded space", base + "a%20b.json", grant, "", 200, "spaced"},
      {"no grant", base + "config.json", "", "", 401, ""},
      {"grant under another key", base + "config.json",
       make_grant("other", R"({"sourceNodeId":"worker-a","destNodeId":"b","kind":"models",)"
                           R"("hfRepo":"org/name","revision":"abc","expiresAt":99999999999999})"),
       "", 401, ""},
      {"other kind", base + "config.json", grant_for("worker-b", "org/name", "images"), "", 403,
       ""},
      {"dot dot", base + "../models--org--other/snapshots/abc/config.json", grant, "", 403, ""},
      {"encoded dot dot", base + "%2e%2e/%2e%2e/%2e%2e/outside.txt", grant, "", 403, ""},
      {"NUL", base + "config.json%00", grant, "", 403, ""},
      {"backslash", base + "..%5C..%5Coutside.txt", grant, "", 403, ""},
      {"encoded slash", base + "a%2Fb", grant, "", 403, ""},
      {"empty segment", "/files/models/models--org--name//config.json", grant, "", 403, ""},
      {"another repository", "/files/models/models--org--other/config.json", grant, "", 403, ""},
      {"repository only", "/files/models/models--org--name", grant, "", 404, ""},
      {"outside the prefix", "/files/other/models--org--name/config.json", grant, "", 404, ""},
      {"link out of the repository", base + "out", grant, "", 403, ""},
      {"directory", base + "dir", grant, "", 403, ""},
      {"missing file", base + "missing.json", grant, "", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = curl(server, c.path, c.grant, c.range);
    EXPECT_EQ(result.status, c.status) << result.body;
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(result.body.size(), c.body.size());
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
      // The sizes above give the useful hint.
      EXPECT_TRUE(result.body == c.body);
    }
    if (!c.header.empty()) {
      // The whole head is lowered, values included, so the expected header text in the cases must
      // be written in lower case.
      EXPECT_NE(text::to_lower_ascii(result.headers).find(c.header), std::string::npos)
          << result.headers;
    }
  }
  // The probe path answers a GET without a grant, but a POST to it finds nothing.
  EXPECT_EQ(curl(server, "/__zorv_model_transfer_probe__", "", "", "POST").status, 404);
  EXPECT_TRUE(sessions_end(server));

  // With serving switched off, a good path and a bad one get the same 403, while the probe still
  // answers 204.
  server.write_manifest(R"({"enabled": false})");
  EXPECT_EQ(curl(server, base + "config.json", grant).status, 403);
  EXPECT_EQ(curl(server, base + "../x", grant).status, 403);
  EXPECT_EQ(curl(server, "/__zorv_model_transfer_probe__", "").status, 204);
  // An external rental refuses the file even though peerServe itself is enabled.
  server.write_manifest(R"({"enabled": true})", true);
  EXPECT_EQ(curl(server, base + "config.json", grant).status, 403);
}

// A repository folder is only ever the real directory of that name in the hub: a link in its place
// serves nothing, wherever it leads.
TEST(PeerFilesServeTest, LinkedRepositoryFoldersServeNothing) {
  PeerServer server;
  struct Case {
    const char* name;
    const char* repo;
    std::string path;
    int status;
    std::string body = "";
  };
  const std::vector<Case> cases = {
      {"a real repository", "org/other", "/files/models/models--org--other/config.json", 200,
       "other"},
      {"linked to a folder outside the cache", "org/evil",
       "/files/models/models--org--evil/secret.txt", 403},
      {"linked to another repository", "org/alias", "/files/models/models--org--alias/config.json",
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = curl(server, c.path, grant_for("worker-b", c.repo));
    EXPECT_EQ(result.status, c.status) << result.body;
    if (c.status == 200) {
      EXPECT_EQ(result.body, c.body);
    }
    // Each case is a different transfer and the manifest allows one session, so the next would get
    // 429 if this one were still registered.
    ASSERT_TRUE(sessions_end(server));
  }
}

// Reads one response head from a raw connection.
std::string read_head(tcp::socket& socket, std::string& rest) {
  asio::streambuf buffer;
  asio::read_until(socket, buffer, "\r\n\r\n");
  std::string all(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
  const auto end = all.find("\r\n\r\n") + 4;
  rest = all.substr(end);
  return all.substr(0, end);
}

// With the rate capped at 1 MiB/s the first chunk waits a second: long enough to look at the
// session while the body is open, and to cut the file or the client off mid-transfer.
TEST(PeerFilesServeTest, SessionsTruncationAndClientsLeaving) {
  PeerServer server;
  server.write_manifest(R"({"enabled": true, "maxSessions": 1, "aggregateMiBps": 1})");
  const std::string base = "/files/models/models--org--name/";
  // Sent by both raw clients below. They count as the same transfer, because the grant is the
  // same.
  const std::string request =
      fmt::format("GET {}weights.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n\r\n", base,
                  grant_for("worker-b"));

  // A client that leaves while its body waits for pacing gives its session back.
  {
    // Never run: the raw clients use blocking calls only, which need no event loop.
    asio::io_context client_io;
    tcp::socket first(client_io);
    first.connect(server.acceptor.local_endpoint());
    asio::write(first, asio::buffer(request));
    std::string rest;
    EXPECT_TRUE(read_head(first, rest).starts_with("HTTP/1.1 200 OK"));
    // Another destination makes another transfer, and the single session is taken by the open
    // body, hence the 429 with a hint when to retry.
    const auto refused = curl(server, base + "config.json", grant_for("worker-c"));
    EXPECT_EQ(refused.status, 429);
    EXPECT_NE(text::to_lower_ascii(refused.headers).find("retry-after: 1"), std::string::npos);
    // The same transfer is admitted beside it.
    EXPECT_EQ(curl(server, base + "config.json", grant_for("worker-b"), "bytes=0-9").status, 206);
    first.close();
  }
  // Has to succeed before the next request: worker-c is let in only once the session of worker-b
  // is gone.
  EXPECT_TRUE(sessions_end(server));
  EXPECT_EQ(curl(server, base + "config.json", grant_for("worker-c"), "bytes=0-9").status, 206);

  // A file cut short while it is served: the peer gets fewer bytes than announced and the close.
  asio::io_context client_io;
  tcp::socket peer(client_io);
  peer.connect(server.acceptor.local_endpoint());
  asio::write(peer, asio::buffer(request));
  std::string body;
  const std::string head = read_head(peer, body);
  EXPECT_NE(
      text::to_lower_ascii(head).find(fmt::format("content-length: {}", server.weights.size())),
      std::string::npos)
      << head;
  // Cuts the blob behind the link after the head has announced the full length. One mebibyte is
  // exactly the first chunk, so that chunk is still complete and the next read finds the end of
  // the file.
  stdfs::resize_file(server.dir / "cache/hub/models--org--name/blobs/we1ght", 1024 * 1024);
  boost::system::error_code ec;
  // Appends to what read_head already took, so `body` counts from the first byte. The read goes on
  // until the server closes, and eof marks an orderly close rather than a reset.
  asio::read(peer, asio::dynamic_buffer(body), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(body.size(), 1024u * 1024u);
  EXPECT_TRUE(body == server.weights.substr(0, 1024 * 1024));
}

// Reads `n` bytes of a paced body. The clock moves a second whenever nothing has come for a
// while: the server may still have been on its way to the next slot when the clock last moved.
std::string read_paced(tcp::socket& peer, std::size_t n, time::ManualClock& clock) {
  using std::chrono::steady_clock;
  std::string out;
  // Real time, independent of the manual clock. On giving up, the function returns fewer than `n`
  // bytes, possibly none, and the caller has to notice.
  const auto give_up = steady_clock::now() + std::chrono::seconds(60);
  auto last = steady_clock::now();
  while (out.size() < n && steady_clock::now() < give_up) {
    // Takes what can be read without blocking and no more than is still wanted, so bytes past this
    // piece stay in the socket for the caller's next check.
    const std::size_t at_hand = std::min(peer.available(), n - out.size());
    if (at_hand > 0) {
      const std::size_t before = out.size();
      out.resize(before + at_hand);
      asio::read(peer, asio::buffer(out.data() + before, at_hand));
      last = steady_clock::now();
      continue;
    }
    if (steady_clock::now() - last > std::chrono::seconds(2)) {
      clock.advance(std::chrono::seconds(1));
      // Starts the quiet period over, so the clock moves at most one second for every two real
      // seconds of silence and does not run far ahead of the server.
      last = steady_clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return out;
}

// A capped body leaves one chunk of at most 1 MiB per slot of the shared timeline, and an uncapped
// one waits behind a paused gate: with the clock standing still, nothing past what was released
// arrives.
TEST(PeerFilesServeTest, CapAndPausedGateHoldTheBodyBack) {
  using namespace std::chrono_literals;
  // The pressure state outlives a single test, so it is reset here and again at the end. Otherwise
  // a pause set elsewhere could hold this body back, or this test could affect a later one.
  traffic::reset_inference_pressure_for_tests();
  // Declared before the server, so it is in place when the server thread starts and, as locals are
  // destroyed in reverse, goes away after that thread is joined.
  time::ManualClock clock;
  PeerServer server;
  const std::string request = fmt::format(
      "GET /files/models/models--org--name/weights.bin HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer {}\r\n\r\n",
      grant_for("worker-b"));
  const auto nothing_more = [](tcp::socket& peer) {
    // A real pause that gives bytes sent too early time to arrive. Silence afterwards is a good
    // sign, not a proof.
    std::this_thread::sleep_for(50ms);
    return peer.available() == 0;
  };
  const std::size_t chunk = 1024 * 1024;
  {
    SCOPED_TRACE("capped at 1 MiB/s");
    server.write_manifest(R"({"enabled": true, "maxSessions": 1, "aggregateMiBps": 1})");
    asio::io_context client_io;
    tcp::socket peer(client_io);
    peer.connect(server.acceptor.local_endpoint());
    asio::write(peer, asio::buffer(request));
    std::string body;
    EXPECT_TRUE(read_head(peer, body).starts_with("HTTP/1.1 200 OK"));
    // Four rounds for 3145733 bytes: three pieces of 1048576 and one of 5. Each round first checks
    // that nothing came early, then moves the clock one slot on.
    while (body.size() < server.weights.size()) {
      EXPECT_TRUE(nothing_more(peer)) << "past " << body.size() << " bytes before their slot";
      clock.advance(1s);
      const std::string piece =
          read_paced(peer, std::min(chunk, server.weights.size() - body.size()), clock);
      // An empty piece means read_paced gave up. Leaving the loop lets the comparison below fail
      // instead of waiting another minute each round.
      if (piece.empty()) break;
      body += piece;
    }
    EXPECT_TRUE(body == server.weights) << body.size();
  }
  // The capped body has to be over before the manifest and the gate change for the second part.
  ASSERT_TRUE(sessions_end(server));
  {
    SCOPED_TRACE("uncapped behind a paused gate");
    server.write_manifest(R"({"enabled": true, "maxSessions": 1})");
    traffic::set_inference_workloads_running(true);  // with no pressure report: paused
    asio::io_context client_io;
    tcp::socket peer(client_io);
    peer.connect(server.acceptor.local_endpoint());
    asio::write(peer, asio::buffer(request));
    std::string body;
    EXPECT_TRUE(read_head(peer, body).starts_with("HTTP/1.1 200 OK"));
    // The head must arrive alone: the gate holds back the body, not the response itself.
    EXPECT_TRUE(body.empty());
    EXPECT_TRUE(nothing_more(peer));
    // The pause is lifted before the waiters are woken, so they find the gate open when they look
    // again. The other way round, they could wake, see it still paused and go back to waiting.
    traffic::set_inference_workloads_running(false);
    traffic::traffic_gate_wakeup().notify_all();
    std::string rest(server.weights.size() - body.size(), '\0');
    // Blocks until the whole remainder is there, and throws if the server closes early.
    asio::read(peer, asio::buffer(rest));
    EXPECT_TRUE(body + rest == server.weights);
  }
  traffic::reset_inference_pressure_for_tests();
}

}  // namespace
}  // namespace zorv::gateway
