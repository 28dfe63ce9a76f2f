/*
 * Checks the HTTP/1.1 text exchanged with the Docker daemon, without a socket: requests are
 * encoded to strings and compared, and canned response bytes go through the decoder. Decoding is
 * tried in one call over the full bytes and through a decoder object fed piece by piece, closed
 * with finish and emptied with take. Failures are told apart by error kind and by a message that
 * carries the request description handed to the decoder.
 */
#include "docker/http.h"

#include <gtest/gtest.h>

namespace zorv::docker {
namespace {

constexpr Limits kLimits{};

// The description given here comes back inside error messages, so the expected texts further down
// depend on this exact string.
Result<Response> decode(std::string_view bytes, Limits limits = kLimits) {
  return decode_response(bytes, limits, "GET /x on /run/test.sock");
}

TEST(EncodeRequestTest, GetAndPost) {
  auto get = encode_request({"GET", "/containers/json?all=true", std::nullopt});
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(*get,
            "GET /containers/json?all=true HTTP/1.1\r\nHost: docker\r\n"
            "User-Agent: gpu-zorvane-worker\r\nAccept: application/json\r\nConnection: close\r\n"
            "\r\n");
  // The 13 is the byte count of {"Image":"x"}. A POST without a body still sends Content-Length:
  // 0, while the GET above carries no length at all.
  auto post = encode_request({"POST", "/containers/create?name=infer-a", R"({"Image":"x"})"});
  ASSERT_TRUE(post.has_value());
  EXPECT_TRUE(post->ends_with(
      "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 13\r\n\r\n"
      R"({"Image":"x"})"))
      << *post;
  auto empty_post = encode_request({"POST", "/containers/x/start", std::nullopt});
  ASSERT_TRUE(empty_post.has_value());
  EXPECT_TRUE(empty_post->ends_with("Content-Length: 0\r\n\r\n"));
}

// The inputs cover a space, a CRLF that would add a header line, a target without its leading
// slash, an empty one, a lowercase method, a method with a space and raw non-ASCII bytes. Each
// must fail as kInvalid instead of being escaped.
TEST(EncodeRequestTest, RefusesWhatWouldBreakTheRequestLine) {
  for (const Request& bad :
       {Request{"GET", "/a b", std::nullopt}, Request{"GET", "/a\r\nX-Injected: 1", std::nullopt},
        Request{"GET", "containers/json", std::nullopt}, Request{"GET", "", std::nullopt},
        Request{"get", "/x", std::nullopt}, Request{"GET /y", "/x", std::nullopt},
        Request{"GET", "/\xc3\xa9", std::nullopt}}) {
    auto encoded = encode_request(bad);
    ASSERT_FALSE(encoded.has_value()) << bad.target;
    EXPECT_EQ(encoded.error().kind, Error::Kind::kInvalid);
  }
}

TEST(PathSegmentTest, EncodesEverythingButUnreserved) {
  EXPECT_EQ(path_segment("infer-a_1.2~x"), "infer-a_1.2~x");
  // Slash, question mark and hash are escaped too, so a name cannot end its path segment early.
  // Multi-byte characters are escaped byte by byte with uppercase hex.
  EXPECT_EQ(path_segment("a b/c?d#e%"), "a%20b%2Fc%3Fd%23e%25");
  EXPECT_EQ(path_segment("\xc3\xa9\r\n"), "%C3%A9%0D%0A");
}

TEST(DecodeResponseTest, BodyFraming) {
  struct Case {
    const char* name;
    std::string bytes;
    unsigned status;
    std::string body;
  };
  // Chunk sizes are hex and exclude the extension: 4, 3 and 2 bytes join into [{"a":1}], and the
  // trailer stays out of the body. In the last case 14 is declared for 15 bytes, so the closing
  // brace is dropped.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK", 200, "OK"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4;name=value\r\n[{\"a\r\n3\r\n\":1\r\n2\r\n}]\r\n0\r\nX-Trailer: t\r\n\r\n",
       200, "[{\"a\":1}]"},
      {"read to close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", 200, "until the end"},
      {"no body", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 14\r\n\r\n{\"message\":\"x\"}",
       404, "{\"message\":\"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whole = decode(c.bytes);
    ASSERT_TRUE(whole.has_value()) << whole.error().message;
    EXPECT_EQ(whole->status, c.status);
    EXPECT_EQ(whole->body, c.body);

    // Byte by byte gives the same answer.
    ResponseDecoder decoder(kLimits, "GET /x on /run/test.sock");
    for (char ch : c.bytes) ASSERT_TRUE(decoder.feed(std::string_view(&ch, 1)).has_value());
    // A body without a declared length is complete only when the connection ends, which finish
    // reports; take comes after it.
    ASSERT_TRUE(decoder.finish().has_value());
    EXPECT_EQ(decoder.take().body, c.body);
  }
}

TEST(DecodeResponseTest, HeadersAreKept) {
  auto r = decode("HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r.has_value());
  // Lookup ignores case, and the value comes back without the space after the colon.
  EXPECT_EQ(r->header("api-version"), "1.41");
  EXPECT_EQ(r->header("Server"), std::nullopt);
}

TEST(DecodeResponseTest, Caps) {
  const Limits small{.header_bytes = 256, .body_bytes = 16};
  auto exact = decode("HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n0123456789abcdef", small);
  ASSERT_TRUE(exact.has_value());

  // Each body is 17 bytes, one over the cap, in a different framing: declared length, chunks of
  // 0x10 plus 1, and read to close.
  for (const std::string& over :
       {std::string("HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n0123456789abcdefg"),
        std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "10\r\n0123456789abcdef\r\n1\r\ng\r\n0\r\n\r\n"),
        std::string("HTTP/1.1 200 OK\r\n\r\n0123456789abcdefg")}) {
    auto r = decode(over, small);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Kind::kTooLarge);
    EXPECT_EQ(r.error().message,
              "Docker API response to GET /x on /run/test.sock exceeds 16 bytes");
  }

  auto big_head = decode(
      "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(400, 'x') + "\r\nContent-Length: 0\r\n\r\n",
      small);
  ASSERT_FALSE(big_head.has_value());
  EXPECT_EQ(big_head.error().kind, Error::Kind::kTooLarge);
  // A head just over the limit is refused also when it arrives in one piece.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Fill: ";
  // Pads the head from 44 to 258 bytes, so it is past 256 even before the closing blank line is
  // added.
  head.append(small.header_bytes + 2 - head.size(), 'x');
  head += "\r\n\r\n";
  auto one_piece = decode(head, small);
  ASSERT_FALSE(one_piece.has_value());
  EXPECT_EQ(one_piece.error().kind, Error::Kind::kTooLarge);
  EXPECT_EQ(one_piece.error().message,
            "Docker API response header to GET /x on /run/test.sock exceeds 256 bytes");
  // A head that never ends is cut off as well, not buffered without bound.
  ResponseDecoder decoder(small, "GET /x on /run/test.sock");
  ASSERT_TRUE(decoder.feed("HTTP/1.1 200 OK\r\n").has_value());
  Result<void> fed;
  for (int i = 0; i < 100 && fed; ++i) fed = decoder.feed("X-A: b\r\n");
  ASSERT_FALSE(fed.has_value());
  EXPECT_EQ(fed.error().kind, Error::Kind::kTooLarge);
}

TEST(DecodeResponseTest, MalformedAndTruncated) {
  for (const std::string& bad :
       {std::string("SSH-2.0-OpenSSH\r\n\r\n"), std::string("HTTP/1.1 2000 OK\r\n\r\n"),
        std::string("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"),
        std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "zz\r\n")}) {
    auto r = decode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, Error::Kind::kProtocol);
    EXPECT_TRUE(r.error().message.starts_with("malformed Docker API response to GET /x on "))
        << r.error().message;
  }
  // Truncation has its own message, distinct from malformed input. An empty answer counts as
  // truncated too.
  for (const std::string& cut : {std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
                                 std::string("HTTP/1.1 200 OK\r\nContent-"), std::string(""),
                                 std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
                                             "\r\n5\r\nab")}) {
    auto r = decode(cut);
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(r.error().message,
              "Docker API connection closed before the response to GET /x on /run/test.sock was "
              "complete");
  }
}

}  // namespace
}  // namespace zorv::docker
