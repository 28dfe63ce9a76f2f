// Watches the plaintext a WebSocket client receives for frame headers, so that a frame announcing
// more payload than the frame limit, or one that takes its message over the message limit, ends
// the read as soon as its header arrives, before any of that payload is buffered. (The WebSocket
// library bounds only messages, and answers an oversized one with a closing handshake that waits
// on the peer; failing underneath it ends the read at once.)
//
// The scanner sees the stream from its first byte: the upgrade response (an HTTP header block,
// skipped up to its blank line), then frames. It checks lengths only; every other rule of the
// protocol is the WebSocket library's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorv::ws {

class FrameScanner {
 public:
  FrameScanner(std::uint64_t max_frame_payload, std::uint64_t max_message_payload)
      : max_frame_(max_frame_payload), max_message_(max_message_payload) {}

  // Feeds the next received bytes. False once a header has broken a limit (then and on every
  // later call).
  bool feed(std::string_view bytes);

  bool failed() const { return phase_ == Phase::kFailed; }
  // Once failed: the frame's announced length, or the message's length with that frame.
  std::uint64_t oversized_length() const { return oversized_; }
  // "WebSocket frame of N bytes exceeds the 16777216-byte frame limit", or
  // "WebSocket message of N bytes exceeds the 67108864-byte message limit".
  std::string error_text() const;

 private:
  enum class Phase { kHttpHeader, kFrameHeader, kPayload, kFailed };

  Phase phase_ = Phase::kHttpHeader;
  std::uint64_t max_frame_;
  std::uint64_t max_message_;
  std::uint64_t message_ = 0;  // payload of the data message so far
  bool message_failed_ = false;
  int crlf_matched_ = 0;  // bytes of "\r\n\r\n" matched so far
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_have_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint64_t oversized_ = 0;
};

}  // namespace zorv::ws
