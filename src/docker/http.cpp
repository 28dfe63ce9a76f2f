/*
 * Turns a request into HTTP/1.1 text and parses the answer with Beast's incremental parser,
 * without touching a socket. Bytes given to feed() join a pending buffer and go from there into
 * the parser, which may leave some for the next call. A caller feeds until done() or until the
 * peer closes, calls finish() in the second case, and then takes the response once. The first
 * error is stored, and later feed() and finish() calls return it again.
 */
#include "docker/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <limits>

#include "common/text/text.h"

namespace zorv::docker {

namespace http = boost::beast::http;

// The view points into this response's header list, so it must not outlive the response or a
// change to that list.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

namespace {

bool is_token_char(char c) { return (c >= 'A' && c <= 'Z'); }
bool is_target_char(char c) { return c > 0x20 && c < 0x7f; }

// '%' is encoded too, so text must come in raw: "a/b:1" becomes "a%2Fb%3A1" and stays one path
// segment, while an already encoded "%2F" would become "%252F".
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace

Result<std::string> encode_request(const Request& request) {
  if (request.method.empty() || !std::ranges::all_of(request.method, is_token_char)) {
    return std::unexpected(
        Error{Error::Kind::kInvalid, fmt::format("invalid HTTP method {:?}", request.method)});
  }
  // Spaces, CR and LF fail here, so a target cannot end the request line early or add header
  // lines. Bytes above 0x7E fail too, whether char is signed or not.
  if (!request.target.starts_with('/') || !std::ranges::all_of(request.target, is_target_char)) {
    return std::unexpected(Error{Error::Kind::kInvalid,
                                 fmt::format("invalid Docker API target {:?}", request.target)});
  }
  std::string out = fmt::format(
      "{} {} HTTP/1.1\r\nHost: docker\r\nUser-Agent: gpu-zorvane-worker\r\n"
      "Accept: application/json\r\nConnection: close\r\n",
      request.method, request.target);
  // Each branch writes the blank line that ends the head. A body that is present but empty still
  // goes out with its type and a length of 0.
  if (request.body) {
    out += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                       request.body->size());
    out += *request.body;
  } else if (request.method == "POST" || request.method == "PUT") {
    out += "Content-Length: 0\r\n\r\n";
  } else {
    out += "\r\n";
  }
  return out;
}

std::string path_segment(std::string_view text) { return percent_encode(text); }
std::string query_value(std::string_view text) { return percent_encode(text); }

struct ResponseDecoder::Impl {
  http::response_parser<http::string_body> parser;
  std::string pending;  // bytes the parser has not consumed yet
  Limits limits;
  std::string what;
  std::optional<Error> failure;
  bool got_bytes = false;
  std::size_t head_used = 0;  // head bytes the parser has consumed

  Impl(Limits l, std::string w) : limits(l), what(std::move(w)) {
    parser.eager(true);
    // Beast takes a 32-bit limit; without the clamp a size of 2^32 would be cut to 0.
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(limits.header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(limits.body_bytes);
  }

  Error fail(const boost::system::error_code& ec) {
    Error e{Error::Kind::kProtocol, ""};
    if (ec == http::error::body_limit) {
      e = {Error::Kind::kTooLarge,
           fmt::format("Docker API response to {} exceeds {} bytes", what, limits.body_bytes)};
    } else if (ec == http::error::header_limit) {
      e = {Error::Kind::kTooLarge, fmt::format("Docker API response header to {} exceeds {} bytes",
                                               what, limits.header_bytes)};
    } else {
      e = {Error::Kind::kProtocol,
           fmt::format("malformed Docker API response to {}: {}", what, ec.message())};
    }
    // Kept so that the parser gets no more bytes after an error.
    failure = e;
    return e;
  }
};

ResponseDecoder::ResponseDecoder(Limits limits, std::string what)
    : impl_(std::make_unique<Impl>(limits, std::move(what))) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
ResponseDecoder::~ResponseDecoder() = default;
ResponseDecoder::ResponseDecoder(ResponseDecoder&&) noexcept = default;
ResponseDecoder& ResponseDecoder::operator=(ResponseDecoder&&) noexcept = default;

Result<void> ResponseDecoder::feed(std::string_view bytes) {
  auto& d = *impl_;
  if (d.failure) return std::unexpected(*d.failure);
  // Bytes that come after a complete response are ignored without an error.
  if (d.parser.is_done()) return {};
  if (!bytes.empty()) d.got_bytes = true;
  d.pending.append(bytes);
  while (!d.parser.is_done() && !d.pending.empty()) {
    // Beast enforces its header limit only across calls, so a long head that arrives in one piece
    // would pass: offer it at most the limit while the head is incomplete.
    const bool in_head = !d.parser.is_header_done();
    // What is left of the head's budget over all calls: with a limit of 65536 and 50000 bytes
    // consumed, at most 15536 more are offered.
    const std::size_t allowance =
        d.limits.header_bytes - std::min(d.head_used, d.limits.header_bytes);
    const std::size_t offer = in_head ? std::min(d.pending.size(), allowance) : d.pending.size();
    boost::system::error_code ec;
    const std::size_t used = d.parser.put(boost::asio::buffer(d.pending.data(), offer), ec);
    d.pending.erase(0, used);
    if (in_head) d.head_used += used;
    if (ec == http::error::need_more) {
      // Everything the limit allows was offered and the head is still not complete.
      if (in_head && offer < d.pending.size() + used) {
        return std::unexpected(d.fail(http::error::header_limit));
      }
      // The unconsumed tail stays in pending and is offered again, joined to the next bytes fed.
      break;
    }
    if (ec) return std::unexpected(d.fail(ec));
    // Without progress the same bytes would be offered forever.
    if (used == 0) break;
  }
  // After the head, what stays unconsumed is a partial chunk line or trailer; bound it too.
  if (!d.parser.is_done() && d.pending.size() > d.limits.header_bytes + d.limits.body_bytes) {
    return std::unexpected(d.fail(http::error::body_limit));
  }
  return {};
}

Result<void> ResponseDecoder::finish() {
  auto& d = *impl_;
  if (d.failure) return std::unexpected(*d.failure);
  if (d.parser.is_done()) return {};
  boost::system::error_code ec;
  // The parser may only be told of the end once it has seen bytes.
  if (d.got_bytes) d.parser.put_eof(ec);
  // A body with neither length nor chunking is completed by put_eof(); one cut short, say after 40
  // of 100 announced bytes, ends in this error.
  if (!d.got_bytes || ec || !d.parser.is_done()) {
    Error e{
        Error::Kind::kProtocol,
        fmt::format("Docker API connection closed before the response to {} was complete", d.what)};
    d.failure = e;
    return std::unexpected(e);
  }
  return {};
}

bool ResponseDecoder::done() const { return impl_->parser.is_done(); }

Response ResponseDecoder::take() {
  // Moves the message out of the parser, so the decoder has no response left to give afterwards.
  auto message = impl_->parser.release();
  Response out;
  out.status = message.result_int();
  for (const auto& field : message) {
    out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  out.body = std::move(message.body());
  return out;
}

Result<Response> decode_response(std::string_view bytes, Limits limits, std::string what) {
  ResponseDecoder decoder(limits, std::move(what));
  if (auto fed = decoder.feed(bytes); !fed) return std::unexpected(fed.error());
  // Success here means the message is complete, which take() relies on.
  if (auto finished = decoder.finish(); !finished) return std::unexpected(finished.error());
  return decoder.take();
}

}  // namespace zorv::docker
