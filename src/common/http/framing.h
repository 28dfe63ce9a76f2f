// What the HTTP readers of this folder keep of a message's framing before they parse it.
//
// Beast parses a chunk-size line (with its extensions) and a trailer only once the whole of it is
// in the read buffer, and limits neither: a peer that never ends one would have every byte kept.
// So every reader's buffer has a maximum, the head limit and a few KiB (read_buffer), and its
// parser (FramedParser) refuses chunk extensions or a trailer past their own limits. A buffer
// that fills up under a chunk-size line or a trailer fails the read with the limit it names.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>

namespace zorv::http::detail {

// The extensions of one chunk-size line.
inline constexpr std::size_t kChunkExtensionsLimit = 4 * 1024;
// A trailer's fields, each counted as "name: value" and its line break.
inline constexpr std::size_t kTrailerLimit = 8 * 1024;
// What a body is read in at most at a time.
inline constexpr std::size_t kBodyReadBytes = 64 * 1024;
// What a read buffer holds beyond the head limit: a last chunk with extensions and a trailer at
// their limits fit in it with room to spare, so that a full buffer means a limit was passed.
inline constexpr std::size_t kReadBufferSlack = 16 * 1024;

enum class FramingError {
  kChunkExtensions = 1,  // "chunk extensions exceed 4096 bytes"
  kTrailer,              // "trailer exceeds 8192 bytes"
};

const boost::system::error_category& framing_category();
boost::system::error_code make_error_code(FramingError e);
bool is_framing_error(const boost::system::error_code& ec);

// The most a reader whose heads may take `head_limit` bytes holds at once.
std::size_t read_buffer_limit(std::size_t head_limit);
// A read buffer of that maximum.
boost::beast::flat_buffer read_buffer(std::size_t head_limit);
// Lowers `buffer`'s maximum for reading a body, whatever its head was allowed: to a read's worth
// and the slack, or to what the buffer holds already.
void limit_for_body(boost::beast::flat_buffer& buffer);
// Room for the buffer to grow to at once (a body's reads), never past its maximum: flat_buffer's
// reserve raises the maximum to what it is asked for.
void reserve_read_room(boost::beast::flat_buffer& buffer, std::size_t bytes);

// The error for chunk extensions, or a trailer, of `size` bytes: none within its limit.
boost::system::error_code chunk_extensions_error(std::size_t size);
boost::system::error_code trailer_error(std::size_t size);
// The error for a head field whose name or value the field container cannot hold (it keeps each
// in 16 bits): none when both fit. Counted as the head limit, which a head's field passes only
// when that limit is large.
boost::system::error_code field_error(std::size_t name_size, std::size_t value_size);

// Why a read stopped with the buffer full: a head not yet complete ran into the head limit;
// otherwise the parser waits for the end of a chunk-size line or of a trailer, whose start the
// buffer holds.
boost::system::error_code full_buffer_cause(bool header_done,
                                            const boost::beast::flat_buffer& buffer);

// A Beast parser that holds chunk extensions and the trailer to their limits. Not movable: the
// parser keeps a reference to the guard inside it.
template <bool isRequest, class Body>
class FramedParser : public boost::beast::http::parser<isRequest, Body> {
 public:
  FramedParser() : guard_{this} { this->on_chunk_header(guard_); }
  FramedParser(const FramedParser&) = delete;
  FramedParser& operator=(const FramedParser&) = delete;

  // The outcome of a read through this parser into `buffer`, as the reader reports it: a full
  // buffer becomes the limit it ran into.
  boost::system::error_code checked(boost::system::error_code ec,
                                    const boost::beast::flat_buffer& buffer) const {
    if (ec == boost::beast::http::error::buffer_overflow) {
      return full_buffer_cause(this->is_header_done(), buffer);
    }
    return ec;
  }

 private:
  struct Guard {
    FramedParser* parser;
    void operator()(std::uint64_t size, boost::beast::string_view extensions,
                    boost::system::error_code& ec) {
      ec = chunk_extensions_error(extensions.size());
      if (ec) return;
      // The last chunk: the fields after it are the trailer's.
      if (size == 0) parser->trailer_size_ = 0;
    }
  };

  // Each field as it is parsed, before it is stored: a trailer is counted against its limit, and
  // a field too long for the container (which throws rather than fail the read) ends the read.
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::system::error_code& ec) override {
    if (trailer_size_) {
      *trailer_size_ += name_string.size() + value.size() + 4;
      ec = trailer_error(*trailer_size_);
    } else {
      ec = field_error(name_string.size(), value.size());
    }
    if (!ec) this->get().insert(name, name_string, value);
  }

  Guard guard_;
  std::optional<std::size_t> trailer_size_;  // from the last chunk on
};

}  // namespace zorv::http::detail

namespace boost::system {
template <>
struct is_error_code_enum<zorv::http::detail::FramingError> : std::true_type {};
}  // namespace boost::system
