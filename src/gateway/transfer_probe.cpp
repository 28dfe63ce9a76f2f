/*
 * Tests whether a host and port answer an HTTP GET with status 204 and reports the result as a
 * code, a readable detail and a latency. The probe cleans the host, builds the address text, runs
 * the network exchange under a time limit and stamps the latency last, so the inner steps leave it
 * at 0. The exchange resolves the name, tries the addresses in turn, sends one request and reads
 * until the head is complete. A watchdog timer on the socket and an outer limit share the same
 * length, and both end in the same time-out outcome.
 */
#include "gateway/transfer_probe.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <memory>
#include <vector>

#include "common/async/runtime.h"
#include "common/async/timeout.h"
#include "common/http/client.h"
#include "common/text/text.h"
#include "common/time/time.h"
#include "gateway/peer_files.h"

namespace zorv::gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Counted in bytes after trimming and bracket removal, so a host with non-ASCII characters reaches
// it with fewer characters.
constexpr std::size_t kProbeHostMaxBytes = 253;
// The read buffer grows 256, 320, 384 and so on, and 60 steps of 64 land exactly on 4096. If the
// sizes change so that the steps miss the limit, the buffer can overshoot it.
constexpr std::size_t kProbeHeadLimit = 4096;
constexpr std::size_t kProbeFirstBuffer = 256;
constexpr std::size_t kProbeBufferGrowth = 64;

// Unicode White_Space.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code points of UTF-8 text with their byte offsets; invalid bytes stand for themselves.
struct CodePoint {
  char32_t value;
  std::size_t offset;
  std::size_t size;
};
// The lead byte alone decides the length of a sequence, and each entry keeps its byte offset so
// callers can cut the original text. Bytes e2 80 83 become one entry of size 3: 0x2, then 0x80,
// then 0x2003, which counts as white space.
std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xe  ? 3
                    : (b >> 3) == 0x1e ? 4
                                       : 1;
    // A sequence cut off by the end of the text is taken as a single byte; otherwise the loop
    // below would read past the view.
    if (i + n > s.size()) n = 1;
    // The shifted mask keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for
    // three, 0x07 for four.
    char32_t c = n == 1 ? b : b & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back({c, i, n});
    i += n;
  }
  return out;
}

// Returns a view into the argument, so the caller's text must outlive it. Text made of white space
// alone gives an empty view.
std::string_view trim_unicode_space(std::string_view s) {
  const auto points = code_points(s);
  std::size_t first = 0;
  while (first < points.size() && is_unicode_space(points[first].value)) ++first;
  std::size_t last = points.size();
  while (last > first && is_unicode_space(points[last - 1].value)) --last;
  if (first == last) return {};
  const std::size_t begin = points[first].offset;
  const std::size_t end = points[last - 1].offset + points[last - 1].size;
  return s.substr(begin, end - begin);
}

std::uint64_t elapsed_ms(time::Clock::time_point start) {
  const auto d = time::Clock::now() - start;
  // Raised to 0 before the cast, since a negative difference would turn into a huge unsigned
  // number.
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

TransferProbeOutcome outcome(std::string code, std::string detail,
                             std::optional<std::uint16_t> status = std::nullopt) {
  return TransferProbeOutcome{std::move(code), std::move(detail), 0, status};
}

}  // namespace

// Splits the first line at white space and reads the second word: "HTTP/1.1 204 No Content" gives
// 204. A head without a line feed is taken whole, and a trailing carriage return counts as white
// space, so it never sticks to the number.
std::optional<std::uint16_t> parse_probe_status(std::string_view head) {
  const auto lf = head.find('\n');
  // The words below are views into this string, so it has to live until the number is parsed.
  const std::string line = text::lossy_utf8(head.substr(0, lf));
  const auto points = code_points(line);
  std::vector<std::string_view> words;
  std::size_t start = std::string::npos;
  for (const auto& p : points) {
    if (is_unicode_space(p.value)) {
      if (start != std::string::npos)
        words.push_back(std::string_view(line).substr(start, p.offset - start));
      start = std::string::npos;
    } else if (start == std::string::npos) {
      start = p.offset;
    }
  }
  if (start != std::string::npos) words.push_back(std::string_view(line).substr(start));
  if (words.size() < 2) return std::nullopt;
  const std::string_view word = words[1];
  std::uint16_t value = 0;
  const auto* end = word.data() + word.size();
  auto [ptr, ec] = std::from_chars(word.data(), end, value);
  // The whole word must be digits that fit 16 bits: "204x" stops early and "65536" is out of
  // range, and both give none.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

namespace {

TransferProbeOutcome probe_timed_out(std::string_view address, std::uint64_t limit_ms) {
  return outcome("timeout", fmt::format("{} did not answer within {} ms", address, limit_ms));
}

// Steps after the host check: resolve, connect, ask, read the head.
asio::awaitable<TransferProbeOutcome> exchange_probe(std::string host, std::uint16_t port,
                                                     std::string address,
                                                     time::Clock::time_point deadline,
                                                     std::uint64_t limit_ms) {
  // No watchdog runs yet during resolution; only the caller's outer limit bounds this step.
  auto resolving = http::resolve_on_pool(host, port);
  const http::Resolved resolved = co_await std::move(resolving);
  if (resolved.second) {
    co_return outcome("dns_error",
                      fmt::format("cannot resolve {}: {}", address, resolved.second.message()));
  }
  // An empty list must end here: the connect loop would not run, the error code would stay clear
  // and the write would go to a socket that was never connected.
  if (resolved.first.empty()) {
    co_return outcome("dns_error", fmt::format("{} resolved to no address", address));
  }

  auto ex = co_await asio::this_coro::executor;
  // Shared with the watchdog's handler, which can still run after this coroutine's frame is gone.
  auto socket = std::make_shared<tcp::socket>(ex);
  // A connect whose SYN is dropped ignores the task's cancellation: at the deadline the socket's
  // operations are cancelled directly, so the probe ends on time. The operation cancelled there
  // fails a moment before the outer limit (which starts a little later) and is the time-out.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  time::Timer watchdog(ex);
  watchdog.expires_at(deadline);
  watchdog.async_wait([socket, expired](error_code wait) {
    // An error means the timer was cancelled, for instance by its destruction when the probe
    // ended, so nothing has expired.
    if (wait) return;
    expired->store(true);
    error_code ignored;
    socket->cancel(ignored);
  });
  error_code ec;
  for (const auto& entry : resolved.first) {
    error_code ignored;
    // Closing first gives each address a fresh socket, which the connect reopens for IPv4 or IPv6
    // as the endpoint needs. If no address connects, the error of the last attempt is the one
    // reported.
    socket->close(ignored);
    co_await socket->async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;
  }
  // Tested before the general error, because an operation cancelled by the watchdog fails as
  // aborted and would otherwise be reported as a network error.
  if (ec && expired->load()) co_return probe_timed_out(address, limit_ms);
  if (ec) {
    const char* code = ec == asio::error::connection_refused ? "connection_refused"
                       : ec == asio::error::timed_out        ? "timeout"
                                                             : "network_error";
    co_return outcome(code, fmt::format("cannot connect to {}: {}", address, ec.message()));
  }

  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", kModelTransferProbePath, address);
  co_await asio::async_write(*socket, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec && expired->load()) co_return probe_timed_out(address, limit_ms);
  if (ec)
    co_return outcome("network_error",
                      fmt::format("cannot write to {}: {}", address, ec.message()));

  std::string buffer;
  buffer.reserve(kProbeFirstBuffer);
  std::size_t capacity = kProbeFirstBuffer;
  for (;;) {
    // The end of the head is looked for before the size test, so a head that fills exactly 4096
    // bytes is still accepted.
    if (buffer.find("\r\n\r\n") != std::string::npos) break;
    if (buffer.size() >= kProbeHeadLimit) {
      co_return outcome(
          "unexpected_http",
          fmt::format("HTTP response header from {} exceeds {} bytes", address, kProbeHeadLimit));
    }
    if (buffer.size() == capacity) capacity += kProbeBufferGrowth;
    const std::size_t used = buffer.size();
    buffer.resize(capacity);
    const std::size_t n =
        co_await socket->async_read_some(asio::buffer(buffer.data() + used, capacity - used),
                                         asio::redirect_error(asio::use_awaitable, ec));
    // Cut back to the bytes received; the zero filling would otherwise count towards the limit and
    // be parsed as part of the response.
    buffer.resize(used + n);
    // A peer that closes early is not a network error: what arrived is parsed, and an empty buffer
    // then yields "unexpected_http".
    if (ec == asio::error::eof) break;
    if (ec && expired->load()) co_return probe_timed_out(address, limit_ms);
    if (ec) {
      co_return outcome("network_error",
                        fmt::format("cannot read from {}: {}", address, ec.message()));
    }
  }
  const auto status = parse_probe_status(buffer);
  if (!status) {
    co_return outcome(
        "unexpected_http",
        fmt::format("{} returned an invalid HTTP response instead of HTTP 204", address));
  }
  if (*status == 204) {
    co_return outcome("available",
                      fmt::format("{} returned the model-transfer probe response", address), 204);
  }
  co_return outcome("unexpected_http",
                    fmt::format("{} returned {} instead of HTTP 204", address, *status), *status);
}

}  // namespace

std::uint64_t clamp_probe_timeout_ms(std::uint64_t timeout_ms) {
  return std::clamp<std::uint64_t>(timeout_ms, 100, 10'000);
}

// " [fe80::1] " becomes "fe80::1", while "[]", "a b" and "host/path" give none. A colon passes,
// because IPv6 addresses contain it.
std::optional<std::string> normalize_probe_host(std::string_view host) {
  std::string_view trimmed = trim_unicode_space(host);
  if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
    trimmed = trimmed.substr(1, trimmed.size() - 2);
  }
  if (trimmed.empty() || trimmed.size() > kProbeHostMaxBytes) return std::nullopt;
  for (const auto& p : code_points(trimmed)) {
    if (is_unicode_space(p.value)) return std::nullopt;
  }
  if (trimmed.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  return std::string(trimmed);
}

asio::awaitable<TransferProbeOutcome> probe_model_transfer(std::string host, std::uint16_t port,
                                                           std::uint64_t timeout_ms) {
  // Taken before any work, so the latency covers the host check too and the watchdog's deadline
  // falls slightly before the outer limit.
  const auto start = time::Clock::now();
  const auto normalized = normalize_probe_host(host);
  if (!normalized) {
    auto refused = outcome("invalid_address", "host must be a bare IP address or DNS name");
    refused.latency_ms = elapsed_ms(start);
    co_return refused;
  }
  // A colon marks an IPv6 address, which needs brackets to keep the port apart: "::1" and 80 give
  // "[::1]:80". This text also serves as the Host header.
  const std::string address = normalized->find(':') != std::string::npos
                                  ? fmt::format("[{}]:{}", *normalized, port)
                                  : fmt::format("{}:{}", *normalized, port);
  const std::uint64_t limit_ms = clamp_probe_timeout_ms(timeout_ms);
  auto exchange = exchange_probe(*normalized, port, address,
                                 start + std::chrono::milliseconds(limit_ms), limit_ms);
  auto bounded = async::with_timeout(std::move(exchange), std::chrono::milliseconds(limit_ms));
  auto result = co_await std::move(bounded);
  TransferProbeOutcome out = result ? std::move(*result) : probe_timed_out(address, limit_ms);
  out.latency_ms = elapsed_ms(start);
  co_return out;
}

}  // namespace zorv::gateway
