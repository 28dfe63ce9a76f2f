#include "link/ws_frame_scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/connection.h"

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

// ---- the message buffer ----------------------------------------------------------------------

constexpr std::size_t kWsTcpFrameBytes = 1536;  // what the WebSocket layer asks for before a header
constexpr std::size_t kWsTlsRecordBytes = 16384;  // what one read of the stream brings at most

struct ScannedFrame {
  std::uint64_t length;
  bool fin;
};

// What the buffer went through while one message was read.
struct MessageBufferGrowth {
  std::size_t allocations = 0;  // times the room changed
  std::size_t moved = 0;        // bytes of the message moved by those changes
  std::size_t capacity = 0;     // the room at the end
};

// Reads one message into `buffer` as the WebSocket layer does: room for a TCP frame before each
// frame's header, then for the rest of the frame, a TLS record at a time. Every byte passes the
// scanner as it arrives; `ahead` bytes of whatever follows the message reach it with the last
// payload bytes (read into the layer's own buffer, as a following frame's start may be).
MessageBufferGrowth read_like_the_library(FrameScanner& scanner, MessageBuffer& buffer,
                                          const std::vector<ScannedFrame>& frames,
                                          std::string_view ahead = {}) {
  MessageBufferGrowth g;
  auto prepare = [&](std::size_t n) {
    const std::size_t before = buffer.capacity();
    auto room = buffer.prepare(n);
    if (buffer.capacity() != before) {
      ++g.allocations;
      g.moved += buffer.size();
    }
    return room;
  };
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const auto& frame = frames[f];
    const auto first = static_cast<std::uint8_t>((f == 0 ? 0x01 : 0x00) | (frame.fin ? 0x80 : 0));
    std::size_t rest = frame.length;
    const std::string head = header(first, frame.length);
    auto room = prepare(kWsTcpFrameBytes);
    std::size_t take = std::min(rest, kWsTcpFrameBytes - head.size());
    if (!scanner.feed(head + std::string(take, 'a'))) return g;
    std::memset(room.data(), 'a', take);
    buffer.commit(take);
    rest -= take;
    while (rest > 0) {
      room = prepare(rest);
      take = std::min(rest, kWsTlsRecordBytes);
      std::string bytes(take, 'a');
      if (rest == take && f + 1 == frames.size()) bytes += ahead;
      if (!scanner.feed(bytes)) return g;
      std::memset(room.data(), 'a', take);
      buffer.commit(take);
      rest -= take;
    }
  }
  g.capacity = buffer.capacity();
  return g;
}

std::vector<ScannedFrame> many_small_frames() {
  std::vector<ScannedFrame> frames(20000, ScannedFrame{100, false});
  frames.back().fin = true;
  return frames;
}

TEST(WsMessageBuffer, RoomComesFromTheAnnouncedLengths) {
  constexpr std::size_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::vector<ScannedFrame> frames;
    std::size_t allocations;
    std::size_t max_moved;  // bytes moved in all
    std::size_t max_capacity;
  } cases[] = {
      // Room for the header first (its length is not known yet), then the frame's whole length
      // at once: what moves is what the first read brought.
      {"one frame at the frame limit", {{16 * kMiB, true}}, 2, kWsTcpFrameBytes, 16 * kMiB},
      {"a small message", {{100, true}}, 1, 0, kWsTcpFrameBytes},
      // A message in several frames: room for the message limit at the first, where the later
      // frames land.
      {"two frames of 10 MiB",
       {{10 * kMiB, false}, {10 * kMiB, true}},
       2,
       kWsTcpFrameBytes,
       kMaxMessageBytes + kWsTcpFrameBytes},
      {"four frames of 16 MiB, the message limit",
       {{16 * kMiB, false}, {16 * kMiB, false}, {16 * kMiB, false}, {16 * kMiB, true}},
       2,
       kWsTcpFrameBytes,
       kMaxMessageBytes + kWsTcpFrameBytes},
      {"twenty thousand frames of 100 bytes", many_small_frames(), 2, kWsTcpFrameBytes,
       kMaxMessageBytes + kWsTcpFrameBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameScanner scanner(kMaxFrameBytes, kMaxMessageBytes);
    ASSERT_TRUE(scanner.feed(kResponse));
    MessageBuffer buffer(scanner, 1);
    const auto g = read_like_the_library(scanner, buffer, c.frames);
    std::size_t total = 0;
    for (const auto& f : c.frames) total += f.length;
    EXPECT_EQ(buffer.size(), total);
    EXPECT_EQ(g.allocations, c.allocations);
    EXPECT_LE(g.moved, c.max_moved);
    EXPECT_LE(g.capacity, c.max_capacity);
    EXPECT_EQ(buffer.take().size(), total);
    EXPECT_EQ(buffer.size(), 0u);
  }
}

// The scanner reads ahead of the WebSocket layer: once it has the next message's header, that
// length sizes the next message's buffer from its first byte, and never the message before, whose
// room then grows geometrically.
TEST(WsMessageBuffer, AHeaderSizesOnlyItsOwnMessage) {
  constexpr std::size_t kMiB = 1 << 20;
  FrameScanner scanner(kMaxFrameBytes, kMaxMessageBytes);
  ASSERT_TRUE(scanner.feed(kResponse));
  MessageBuffer first(scanner, 1);
  read_like_the_library(scanner, first, {{40000, true}}, header(0x81, 16 * kMiB));
  EXPECT_EQ(first.size(), 40000u);
  MessageBuffer stale(scanner, 1);
  stale.prepare(kWsTcpFrameBytes);
  EXPECT_EQ(stale.capacity(), kWsTcpFrameBytes);
  stale.commit(kWsTcpFrameBytes);
  stale.prepare(1);
  EXPECT_EQ(stale.capacity(), 2 * kWsTcpFrameBytes);
  MessageBuffer second(scanner, 2);
  EXPECT_EQ(second.prepare(kWsTcpFrameBytes).size(), kWsTcpFrameBytes);
  EXPECT_EQ(second.capacity(), 16 * kMiB);
}

}  // namespace
}  // namespace zorv::ws
