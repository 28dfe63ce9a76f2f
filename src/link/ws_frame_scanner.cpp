#include "link/ws_frame_scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace zorv::ws {
namespace {

// Header size once the first two bytes are known: 2, plus 2 or 8 bytes of extended length, plus
// 4 bytes of masking key.
std::size_t header_size(std::uint8_t second) {
  std::size_t size = 2;
  const std::uint8_t len7 = second & 0x7f;
  if (len7 == 126) size += 2;
  if (len7 == 127) size += 8;
  if ((second & 0x80) != 0) size += 4;
  return size;
}

// What the WebSocket layer asks for before it reads a frame's header (its TCP frame size).
constexpr std::size_t kFrameHeaderRoom = 1536;

}  // namespace

bool FrameScanner::feed(std::string_view bytes) {
  static constexpr char kBlankLine[] = "\r\n\r\n";
  std::size_t i = 0;
  while (i < bytes.size()) {
    switch (phase_) {
      case Phase::kFailed:
        return false;

      case Phase::kHttpHeader: {
        const char c = bytes[i++];
        if (c == kBlankLine[crlf_matched_]) {
          if (++crlf_matched_ == 4) phase_ = Phase::kFrameHeader;
        } else {
          crlf_matched_ = c == '\r' ? 1 : 0;
        }
        break;
      }

      case Phase::kFrameHeader: {
        header_[header_have_++] = static_cast<std::uint8_t>(bytes[i++]);
        if (header_have_ < 2 || header_have_ < header_size(header_[1])) break;
        const std::uint8_t len7 = header_[1] & 0x7f;
        std::uint64_t length = len7;
        if (len7 == 126) {
          length = (std::uint64_t{header_[2]} << 8) | header_[3];
        } else if (len7 == 127) {
          length = 0;
          for (int k = 2; k < 10; ++k) length = (length << 8) | header_[k];
        }
        header_have_ = 0;
        if (length > max_frame_) {
          oversized_ = length;
          phase_ = Phase::kFailed;
          return false;
        }
        // Data frames add to their message (a continuation to the current one); control frames,
        // which may come between the fragments, do not.
        const std::uint8_t opcode = header_[0] & 0x0f;
        if ((opcode & 0x08) == 0) {
          if (opcode != 0) ++data_messages_;
          message_ = opcode == 0 ? message_ + length : length;
          message_final_ = (header_[0] & 0x80) != 0;
          if (message_ > max_message_) {
            oversized_ = message_;
            message_failed_ = true;
            phase_ = Phase::kFailed;
            return false;
          }
        }
        payload_left_ = length;
        if (length > 0) phase_ = Phase::kPayload;
        break;
      }

      case Phase::kPayload: {
        const std::uint64_t take = std::min<std::uint64_t>(payload_left_, bytes.size() - i);
        i += static_cast<std::size_t>(take);
        payload_left_ -= take;
        if (payload_left_ == 0) phase_ = Phase::kFrameHeader;
        break;
      }
    }
  }
  return phase_ != Phase::kFailed;
}

std::string FrameScanner::error_text() const {
  if (message_failed_) {
    return fmt::format("WebSocket message of {} bytes exceeds the {}-byte message limit",
                       oversized_, max_message_);
  }
  return fmt::format("WebSocket frame of {} bytes exceeds the {}-byte frame limit", oversized_,
                     max_frame_);
}

std::size_t MessageBuffer::announced_room() const {
  if (scanner_.data_messages() != message_) return 0;
  // While more frames are to come, their lengths are not known: room for the whole message limit
  // (and the next header) costs only address space, as a large allocation is mapped in as it is
  // written, where growing by each frame would move what came before.
  if (!scanner_.message_final()) return scanner_.max_message() + kFrameHeaderRoom;
  return static_cast<std::size_t>(scanner_.message_announced());
}

MessageBuffer::mutable_buffers_type MessageBuffer::prepare(std::size_t n) {
  if (n > max_size() - size_) throw std::length_error("WebSocket message buffer overflow");
  if (text_.size() - size_ < n) {
    const auto limit = static_cast<std::size_t>(scanner_.max_message());
    const std::size_t doubled = std::min(limit / 2, text_.size()) * 2;
    const std::size_t want = std::max({size_ + n, announced_room(), doubled});
    text_.resize(size_);  // only the bytes received move; the new room is left unwritten
    text_.resize_and_overwrite(want, [want](char*, std::size_t) { return want; });
  }
  return {text_.data() + size_, n};
}

void MessageBuffer::consume(std::size_t n) noexcept {
  n = std::min(n, size_);
  text_.erase(0, n);
  size_ -= n;
}

std::string MessageBuffer::take() {
  text_.resize(size_);
  size_ = 0;
  return std::exchange(text_, {});
}

}  // namespace zorv::ws
