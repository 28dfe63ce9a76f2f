// The engine relay over real sockets: a Python engine (tests/support/sse_engine.py) registered in
// the workload registry, the relay behind the server with the data gateway's head check, curl and
// raw sockets as clients.
#include "gateway/relay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/http/server.h"
#include "common/text/text.h"
#include "engine/workload_registry.h"
#include "gateway/errors.h"
#include "gateway/relay_gate.h"
#include "gateway/router.h"
#include "relay_test_server.h"
#include "support/peer_process.h"
#include "support/test_io.h"
#include "support/test_support.h"

namespace zorv::gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using relay_test::curl;
using relay_test::kAuth;
using relay_test::read_until_text;
using relay_test::RelayServer;

// The port must fit 16 bits and not be 0, so 65535 passes while 0 and 70000 give no route. What
// follows the port is kept whole with its query and its leading slash. That slash is required:
// "/engine/8000" has no route, yet "/engine/+8000/" goes to "/" on port 8000. A plus sign is
// accepted; a minus sign or a space after the digits is not.
TEST(RelayRouteTest, EngineRoutes) {
  const std::pair<std::string_view, std::optional<EngineRoute>> cases[] = {
      {"/engine/8000/v1/models?x=1", EngineRoute{8000, "/v1/models?x=1"}},
      {"/engine/+8000/", EngineRoute{8000, "/"}},
      {"/engine/65535/a", EngineRoute{65535, "/a"}},
      {"/engine/8000", std::nullopt},
      {"/engine//v1", std::nullopt},
      {"/engine/0/v1", std::nullopt},
      {"/engine/70000/v1", std::nullopt},
      {"/engine/abc/v1", std::nullopt},
      {"/engine/-1/v1", std::nullopt},
      {"/engine/80 /v1", std::nullopt},
      {"/other/8000/v1", std::nullopt},
  };
  for (const auto& [target, expected] : cases) {
    EXPECT_EQ(parse_engine_route(target), expected) << target;
  }
}

// The steps share one server and one process-wide workload registry, so their order counts: port 1
// must have no workload while the refusal table runs, and gets one only for the last request.
TEST(RelayServeTest, RequestsAndAnswersPassWithTheirHeaderRules) {
  RelayServer server;
  const std::string p = std::to_string(server.engine_port);

  // "Connection: x-drop" makes X-Drop a hop-by-hop header for this request, so it must vanish
  // along with Connection. X-Keep is sent twice to show that repeated headers are neither merged
  // nor reordered. The empty "Expect:" stops curl from sending an Expect header of its own.
  const auto echoed =
      curl(server,
           fmt::format("{} -X PATCH --data-binary 'hello' -H 'Accept-Encoding: gzip' "
                       "-H 'Connection: x-drop' -H 'X-Drop: 1' -H 'X-Keep: a' -H 'X-Keep: b' "
                       "-H 'Expect:'",
                       kAuth),
           "/engine/" + p + "/echo/x?y=1");
  // The rest reads the body as JSON, which would throw on an error answer, so a wrong status ends
  // the test here and shows the body.
  ASSERT_EQ(echoed.status, 200) << echoed.body;
  const auto json = boost::json::parse(echoed.body).as_object();
  EXPECT_EQ(json.at("method"), "PATCH");
  EXPECT_EQ(json.at("target"), "/echo/x?y=1");
  EXPECT_EQ(json.at("body"), "hello");
  std::vector<std::string> names;
  std::vector<std::string> keeps;
  // The echo lists headers as [name, value] pairs, which keeps duplicates that a JSON object would
  // lose. X-Keep is looked for in lower case, the form in which the name comes back.
  for (const auto& header : json.at("headers").as_array()) {
    const std::string name(header.as_array()[0].as_string());
    names.push_back(name);
    if (name == "x-keep") keeps.emplace_back(header.as_array()[1].as_string());
  }
  for (const char* dropped : {"authorization", "accept-encoding", "x-drop", "connection"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), dropped), 0) << dropped;
  }
  EXPECT_EQ(keeps, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(std::count(names.begin(), names.end(), "host"), 1);  // the client's own

  // An error status of the engine is an answer like others: status, body and end-to-end headers
  // pass unchanged, and only the hop-by-hop one is taken out. The header names are searched in
  // lower case because curl() lowers the whole header block.
  const auto busy = curl(server, std::string(kAuth), "/engine/" + p + "/status429");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body, "busy");
  EXPECT_NE(busy.headers.find("x-engine: yes"), std::string::npos) << busy.headers;
  EXPECT_EQ(busy.headers.find("x-hop"), std::string::npos) << busy.headers;

  // An empty body_start matches whatever body comes, so those rows check the status alone.
  struct Refusal {
    std::string path;
    std::string args;
    int status;
    std::string body_start;
  };
  const Refusal refusals[] = {
      {"/engine/" + p, std::string(kAuth), 404, R"({"error":{"message":"no such engine route")"},
      {"/engine/0/x", std::string(kAuth), 404, ""},
      {"/engine/70000/x", std::string(kAuth), 404, ""},
      {"/engine/abc/x", std::string(kAuth), 404, ""},
      {"/engine/1/x", std::string(kAuth), 404, ""},  // no workload there
      {"/engine/" + p + "/echo", "", 401, ""},
      {"/engine/" + p + "/metrics", "-H 'Authorization: Bearer scrape' -X POST", 401, ""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.path);
    const auto answer = curl(server, r.args, r.path);
    EXPECT_EQ(answer.status, r.status);
    EXPECT_TRUE(answer.body.starts_with(r.body_start)) << answer.body;
  }
  // The scrape token opens a GET of …/metrics, which the engine answers itself.
  const auto scraped =
      curl(server, "-H 'Authorization: Bearer scrape'", "/engine/" + p + "/metrics");
  // The table above sends the same token and path as a POST and gets 401, so it is the method that
  // decides here.
  EXPECT_EQ(scraped.status, 200);
  EXPECT_EQ(scraped.body, "# TYPE sse_engine_up gauge\nsse_engine_up 1\n");

  // 64 MiB exactly is relayed; one byte more is refused before anything reaches the engine.
  test::TempDir dir;
  // The bodies go through files because 64 MiB would not fit on a command line; the @ makes curl
  // read the file, and --data-binary sends it unaltered.
  const auto big = dir.write("big", std::string(kRelayBodyCap, 'x'));
  const auto bigger = dir.write("bigger", std::string(kRelayBodyCap + 1, 'x'));
  const auto at_cap = curl(server, fmt::format("{} --data-binary @'{}'", kAuth, big.string()),
                           "/engine/" + p + "/echo");
  EXPECT_EQ(at_cap.status, 200);
  // The echo wraps the body in JSON beside the method, target and headers, so a complete answer is
  // longer than the body that was sent.
  EXPECT_EQ(at_cap.body.size() > kRelayBodyCap, true);
  const auto over = curl(server, fmt::format("{} --data-binary @'{}'", kAuth, bigger.string()),
                         "/engine/" + p + "/echo");
  EXPECT_EQ(over.status, 413);
  EXPECT_NE(over.body.find("payload_too_large"), std::string::npos) << over.body;

  // An engine that is down.
  insert_workload(1, Workload{"w-relay", "127.0.0.1"});
  // The same path gave 404 in the refusal table. With a workload registered on port 1 the lookup
  // succeeds and the connection attempt fails instead, which is a 502.
  const auto down = curl(server, std::string(kAuth), "/engine/1/x");
  EXPECT_EQ(down.status, 502);
  EXPECT_NE(down.body.find(R"("message":"engine unreachable: )"), std::string::npos) << down.body;
  // The gate must be empty again after relayed, refused and failed requests alike; a place left
  // taken would keep a later drain from ending.
  EXPECT_EQ(relay_active_stream_count(), 0u);
}

TEST(RelayServeTest, EngineConnectionsAreKeptForTheNextRequest) {
  RelayServer server;
  const std::string p = std::to_string(server.engine_port);
  // One after another, each over a connection of the client's own: the engine sees one.
  for (int i = 0; i < 3; ++i) {
    // Each curl run is a new process, so nothing is reused on the client's side.
    const auto answer = curl(server, std::string(kAuth), "/engine/" + p + "/v1/models");
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("sse-model"), std::string::npos) << answer.body;
    // The count is read after the answer has ended, when the engine connection is back with the
    // client. If requests opened connections of their own and all were kept, it would go 1, 2, 3.
    EXPECT_EQ(server.context->upstream->kept_count(), 1u);
  }
  // A streamed answer read to its end leaves its connection too.
  const auto streamed = curl(server, std::string(kAuth), "/engine/" + p + "/stream?n=2&ms=1");
  EXPECT_EQ(streamed.body, "data: token-0\n\ndata: token-1\n\n");
  EXPECT_EQ(server.context->upstream->kept_count(), 1u);
}

TEST(RelayServeTest, StreamsHoldTheGateUntilTheirClientLeaves) {
  RelayServer server;
  const std::string p = std::to_string(server.engine_port);
  // curl() returns only when the transfer is over, so a stream that the engine holds open needs a
  // raw socket and a request written by hand.
  const std::string hold = fmt::format(
      "GET /engine/{}/hold HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n", p);

  // Tokens pass one by one: the first is there while the engine still holds the stream.
  asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(server.acceptor.local_endpoint());
  asio::write(client, asio::buffer(hold));
  std::string received;
  ASSERT_TRUE(read_until_text(client, received, "data: first"));
  // These are the raw bytes from the socket, so the header name has its original case, unlike the
  // headers from curl().
  EXPECT_NE(received.find("Transfer-Encoding: chunked"), std::string::npos) << received;
  EXPECT_EQ(relay_active_stream_count(), 1u);

  // Draining: new streams are refused byte for byte, the admitted one goes on.
  relay_stop_accepting_streams();
  // The gate closes after the first stream was admitted, so only this second request meets it.
  const auto refused = curl(server, std::string(kAuth), "/engine/" + p + "/echo");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body,
            R"({"error":{"message":"gateway generation is draining","type":"gateway_error",)"
            R"("code":"gateway_draining"}})");
  ASSERT_TRUE(read_until_text(client, received, "keep-alive"));

  // The client leaves: its stream is given back and the drain learns the gate is empty.
  client.close();
  // The server notices the closed socket on its own thread, some time after close() returns, so
  // the count is polled for up to 20 seconds. The loop ends quietly at the limit; the check after
  // it decides.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (relay_active_stream_count() != 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(relay_active_stream_count(), 0u);
  // The gate belongs to the process, not to this server: left closed, it would answer the next
  // request, and those of later tests, with 503.
  relay_resume_accepting_streams();

  // A whole stream of tokens arrives complete.
  const auto streamed = curl(server, std::string(kAuth), "/engine/" + p + "/stream?n=5&ms=1");
  EXPECT_EQ(streamed.status, 200);
  // n=5 yields token-0 to token-4. curl has removed the chunk framing, so the events can be
  // compared as one exact text.
  EXPECT_EQ(
      streamed.body,
      "data: token-0\n\ndata: token-1\n\ndata: token-2\n\ndata: token-3\n\ndata: token-4\n\n");
  EXPECT_EQ(relay_active_stream_count(), 0u);
}

}  // namespace
}  // namespace zorv::gateway
