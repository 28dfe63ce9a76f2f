// The one-shot client's response reading and its kept Unix-socket connections; the kept-connection
// client over real sockets: which answers leave a connection for the next request to the same
// address, and what happens when the server closed a kept one — before the request (a new
// connection) or after it went out (never sent twice).
#include "common/http/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/async/runtime.h"
#include "common/http/kept_client.h"
#include "support/scripted_http_server.h"

namespace zorv::http {
namespace {

// A response whose head is exactly `head_bytes` long as head_size counts it (and as written here),
// padded with one X-Pad header.
std::string response_with_head(std::size_t head_bytes, const std::vector<Header>& headers,
                               const std::string& body = "") {
  std::vector<Header> all = headers;
  std::size_t base = head_size(200, "OK", all);
  const std::size_t pad_overhead = std::string("X-Pad").size() + 4;
  if (head_bytes != base) {
    EXPECT_GE(head_bytes, base + pad_overhead);
    all.push_back({"X-Pad", std::string(head_bytes - base - pad_overhead, 'p')});
  }
  std::string out = "HTTP/1.1 200 OK\r\n";
  for (const auto& h : all) out += h.name + ": " + h.value + "\r\n";
  out += "\r\n";
  EXPECT_EQ(out.size(), head_bytes);
  return out + body;
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  for (std::size_t i = 0; i < body.size(); i += piece) {
    std::string part = body.substr(i, piece);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(HeadSize, CountsAsHttp11WritesIt) {
  std::vector<Header> headers = {{"Content-Length", "2"}, {"X", ""}};
  // "HTTP/1.1 200 OK\r\n" + "Content-Length: 2\r\n" + "X: \r\n" + "\r\n"
  EXPECT_EQ(head_size(200, "OK", headers), 17u + 2 + (14 + 1 + 4) + (1 + 0 + 4));
  // Without a received phrase the standard one counts; an unknown code has none.
  EXPECT_EQ(head_size(404, "", {}), 17u + std::string("Not Found").size());
  EXPECT_EQ(head_size(299, "", {}), 17u);
  EXPECT_EQ(head_size(299, "Custom", {}), 17u + 6);
}

// The cap counts head and body together; each way of delimiting a body is held to what the head
// left, at the limit and one byte past it.
TEST(ParseResponse, HeadAndBodyShareTheCap) {
  constexpr std::size_t kCap = 4096;
  constexpr std::size_t kHead = 1000;
  constexpr std::size_t kBudget = kCap - kHead;
  struct Case {
    std::string name;
    std::string raw;
    bool fits;
  };
  auto with_length = [&](std::size_t n) {
    return response_with_head(kHead, {{"Content-Length", std::to_string(n)}}, std::string(n, 'b'));
  };
  auto with_chunks = [&](std::size_t n) {
    return response_with_head(kHead, {{"Transfer-Encoding", "chunked"}},
                              chunked(std::string(n, 'c'), 700));
  };
  auto until_close = [&](std::size_t n) {
    return response_with_head(kHead, {{"Connection", "close"}}, std::string(n, 'e'));
  };
  const Case cases[] = {
      {"content-length at the budget", with_length(kBudget), true},
      {"content-length past the budget", with_length(kBudget + 1), false},
      {"chunked at the budget", with_chunks(kBudget), true},
      {"chunked past the budget", with_chunks(kBudget + 1), false},
      {"close-delimited at the budget", until_close(kBudget), true},
      {"close-delimited past the budget", until_close(kBudget + 1), false},
      {"head alone at the cap", response_with_head(kCap, {{"Content-Length", "0"}}), true},
      {"head alone past the cap", response_with_head(kCap + 1, {{"Content-Length", "0"}}), false},
  };
  for (const auto& k : cases) {
    auto r = parse_response(k.raw, kCap);
    if (k.fits) {
      ASSERT_TRUE(r.has_value()) << k.name << ": " << r.error().text;
      EXPECT_EQ(r->status, 200u) << k.name;
      EXPECT_EQ(r->body.size(), k.name.starts_with("head") ? 0 : kBudget) << k.name;
    } else {
      ASSERT_FALSE(r.has_value()) << k.name;
      EXPECT_EQ(r.error().kind, Error::Kind::kTooLarge) << k.name << ": " << r.error().text;
    }
  }
}

// A head may take whatever the cap leaves it, however many reads it spans: the read buffer's
// maximum follows the head limit while a head is read. One field longer than the parser's field
// container holds fails the read as too large instead of throwing from inside it.
TEST(ParseResponse, AHeadOfManyReadsTakesWhatTheCapAllows) {
  constexpr std::size_t kCap = 1024 * 1024;
  const auto head_of = [](std::size_t fields, std::size_t value) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    for (std::size_t i = 0; i < fields; ++i) {
      head += fmt::format("X-Pad-{}: {}\r\n", i, std::string(value, 'p'));
    }
    return head + "\r\n";
  };
  const std::string large = head_of(12, 60 * 1024);
  ASSERT_GT(large.size(), 512u * 1024);
  auto r = parse_response(large, kCap);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->headers.size(), 13u);

  auto one_long_field = parse_response(head_of(1, 70 * 1024), kCap);
  ASSERT_FALSE(one_long_field.has_value());
  EXPECT_EQ(one_long_field.error().kind, Error::Kind::kTooLarge) << one_long_field.error().text;

  auto past = parse_response(head_of(18, 60 * 1024), kCap);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind, Error::Kind::kTooLarge) << past.error().text;
}

TEST(ParseResponse, DeclaredLengthPastTheBudgetFailsBeforeTheBody) {
  constexpr std::size_t kCap = 1024 * 1024;
  // A declared body of exactly the cap can never fit beside its head; nothing of it is sent here,
  // so a client that tried to read it would report a truncated body instead.
  auto r = parse_response("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n", kCap);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Kind::kTooLarge);

  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1048532\r\n\r\n";
  ASSERT_EQ(head.size() + 1048532, kCap);
  auto fits = parse_response(head + std::string(1048532, 'z'), kCap);
  ASSERT_TRUE(fits.has_value()) << fits.error().text;
  EXPECT_EQ(fits->body.size(), 1048532u);
}

TEST(ParseResponse, InterimHeadsAreSkippedAndCounted) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";  // 17 + 8 bytes
  const std::string final_head = "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\n";
  auto r = parse_response(interim + interim + final_head + "abc", 4096);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 201u);
  EXPECT_EQ(r->reason, "Created");
  EXPECT_EQ(r->body, "abc");

  // Endless interim answers run into the cap.
  std::string flood;
  for (int i = 0; i < 200; ++i) flood += interim;
  auto capped = parse_response(flood + final_head + "abc", 4096);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().kind, Error::Kind::kTooLarge);
}

TEST(ParseResponse, MalformedOrCutResponsesAreProtocolErrors) {
  struct Case {
    const char* name;
    std::string raw;
  };
  const Case cases[] = {
      {"empty", ""},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Len"},
      {"body shorter than declared", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
  };
  for (const auto& k : cases) {
    auto r = parse_response(k.raw, 4096);
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error().kind, Error::Kind::kProtocol) << k.name << ": " << r.error().text;
    EXPECT_FALSE(r.error().text.empty()) << k.name;
  }
  auto cut = parse_response("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 4096);
  EXPECT_EQ(cut.error().text,
            "reading the response body: connection closed before the response was complete");
}

TEST(ParseResponse, KeepsStatusReasonHeadersAndBody) {
  auto r = parse_response(
      "HTTP/1.1 503 Busy Now\r\nRetry-After: 5\r\nX-Empty:\r\nContent-Length: 4\r\n\r\nwait", 4096);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->status, 503u);
  EXPECT_EQ(r->reason, "Busy Now");
  EXPECT_EQ(r->headers,
            (std::vector<Header>{{"Retry-After", "5"}, {"X-Empty", ""}, {"Content-Length", "4"}}));
  EXPECT_EQ(r->body, "wait");

  // Answers without a body (to HEAD, 204, 304) are not held to their Content-Length.
  auto head = parse_response("HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n", 4096,
                             /*head_request=*/true);
  ASSERT_TRUE(head.has_value()) << head.error().text;
  EXPECT_TRUE(head->body.empty());
  auto not_modified =
      parse_response("HTTP/1.1 304 Not Modified\r\nContent-Length: 99999999\r\n\r\n", 4096);
  ASSERT_TRUE(not_modified.has_value()) << not_modified.error().text;
  EXPECT_EQ(not_modified->status, 304u);
}

// The newest kept connection of a path comes back first; one whose peer has gone is closed, not
// handed out; each path keeps its newest kKeptLocalPerPath.
TEST(KeptLocalConnections, NewestOpenOneFirstAndAFewPerPath) {
  std::vector<std::pair<int, int>> pairs;  // {kept end, peer end}
  auto pair = [&] {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    pairs.push_back({fds[0], fds[1]});
    return fds[0];
  };
  KeptLocalConnections kept;
  const int a = pair();
  const int b = pair();
  const int other = pair();
  kept.put("/run/a.sock", a);
  kept.put("/run/a.sock", b);
  kept.put("/run/b.sock", other);
  ::close(std::exchange(pairs[1].second, -1));  // b's peer closed while it was kept
  EXPECT_EQ(kept.take("/run/a.sock"), a);
  EXPECT_EQ(kept.take("/run/a.sock"), std::nullopt);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.take("/run/b.sock"), other);
  ::close(a);
  ::close(other);

  std::vector<int> many;
  for (std::size_t i = 0; i < kKeptLocalPerPath + 3; ++i) {
    kept.put("/run/a.sock", many.emplace_back(pair()));
  }
  EXPECT_EQ(kept.size(), kKeptLocalPerPath);
  // The oldest went (closed: its peer reads the end).
  char byte;
  EXPECT_EQ(::recv(pairs[3].second, &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(kept.take("/run/a.sock"), many.back());
  ::close(many.back());
  for (auto [mine, peer] : pairs) {
    if (peer >= 0) ::close(peer);
  }
}

// The status and body of one exchange ("error: …" when it failed); `read_body` false drops the
// body unread.
boost::asio::awaitable<std::string> kept_exchange(const KeptClient& client, std::uint16_t port,
                                                  std::string method, bool read_body = true) {
  std::string body = method == "POST" ? "payload" : "";
  Request request{std::move(method), "/x", {}, std::move(body)};
  auto sending = client.send("127.0.0.1", port, std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return "error: " + answer.error().text;
  std::string out = std::to_string(answer->status) + " ";
  if (!read_body) co_return out;
  for (;;) {
    auto reading = answer->stream->next();
    auto piece = co_await std::move(reading);
    if (!piece) co_return out + "error: " + piece.error();
    if (!*piece) co_return out;
    out.append((*piece)->bytes.data(), (*piece)->bytes.size());
  }
}

TEST(KeptClientTest, ABodyReadToItsEndLeavesTheConnectionForTheNextRequest) {
  struct Case {
    const char* name;
    std::string method;
    std::string reply;
    bool read_body;
    std::string seen;  // what each of the two exchanges gives
    std::size_t connections;
  };
  const Case cases[] = {
      {"declared length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, "200 abc",
       1},
      {"chunked", "POST",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       true, "200 abcde", 1},
      {"interim head first", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true,
       "200 ok", 1},
      {"no body", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", true, "204 ", 1},
      // The length a HEAD answer declares is not waited for.
      {"HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, "200 ", 1},
      {"server says close", "GET",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc", true, "200 abc", 2},
      {"HTTP/1.0", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, "200 abc", 2},
      {"bytes past the body", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", true,
       "200 abc", 2},
      {"body left unread", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, "200 ",
       2},
  };
  async::Runtime runtime(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedHttpServer server([&c](const std::string&, int) { return c.reply; });
    KeptClient client;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(runtime.block_on(kept_exchange(client, server.port(), c.method, c.read_body)),
                c.seen);
    }
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(client.kept_count(), c.connections == 1 ? 1u : 0u);
  }

  // A body the close ends is read to that end, and its connection is not kept.
  test::ScriptedHttpServer closing(
      [](const std::string&, int) { return "HTTP/1.1 200 OK\r\n\r\nabc"; },
      /*close_after=*/true);
  KeptClient client;
  EXPECT_EQ(runtime.block_on(kept_exchange(client, closing.port(), "GET")), "200 abc");
  EXPECT_EQ(client.kept_count(), 0u);
}

TEST(KeptClientTest, AConnectionTheServerClosedIsNeverSentARequestTwice) {
  async::Runtime runtime(1);
  // Closed while idle: the next request, whatever its method, goes on a new connection.
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    test::ScriptedHttpServer server(
        [](const std::string&, int) { return "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"; },
        /*close_after=*/true);
    KeptClient client;
    EXPECT_EQ(runtime.block_on(kept_exchange(client, server.port(), method)), "200 a");
    for (int i = 0; i < 10000 && server.closed() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(runtime.block_on(kept_exchange(client, server.port(), method)), "200 a");
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(server.requests(), 2);
  }

  // Closed once the request had arrived, nothing answered: the server may have acted on it, so
  // no method goes again; the failure is reported.
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    test::ScriptedHttpServer server([](const std::string& head, int nth) -> std::string {
      if (nth == 1) return "";
      return "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + head.substr(0, 1);
    });
    KeptClient client;
    EXPECT_EQ(runtime.block_on(kept_exchange(client, server.port(), method)),
              "200 " + method.substr(0, 1));
    const auto failed = runtime.block_on(kept_exchange(client, server.port(), method));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    EXPECT_TRUE(failed.starts_with("error: " + method + " " + url + ": reading the response head"))
        << failed;
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_EQ(server.requests(), 2);
  }
}

}  // namespace
}  // namespace zorv::http
