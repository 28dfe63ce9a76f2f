/*
 * Feeds raw HTTP/1 input to the server and checks both sides of the result: which requests reached
 * the handler, and which bytes were written back. Most tests pass the whole client input to
 * serve_bytes as one string, so pipelined requests, cut-off input and refused bodies can each be
 * spelled out exactly. Counting status lines in the output shows whether the server went on or
 * stopped after a given request. The header time-out test instead runs serve_connection on a
 * loopback socket, because it depends on real time passing while the client stays connected.
 */
#include "common/http/server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "../async/async_test_util.h"
#include "support/test_io.h"

namespace zorv::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& s, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) ++n;
  return n;
}

// The three requests arrive back to back with no body, a declared length and chunks. Each body
// must be consumed to its exact end, or the next request line would be parsed from the wrong byte.
TEST(HttpServerTest, PersistentConnectionServesRequestsInOrder) {
  auto served = serve_bytes(
      "GET /a HTTP/1.1\r\nHost: x\r\nX-Mixed-Case: V\r\n\r\n"
      "POST /b?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n");
  ASSERT_EQ(served.requests.size(), 3u);
  EXPECT_EQ(served.requests[0].method, "GET");
  EXPECT_EQ(served.requests[0].target, "/a");
  // Header names arrive in lower case, while values keep their case and the fields keep their
  // order.
  EXPECT_EQ(served.requests[0].headers,
            (std::vector<Header>{{"host", "x"}, {"x-mixed-case", "V"}}));
  EXPECT_EQ(served.requests[1].target, "/b?q=1");
  EXPECT_EQ(served.requests[1].body, "abc");
  // The handler sees only the decoded data: the size line "2" and the closing zero chunk are gone.
  EXPECT_EQ(served.requests[2].body, "hi");
  EXPECT_EQ(count(served.written, "HTTP/1.1 200 OK\r\n"), 3u);
  EXPECT_EQ(count(served.written, "Content-Length: 2\r\n"), 3u);
  EXPECT_EQ(count(served.written, "Date: "), 3u);
}

TEST(HttpServerTest, ConnectionEndings) {
  struct Case {
    const char* name;
    std::string raw;
    std::size_t requests;
    std::string written_prefix;  // what the server answers first ("" for nothing at all)
    // Counts every status line written, refusals included, so it can exceed `requests`: in
    // "preface later on" one request is served but two answers go out.
    std::size_t answers;
  };
  // The same preface is met with silence as the first bytes of a connection, but is answered once
  // a request has been served. Input that ends inside a head or a body yields neither a request
  // nor an answer.
  const Case cases[] = {
      {"http/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0, "", 0},
      {"http/1.0 closes after one", "GET / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n", 1,
       "HTTP/1.0 200 OK\r\n", 1},
      {"connection close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\n\r\n", 1,
       "HTTP/1.1 200 OK\r\n", 1},
      {"malformed head", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", 0, "HTTP/1.1 400 Bad Request\r\n",
       1},
      {"oversized head", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 0,
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", 1},
      {"other version", "GET / HTTP/3.0\r\n\r\n", 0, "HTTP/1.1 400 Bad Request\r\n", 1},
      {"preface later on", "GET / HTTP/1.1\r\n\r\nPRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 1,
       "HTTP/1.1 200 OK\r\n", 2},
      {"truncated head", "GET / HTTP/1.1\r\nHost:", 0, "", 0},
      {"truncated body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 0, "", 0},
      {"empty", "", 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto served = serve_bytes(c.raw);
    EXPECT_EQ(served.requests.size(), c.requests);
    EXPECT_TRUE(served.written.starts_with(c.written_prefix)) << served.written;
    EXPECT_EQ(count(served.written, "HTTP/1."), c.answers) << served.written;
    // Any string starts with "", so the prefix check above passes whatever was written; silence
    // needs this exact comparison.
    if (c.written_prefix.empty()) {
      EXPECT_EQ(served.written, "");
    }
  }
}

// A body whose end the server would have to guess is refused before any of it is read: what the
// client sent as body (here a whole request) must never be served as a request of its own.
TEST(HttpServerTest, TransferCodingsOtherThanOneChunkedAreRefused) {
  struct Case {
    const char* name;
    std::string version;  // of the request line
    std::string fields;   // header lines, each ending in CRLF
    bool served;
  };
  const Case cases[] = {
      {"chunked", "HTTP/1.1", "Transfer-Encoding: chunked\r\n", true},
      {"any case", "HTTP/1.1", "Transfer-Encoding: ChUnKeD\r\n", true},
      {"white space around", "HTTP/1.1", "Transfer-Encoding: \t chunked \t\r\n", true},
      {"chunked then identity", "HTTP/1.1", "Transfer-Encoding: chunked, identity\r\n", false},
      {"gzip then chunked", "HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n", false},
      {"chunked twice in a list", "HTTP/1.1", "Transfer-Encoding: chunked, chunked\r\n", false},
      {"empty list member", "HTTP/1.1", "Transfer-Encoding: chunked,\r\n", false},
      {"identity", "HTTP/1.1", "Transfer-Encoding: identity\r\n", false},
      {"unknown coding", "HTTP/1.1", "Transfer-Encoding: xchunked\r\n", false},
      {"empty value", "HTTP/1.1", "Transfer-Encoding: \r\n", false},
      {"field repeated", "HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       false},
      {"split over two fields", "HTTP/1.1",
       "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", false},
      {"beside content-length", "HTTP/1.1", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n",
       false},
      {"on http/1.0", "HTTP/1.0", "Transfer-Encoding: chunked\r\n", false},
  };
  // In the refused cases this follows the head directly, where a body would be. In the served
  // cases it follows the final chunk and is a genuine second request.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = "POST /outer " + c.version + "\r\nHost: x\r\n" + c.fields + "\r\n";
    if (c.served) {
      auto served = serve_bytes(head + "2\r\nhi\r\n0\r\n\r\n" + smuggled);
      ASSERT_EQ(served.requests.size(), 2u) << served.written;
      EXPECT_EQ(served.requests[0].body, "hi");
      EXPECT_EQ(served.requests[1].target, "/smuggled");
      continue;
    }
    auto served = serve_bytes(head + smuggled);
    // The streamed message is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(served.requests.empty()) << served.requests.front().target;
    // The refusal repeats the version of the request line, so the HTTP/1.0 case expects "HTTP/1.0
    // 400".
    EXPECT_TRUE(served.written.starts_with(c.version + " 400 Bad Request\r\n")) << served.written;
    // A second status line would mean that the bytes after the refused head had been parsed as a
    // request.
    EXPECT_EQ(count(served.written, "HTTP/1."), 1u) << served.written;
    EXPECT_EQ(count(served.written, "Connection: close\r\n"), 1u) << served.written;
  }
}

TEST(HttpServerTest, BodyLimitAnswersWithTheConfiguredResponse) {
  ServerOptions options;
  // The limit is inclusive: the four-byte body is served, and the five-byte chunk is refused.
  options.body_limit = 4;
  options.body_too_large = Response{413, "", {{"content-type", "application/json"}}, "{}"};
  auto served = serve_bytes(
      "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd"
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n"
      "GET / HTTP/1.1\r\n\r\n",
      options);
  // The last GET is well formed but never reaches the handler, because the refusal before it ends
  // the connection.
  ASSERT_EQ(served.requests.size(), 1u);
  EXPECT_NE(served.written.find("HTTP/1.1 413 Payload Too Large\r\n"), std::string::npos);
  EXPECT_NE(served.written.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(served.written.ends_with("\r\n\r\n{}")) << served.written;
}

TEST(HttpServerTest, DeclaredLengthPastTheLimitIsRefusedBeforeTheBody) {
  ServerOptions options;
  options.body_limit = 4;
  options.body_too_large = Response{413, "", {}, "big"};
  auto served = serve_bytes("PUT / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", options);
  EXPECT_TRUE(served.requests.empty());
  EXPECT_TRUE(served.written.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << served.written;
  EXPECT_TRUE(served.written.ends_with("big"));
}

TEST(HttpServerTest, ExpectContinueAndHead) {
  auto served = serve_bytes(
      "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab"
      "HEAD / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(served.requests.size(), 2u);
  // The interim answer comes first, then the final one to the same POST.
  EXPECT_TRUE(served.written.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
  // The HEAD answer announces the body's length and sends no body.
  auto head_answer = served.written.substr(served.written.rfind("HTTP/1.1 200 OK"));
  EXPECT_NE(head_answer.find("Content-Length: 2\r\n"), std::string::npos);
  EXPECT_TRUE(head_answer.ends_with("\r\n\r\n")) << head_answer;
}

// Over a real socket: a client that starts a head and stalls is disconnected when the header
// time-out passes, also after an earlier request on the same connection.
TEST(HttpServerTest, HeaderReadTimeoutClosesTheConnection) {
  ::zorv::test::TestIo io;
  // Port 0 lets the system pick a free port, which the client then reads from local_endpoint().
  tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ServerOptions options;
  options.header_read_timeout = std::chrono::milliseconds(100);
  Handler handler = [](Request) -> asio::awaitable<Response> {
    co_return Response{204, "", {}, ""};
  };
  // The callbacks hold this and the other locals by reference, so the test waits for both the
  // server and the client to finish before it returns.
  bool server_done = false;
  acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
    ASSERT_FALSE(ec);
    asio::co_spawn(io.get_executor(), serve_connection(std::move(socket), options, handler),
                   [&](std::exception_ptr) { server_done = true; });
  });
  tcp::socket client(io.context());
  // This blocking connect returns before the accept handler has run, since the kernel completes
  // the handshake for a listening socket.
  client.connect(acceptor.local_endpoint());
  // The second head breaks off inside its Host line, so only the time-out can end the wait for the
  // rest.
  std::string sent = "GET / HTTP/1.1\r\n\r\nGET /stalled HTTP/1.1\r\nHost:";
  asio::write(client, asio::buffer(sent));
  std::string received;
  boost::system::error_code read_error;
  bool client_done = false;
  // With no completion condition the read goes on until an error, so the server's close is what
  // finishes it.
  asio::async_read(client, asio::dynamic_buffer(received),
                   [&](boost::system::error_code ec, std::size_t) {
                     read_error = ec;
                     client_done = true;
                   });
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(async::test_util::run_until(io, [&] { return client_done && server_done; }));
  // The lower bound shows that the time-out ended the connection, not an immediate close; 90 ms
  // against the configured 100 leaves some slack.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
  // End of file means an orderly close; a reset would give a different error.
  EXPECT_EQ(read_error, asio::error::eof);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 204 No Content\r\n")) << received;
  // The stalled request gets no answer of its own, only the close.
  EXPECT_EQ(count(received, "HTTP/1.1"), 1u);
}

}  // namespace
}  // namespace zorv::http
