// The data gateway's request path without TLS (head check, router, relay) on a loopback port, with
// a Python engine (tests/support/sse_engine.py) registered in the workload registry; curl and raw
// sockets as clients. Shared by the relay's unit and integration tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/http/server.h"
#include "common/text/text.h"
#include "engine/workload_registry.h"
#include "gateway/errors.h"
#include "gateway/relay.h"
#include "gateway/router.h"
#include "support/peer_process.h"
#include "support/test_io.h"
#include "support/test_support.h"

namespace zorv::gateway::relay_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The data gateway's request path without TLS: head check, router, relay.
struct RelayServer {
  test::TestIo io;
  // Port 0 lets the system pick a free port, which clients read back from local_endpoint(). The
  // acceptor listens from here on, so a client that connects before the accept loop runs waits in
  // the backlog.
  tcp::acceptor acceptor{io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<GatewayContext> context = std::make_shared<GatewayContext>();
  test::PeerProcess engine{{"/usr/bin/python3", ZORV_SOURCE_DIR "/tests/support/sse_engine.py"}};
  std::uint16_t engine_port = 0;
  std::thread runner;
  // Keeps io.run() from returning while no connection has work pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  // The engine's first output line is its port; stoi throws if it is not a number. Registry and
  // context are filled in before the runner thread starts, so the server never sees them half set.
  RelayServer() {
    engine_port = static_cast<std::uint16_t>(std::stoi(engine.read_line()));
    insert_workload(engine_port, Workload{"w-relay", "127.0.0.1"});
    context->data_token = std::make_shared<Holder<std::string>>("tok");
    context->metrics_scrape_token =
        std::make_shared<Holder<std::optional<std::string>>>(std::string("scrape"));
    context->source_node_id = std::make_shared<Holder<std::string>>("w-self");
    context->upstream = make_relay_client();
    asio::co_spawn(io.get_executor(), accept_loop(), asio::detached);
    work.emplace(io.get_executor());
    // The server needs a thread of its own because the tests block in curl and in synchronous
    // socket reads.
    runner = std::thread([this] { io.run(); });
  }
  // The thread is joined before the acceptor is closed, so no coroutine is running on it at that
  // moment. A thread still joinable in its destructor would end the process.
  ~RelayServer() {
    remove_workloads_of("w-relay");
    work.reset();
    io.stop();
    runner.join();
    acceptor.close();
  }
  // Serves each connection in a coroutine of its own, so a held stream does not keep others from
  // being accepted. The first failed accept ends the loop.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      http::ServerOptions options;
      options.body_too_large = gateway_error_response(GatewayError::PayloadTooLarge{});
      // The check and the handler hold their own shared pointers to the context, so it lives as
      // long as the connection that uses them.
      options.check_head = [ctx = context](const http::Request& head) {
        return check_data_gateway_head(head, *ctx);
      };
      http::Handler handler = [ctx = context](http::Request request) {
        // There is no TLS here and so no peer to name, hence the nullopt.
        return route_data_gateway_request(std::move(request), std::nullopt, ctx);
      };
      asio::co_spawn(io.get_executor(),
                     http::serve_connection(std::move(socket), std::move(options), handler),
                     asio::detached);
    }
  }
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", acceptor.local_endpoint().port(), path);
  }
};

// Status 0 means that no HTTP answer came, or that curl could not be started.
struct CurlAnswer {
  int status = 0;
  std::string headers;
  std::string body;
};

// The arguments go to the shell as they stand, so callers quote them. -q must come first to make
// curl ignore the user's own configuration. Body and headers go to files, which leaves the status
// code alone on standard output; the directory must outlive the reads below.
inline CurlAnswer curl(const RelayServer& server, const std::string& args, std::string_view path) {
  test::TempDir dir;
  const std::string command =
      fmt::format("curl -q -s --max-time 60 -o '{}' -D '{}' -w '%{{http_code}}' {} '{}'",
                  (dir / "body").string(), (dir / "head").string(), args, server.url(path));
  CurlAnswer answer;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return answer;
  char buffer[16] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  // atoi gives 0 for empty output and for the 000 that curl prints when it got no answer.
  answer.status = std::atoi(std::string(buffer, n).c_str());
  std::ifstream head(dir / "head", std::ios::binary);
  answer.headers.assign(std::istreambuf_iterator<char>(head), {});
  // Lowers values as well as names, so searches in the headers must be written in lower case.
  answer.headers = text::to_lower_ascii(answer.headers);
  std::ifstream body(dir / "body", std::ios::binary);
  answer.body.assign(std::istreambuf_iterator<char>(body), {});
  return answer;
}

// Carries its own shell quotes, for use in the arguments of curl(); the token is the one
// RelayServer puts in its context.
inline constexpr std::string_view kAuth = "-H 'Authorization: Bearer tok'";

// Reads until `what` has arrived; false when the connection ended first.
inline bool read_until_text(tcp::socket& socket, std::string& received, std::string_view what) {
  // The buffer appends to what earlier calls left in received. Text already there counts as
  // arrived, and bytes read past the match stay for the next call.
  boost::system::error_code ec;
  asio::read_until(socket, asio::dynamic_buffer(received), std::string(what), ec);
  return !ec;
}

// A GET of the server's relay route to `path`, over a socket of its own, read by the test as the
// answer arrives.
struct RelayedGet {
  // Never run: the socket is used with blocking calls only. It is declared before the socket,
  // which needs it and must be destroyed first.
  asio::io_context io;
  tcp::socket socket{io};
  std::string received;

  // Returns once the request is written, without waiting for an answer, so several of these can be
  // open at the same time.
  RelayedGet(const RelayServer& server, std::string_view path) {
    socket.connect(server.acceptor.local_endpoint());
    const std::string request =
        fmt::format("GET /engine/{}{} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n",
                    server.engine_port, path);
    asio::write(socket, asio::buffer(request));
  }
  bool read_until(std::string_view what) { return read_until_text(socket, received, what); }
};

// A GET straight to the engine, past the relay; the engine's status line.
inline std::string engine_get(const RelayServer& server, std::string_view path) {
  // Bypassing the relay, this request takes no place in the gate, so a test can steer the engine
  // without changing the stream count.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), server.engine_port));
  asio::write(socket, asio::buffer(fmt::format(
                          "GET {} HTTP/1.1\r\nHost: engine\r\nConnection: close\r\n\r\n", path)));
  std::string received;
  read_until_text(socket, received, "\r\n");
  // If the connection ended before a line end arrived, find gives npos and the result is whatever
  // was received, possibly nothing.
  return received.substr(0, received.find("\r\n"));
}

}  // namespace zorv::gateway::relay_test
