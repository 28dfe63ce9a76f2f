#include "link/ws_frame_scanner.h"

#include <fmt/format.h>

#include <algorithm>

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
          message_ = opcode == 0 ? message_ + length : length;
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

}  // namespace zorv::ws
