/*
 * Turns sizes and the state of a full read buffer into error codes, and sets the buffer maximums
 * those checks rely on. FramedParser calls the per-size checks while it parses, and
 * full_buffer_cause once a read has stopped on buffer_overflow. An empty error code means the size
 * fits, the limit itself included.
 */
#include "common/http/framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace zorv::http::detail {
namespace {

class FramingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "zorv.http.framing"; }
  std::string message(int code) const override {
    switch (static_cast<FramingError>(code)) {
      case FramingError::kChunkExtensions:
        return fmt::format("chunk extensions exceed {} bytes", kChunkExtensionsLimit);
      case FramingError::kTrailer:
        return fmt::format("trailer exceeds {} bytes", kTrailerLimit);
    }
    // Reached for a value that is no enumerator, such as 0, since message takes any int.
    return "HTTP framing past its limit";
  }
};

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

const boost::system::error_category& framing_category() {
  // The category has no id, so comparison goes by address: is_framing_error works only because
  // every code refers to this one instance.
  static const FramingCategory category;
  return category;
}

boost::system::error_code make_error_code(FramingError e) {
  return {static_cast<int>(e), framing_category()};
}

bool is_framing_error(const boost::system::error_code& ec) {
  return ec.category() == framing_category();
}

std::size_t read_buffer_limit(std::size_t head_limit) { return head_limit + kReadBufferSlack; }

boost::beast::flat_buffer read_buffer(std::size_t head_limit) {
  return boost::beast::flat_buffer(read_buffer_limit(head_limit));
}

void limit_for_body(boost::beast::flat_buffer& buffer) {
  // The maximum must not fall below what is held. With 10 KiB held it becomes 64 + 16 = 80 KiB;
  // with 100 KiB held it stays at 100 KiB.
  buffer.max_size(std::max(buffer.size(), read_buffer_limit(kBodyReadBytes)));
}

void reserve_read_room(boost::beast::flat_buffer& buffer, std::size_t bytes) {
  buffer.reserve(std::min(bytes, buffer.max_size()));
}

boost::system::error_code chunk_extensions_error(std::size_t size) {
  if (size <= kChunkExtensionsLimit) return {};
  return make_error_code(FramingError::kChunkExtensions);
}

boost::system::error_code trailer_error(std::size_t size) {
  if (size <= kTrailerLimit) return {};
  return make_error_code(FramingError::kTrailer);
}

boost::system::error_code field_error(std::size_t name_size, std::size_t value_size) {
  // The container stores a name with ": " and a value with its line break in 16-bit offsets.
  constexpr std::size_t kFieldPartLimit = std::numeric_limits<std::uint16_t>::max() - 2;
  // Each part may take up to 65535 - 2 = 65533 bytes, checked separately and not as a sum.
  if (name_size <= kFieldPartLimit && value_size <= kFieldPartLimit) return {};
  return boost::beast::http::error::header_limit;
}

boost::system::error_code full_buffer_cause(bool header_done,
                                            const boost::beast::flat_buffer& buffer) {
  if (!header_done) return boost::beast::http::error::header_limit;
  const auto data = buffer.data();
  std::string_view held(static_cast<const char*>(data.data()), data.size());
  // The line break that ended the previous chunk's data is read with the next chunk-size line.
  if (held.starts_with("\r\n")) held.remove_prefix(2);
  const auto line_end = held.find("\r\n");
  // With no line break yet, the chunk-size line itself filled the buffer.
  if (line_end == std::string_view::npos) return make_error_code(FramingError::kChunkExtensions);
  // A complete line that the parser still waits on is the last chunk's: the trailer after it has
  // not ended.
  const std::string_view line = held.substr(0, line_end);
  std::size_t digits = 0;
  bool zero = true;
  while (digits < line.size() && is_hex_digit(line[digits])) zero = zero && line[digits++] == '0';
  // "000;a=b" gives three digits, all zero: the last chunk. "10" clears zero at its first digit. A
  // line without digits leaves zero true, hence the test on digits.
  if (digits > 0 && zero) return make_error_code(FramingError::kTrailer);
  return make_error_code(FramingError::kChunkExtensions);
}

}  // namespace zorv::http::detail
