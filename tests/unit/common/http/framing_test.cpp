// Chunk framing as every HTTP reader of the folder meets it: chunk extensions and trailers at
// and past their limits, and without end, whole and in pieces. The same table goes through the
// server, the client, the kept client and the stream client; none of them lets its read buffer
// grow past the head limit and a few KiB, and a chunk far larger than that still streams.
#include "common/http/framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/runtime.h"
#include "common/http/client.h"
#include "common/http/kept_client.h"
#include "common/http/server.h"
#include "common/http/stream.h"
#include "support/scripted_http_server.h"

namespace zorv::http {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * 1024;

struct FramingCase {
  std::string name;
  std::string body;                   // the chunked body as sent, after the head
  std::optional<std::string> result;  // the body as read; none: the message is refused
  std::string error;                  // when refused: what a client says it got too much of
};

std::string chunk(std::string_view data, std::string_view extensions = "") {
  return fmt::format("{:x}{}\r\n{}\r\n", data.size(), extensions, data);
}

// "X-Tnnnn: vvv\r\n" fields, `count` of them, each `size` bytes as the trailer limit counts them.
std::string trailer_fields(std::size_t count, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = fmt::format("X-T{:04}", i);
    out += name + ": " + std::string(size - name.size() - 4, 'v') + "\r\n";
  }
  return out;
}

std::vector<FramingCase> framing_cases() {
  const std::string at_limit = ";" + std::string(detail::kChunkExtensionsLimit - 1, 'e');
  const std::string big(4 * kMiB, 'b');
  return {
      {"extensions at the limit", chunk("hello", at_limit) + "0\r\n\r\n", "hello", ""},
      {"extensions one byte past the limit", chunk("hello", at_limit + "e") + "0\r\n\r\n",
       std::nullopt, "chunk extensions exceed 4096 bytes"},
      {"extensions on the last chunk past the limit", chunk("hi") + "0" + at_limit + "e\r\n\r\n",
       std::nullopt, "chunk extensions exceed 4096 bytes"},
      {"extensions without end", "1;" + std::string(kMiB, 'a'), std::nullopt,
       "chunk extensions exceed 4096 bytes"},
      {"a trailer at the limit", chunk("a") + "0\r\n" + trailer_fields(8, kKiB) + "\r\n", "a", ""},
      {"a trailer field without end", chunk("a") + "0\r\nX-Trailer: " + std::string(kMiB, 'a'),
       std::nullopt, "trailer exceeds 8192 bytes"},
      {"many trailer fields", chunk("a") + "0\r\n" + trailer_fields(600, 32) + "\r\n", std::nullopt,
       "trailer exceeds 8192 bytes"},
      // Longer than the parser's field container holds, and shorter than some readers' buffers.
      {"a whole trailer field of 70 KiB",
       chunk("a") + "0\r\n" + trailer_fields(1, 70 * kKiB) + "\r\n", std::nullopt,
       "trailer exceeds 8192 bytes"},
      {"one trailer byte past the limit",
       chunk("a") + "0\r\n" + trailer_fields(7, kKiB) + trailer_fields(1, kKiB + 1) + "\r\n",
       std::nullopt, "trailer exceeds 8192 bytes"},
      {"a chunk far larger than the read buffer", chunk(big) + chunk("end") + "0\r\n\r\n",
       big + "end", ""},
  };
}

// The message whole, and cut at awkward places: inside the head, right after it, inside the
// first chunk-size line, then in a few large pieces.
std::vector<std::vector<std::string_view>> feedings(std::string_view message, std::size_t head) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  for (std::size_t cut : {head - 3, head, head + 1, head + 3, head + 5000}) {
    if (cut <= at || cut >= message.size()) continue;
    pieces.push_back(message.substr(at, cut - at));
    at = cut;
  }
  const std::size_t rest = message.size() - at;
  for (int i = 0; i < 3 && at < message.size(); ++i) {
    const std::size_t n = i == 2 ? message.size() - at : std::max<std::size_t>(rest / 3, 1);
    pieces.push_back(message.substr(at, n));
    at += n;
  }
  return {{message}, pieces};
}

TEST(FramingLimits, TheServerAnswers400AndCloses) {
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const ServerOptions options;
  for (const auto& c : framing_cases()) {
    const std::string message = head + c.body + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
    for (const auto& pieces : feedings(message, head.size())) {
      SCOPED_TRACE(c.name + (pieces.size() > 1 ? " (in pieces)" : ""));
      auto served = serve_pieces(pieces, options);
      EXPECT_LE(served.read_buffer_capacity, detail::read_buffer_limit(options.header_limit));
      if (c.result) {
        ASSERT_EQ(served.requests.size(), 2u) << served.written.substr(0, 200);
        EXPECT_TRUE(served.requests[0].body == *c.result);
        EXPECT_EQ(served.requests[1].target, "/next");
      } else {
        EXPECT_TRUE(served.requests.empty());
        EXPECT_TRUE(served.written.starts_with("HTTP/1.1 400 Bad Request\r\n")) << served.written;
        EXPECT_NE(served.written.find("\r\nConnection: close\r\n"), std::string::npos)
            << served.written;
        EXPECT_EQ(served.written.find("HTTP/1.1", 1), std::string::npos) << served.written;
      }
    }
  }
}

const std::string kResponseHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(FramingLimits, TheClientFailsNamingWhatCameTooLong) {
  for (const auto& c : framing_cases()) {
    const std::string message = kResponseHead + c.body;
    for (const auto& pieces : feedings(message, kResponseHead.size())) {
      SCOPED_TRACE(c.name + (pieces.size() > 1 ? " (in pieces)" : ""));
      auto parsed = parse_response_pieces(pieces, 64 * kMiB);
      EXPECT_LE(parsed.read_buffer_capacity, detail::read_buffer_limit(detail::kBodyReadBytes));
      if (c.result) {
        ASSERT_TRUE(parsed.response) << parsed.response.error().text;
        EXPECT_TRUE(parsed.response->body == *c.result);
      } else {
        ASSERT_FALSE(parsed.response);
        EXPECT_EQ(parsed.response.error().text, "reading the response body: " + c.error);
        EXPECT_EQ(parsed.response.error().kind, Error::Kind::kProtocol);
      }
    }
  }
}

TEST(FramingLimits, TheKeptClientFailsTheBodyNamingWhatCameTooLong) {
  for (const auto& c : framing_cases()) {
    const std::string message = kResponseHead + c.body;
    for (const auto& pieces : feedings(message, kResponseHead.size())) {
      SCOPED_TRACE(c.name + (pieces.size() > 1 ? " (in pieces)" : ""));
      auto read = read_kept_pieces(pieces);
      EXPECT_LE(read.read_buffer_capacity, detail::read_buffer_limit(kKeptHeadLimit));
      if (c.result) {
        ASSERT_TRUE(read.reading) << read.reading.error();
        EXPECT_TRUE(read.reading->response.body == *c.result);
      } else {
        ASSERT_FALSE(read.reading);
        EXPECT_EQ(read.reading.error(), "GET /: reading the response body: " + c.error);
      }
    }
  }
}

// The whole body through read(), as a download reads it; "error: ..." when it failed.
boost::asio::awaitable<std::string> download(const StreamClient& client, std::string url) {
  auto getting = client.get(std::move(url), {});
  auto got = co_await std::move(getting);
  if (!got) co_return "error: " + got.error().text;
  std::string out;
  std::vector<std::uint8_t> buffer(256 * kKiB);
  for (;;) {
    auto reading = got->body->read(buffer);
    auto n = co_await std::move(reading);
    if (!n) co_return "error: " + n.error().text;
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

TEST(FramingLimits, TheStreamClientFailsTheBodyAndKeepsNoConnection) {
  async::Runtime runtime(1);
  for (const auto& c : framing_cases()) {
    SCOPED_TRACE(c.name);
    const std::string reply = kResponseHead + c.body;
    test::ScriptedHttpServer server([&reply](const std::string&, int) { return reply; });
    StreamClient client(StreamClientOptions{.reuse_connections = true});
    const std::string read = runtime.block_on(download(client, server.url()));
    if (c.result) {
      EXPECT_TRUE(read == *c.result) << read.substr(0, 200);
      EXPECT_EQ(client.idle_connection_count(), 1u);
    } else {
      EXPECT_EQ(read, "error: GET " + server.url() + ": reading the response body: " + c.error);
      EXPECT_EQ(client.idle_connection_count(), 0u);
    }
  }
}

}  // namespace
}  // namespace zorv::http
