#include "link/ws_frame_scanner.h"

#include <gtest/gtest.h>

#include <string>

namespace zorv::ws {
namespace {

constexpr std::string_view kResponse =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

std::string header(std::uint8_t first, std::uint64_t length, bool masked = false) {
  std::string h(1, static_cast<char>(first));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (length < 126) {
    h += static_cast<char>(mask_bit | static_cast<char>(length));
  } else if (length < 65536) {
    h += static_cast<char>(mask_bit | 126);
    h += static_cast<char>(length >> 8);
    h += static_cast<char>(length & 0xff);
  } else {
    h += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xff);
  }
  if (masked) h += std::string("\x01\x02\x03\x04", 4);
  return h;
}

// Feeds `stream` in pieces of `piece` bytes; returns whether every feed passed.
bool feed_in_pieces(FrameScanner& s, std::string_view stream, std::size_t piece) {
  for (std::size_t i = 0; i < stream.size(); i += piece) {
    if (!s.feed(stream.substr(i, piece))) return false;
  }
  return true;
}

TEST(FrameScanner, FollowsFramesOfEveryLengthFormAcrossAnySplit) {
  std::string stream(kResponse);
  stream += header(0x81, 5) + "hello";
  stream += header(0x02, 300) + std::string(300, 'x');      // 16-bit length, not final
  stream += header(0x80, 70000) + std::string(70000, 'y');  // 64-bit length
  stream += header(0x89, 0);                                // empty ping
  stream += header(0x81, 1000, /*masked=*/true) + std::string(1000, 'z');
  // Payload bytes that look like headers or blank lines are skipped, not parsed.
  stream += header(0x81, 12) + "\x81\x7f\xff\xff\xff\xff\r\n\r\n\xff\xff";
  stream += header(0x81, 100000 - 1);
  stream += std::string(100000 - 1, 'w');
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    FrameScanner s(100000, 200000);
    EXPECT_TRUE(feed_in_pieces(s, stream, piece)) << piece;
    EXPECT_FALSE(s.failed());
  }
}

TEST(FrameScanner, FailsAtTheHeaderOfAnOversizedFrame) {
  struct Case {
    std::uint64_t announced;
    bool fails;
  } cases[] = {{16, false},
               {17, true},
               {65536, true},
               {0x7fffffffffffffffULL, true},
               {0xffffffffffffffffULL, true}};
  for (const auto& c : cases) {
    FrameScanner s(16, 16);
    std::string stream =
        std::string(kResponse) + header(0x81, 3) + "abc" + header(0x82, c.announced);
    EXPECT_EQ(s.feed(stream), !c.fails) << c.announced;
    EXPECT_EQ(s.failed(), c.fails);
    if (c.fails) {
      EXPECT_EQ(s.oversized_length(), c.announced);
      EXPECT_FALSE(s.feed("more"));  // stays failed
    }
  }
  FrameScanner s(16777216, 67108864);
  s.feed(std::string(kResponse) + header(0x81, 16777217));
  EXPECT_EQ(s.error_text(),
            "WebSocket frame of 16777217 bytes exceeds the 16777216-byte frame limit");
}

TEST(FrameScanner, TheResponseHeaderIsNotReadAsFrames) {
  // "\r\n\r" then "\r\n\r\n": the blank line is found after a false start.
  FrameScanner s(4, 4);
  EXPECT_TRUE(s.feed("HTTP/1.1 101 OK\r\nA: \x81\x7f\r\n\r\r\n\r\n"));
  EXPECT_TRUE(s.feed(header(0x81, 4) + "abcd"));
  EXPECT_FALSE(s.feed(header(0x81, 5)));
}

TEST(FrameScanner, CountsDataFramesOfOneMessageAgainstTheMessageLimit) {
  const std::string start(kResponse);
  struct Case {
    const char* name;
    std::string frames;
    bool passes;
  } cases[] = {
      {"fragments up to the limit",
       header(0x01, 10) + std::string(10, 'a') + header(0x00, 10) + std::string(10, 'b') +
           header(0x80, 10) + std::string(10, 'c'),
       true},
      {"one byte more",
       header(0x01, 10) + std::string(10, 'a') + header(0x00, 10) + std::string(10, 'b') +
           header(0x80, 11),
       false},
      {"control frames between fragments do not count",
       header(0x01, 10) + std::string(10, 'a') + header(0x89, 10) + std::string(10, 'p') +
           header(0x8a, 10) + std::string(10, 'q') + header(0x80, 20) + std::string(20, 'c'),
       true},
      {"a new message starts from zero",
       header(0x01, 20) + std::string(20, 'a') + header(0x80, 10) + std::string(10, 'b') +
           header(0x82, 20) + std::string(20, 'c'),
       true},
  };
  for (const auto& c : cases) {
    FrameScanner s(20, 30);
    EXPECT_EQ(feed_in_pieces(s, start + c.frames, 5), c.passes) << c.name;
  }
  FrameScanner s(20, 30);
  s.feed(start + header(0x01, 20) + std::string(20, 'a') + header(0x80, 11));
  EXPECT_EQ(s.oversized_length(), 31u);
  EXPECT_EQ(s.error_text(), "WebSocket message of 31 bytes exceeds the 30-byte message limit");
}

}  // namespace
}  // namespace zorv::ws
