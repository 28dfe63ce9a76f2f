// Watches the plaintext a WebSocket client receives for frame headers, so that a frame announcing
// more payload than the frame limit, or one that takes its message over the message limit, ends
// the read as soon as its header arrives, before any of that payload is buffered. (The WebSocket
// library bounds only messages, and answers an oversized one with a closing handshake that waits
// on the peer; failing underneath it ends the read at once.)
//
// The scanner sees the stream from its first byte: the upgrade response (an HTTP header block,
// skipped up to its blank line), then frames. It checks lengths only; every other rule of the
// protocol is the WebSocket library's.
//
// MessageBuffer, the buffer a message is read into, takes its room from the lengths the scanner
// has read.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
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

  std::uint64_t max_message() const { return max_message_; }
  // Data messages whose first frame's header has been read, counted from the stream's start.
  std::uint64_t data_messages() const { return data_messages_; }
  // Of the latest of those: the payload its frames' headers have announced so far, and whether
  // the latest of its frames is its last.
  std::uint64_t message_announced() const { return message_; }
  bool message_final() const { return message_final_; }

 private:
  enum class Phase { kHttpHeader, kFrameHeader, kPayload, kFailed };

  Phase phase_ = Phase::kHttpHeader;
  std::uint64_t max_frame_;
  std::uint64_t max_message_;
  std::uint64_t message_ = 0;  // payload of the data message so far
  std::uint64_t data_messages_ = 0;
  bool message_final_ = false;
  bool message_failed_ = false;
  int crlf_matched_ = 0;  // bytes of "\r\n\r\n" matched so far
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_have_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint64_t oversized_ = 0;
};

// The dynamic buffer a WebSocket message is read into, over the std::string the message is handed
// on in.
//
// The WebSocket layer asks for room a piece at a time: a TCP frame's worth before it has read a
// frame's header, then the rest of the frame. Growing a buffer as it asks moves every byte read so
// far at each step (tens of megabytes on the link thread for a large message). So the room comes
// from what the frame headers announce, which the frame scanner underneath has read by then: a
// message sent as one frame gets its whole length once its header is in; one sent in several
// frames gets the message limit at its first (the pages never written are never mapped). Neither
// is moved afterwards. Where no header of the message is known (before its first, or once the
// scanner has run ahead into the next message) the room grows geometrically, up to the scanner's
// message limit. Room is never written before the stream fills it. The buffer has no limit of its
// own: the scanner fails an oversized message at its header, with the better error.
class MessageBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  // `message` numbers the data message this buffer receives (1 for a connection's first), as the
  // scanner counts them.
  MessageBuffer(const FrameScanner& scanner, std::uint64_t message)
      : scanner_(scanner), message_(message) {}

  std::size_t size() const noexcept { return size_; }
  std::size_t max_size() const noexcept { return std::numeric_limits<std::size_t>::max(); }
  std::size_t capacity() const noexcept { return text_.size(); }
  const_buffers_type data() const noexcept { return {text_.data(), size_}; }

  mutable_buffers_type prepare(std::size_t n);
  void commit(std::size_t n) noexcept { size_ += std::min(n, text_.size() - size_); }
  void consume(std::size_t n) noexcept;

  // The message read so far; the buffer is empty afterwards.
  std::string take();

 private:
  std::size_t announced_room() const;

  const FrameScanner& scanner_;
  std::uint64_t message_;
  std::string text_;  // its size is the room; the first size_ bytes are the message
  std::size_t size_ = 0;
};

}  // namespace zorv::ws
