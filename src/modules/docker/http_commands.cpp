// cmd:health_check (a local port probed until it answers 2xx) and cmd:http_forward (one request
// for the controller, its targets and every redirect checked against the forward policy). Neither
// needs Docker; each builds its own client and keeps nothing between calls.
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <charconv>
#include <vector>

#include "common/http/stream.h"
#include "common/http/web_url.h"
#include "common/text/text.h"
#include "modules/docker/container_payloads.h"
#include "modules/docker/docker_module.h"
#include "modules/docker/http_forward.h"

namespace zorv::docker_module {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr auto kHealthProbeTimeout = std::chrono::seconds(5);
constexpr auto kHealthProbePause = std::chrono::seconds(5);
constexpr auto kForwardTimeout = std::chrono::seconds(300);
// Counts redirects, not requests: the first request plus five redirects makes six requests at
// most.
constexpr std::size_t kForwardMaxRedirects = 5;
constexpr std::size_t kForwardReadChunk = 256 * 1024;

// The characters of an HTTP token, used for both methods and header names. A space, colon or line
// break fails, so neither can spill into the rest of the request head.
bool forward_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  return kTokenPunctuation.find(c) != std::string_view::npos;
}

// Refuses control characters other than tab, above all CR and LF, which would end the header early
// and start another. Bytes from 0x80 up pass, so UTF-8 values can be sent.
bool forward_header_value_ok(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and fail the 0x20 test without
    // this cast.
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

// Visible ASCII (with spaces and tabs): the header values the reply can carry as text.
bool forward_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

bool forward_redirect_status(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string forward_cap_error() {
  return fmt::format("http_forward: response body exceeds the {}-byte cap", kForwardBodyCap);
}

http::UrlTarget forward_connection(const http::WebUrl& url) {
  return http::UrlTarget{url.scheme == "https", url.host, url.effective_port(), url.target()};
}

}  // namespace

std::expected<std::string, std::string> health_request_target(std::string_view path) {
  if (!path.empty() && path.front() != '/') {
    return std::unexpected(std::string("path must be empty or begin with \"/\""));
  }
  // A fragment is not part of a request target: "/ready#x" probes "/ready".
  if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  std::string target;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    // "/a b" becomes "/a%20b", and each byte of a UTF-8 character is escaped by itself. A percent
    // sign is left alone, so escapes already in the path are not doubled, and a question mark
    // still starts the query.
    if (u <= 0x20 || u >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
        c == '}') {
      target += fmt::format("%{:02X}", u);
    } else {
      target += c;
    }
  }
  return target.empty() ? "/" : target;
}

std::expected<http::Request, ModuleError> forward_request(const HttpForwardPayload& payload) {
  if (payload.method.empty() || !std::ranges::all_of(payload.method, forward_tchar)) {
    return std::unexpected(ModuleError::bad_payload("method: invalid HTTP method"));
  }
  http::Request request;
  request.method = payload.method;
  if (payload.headers) {
    for (const auto& [name, value] : *payload.headers) {
      if (name.empty() || !std::ranges::all_of(name, forward_tchar)) {
        return std::unexpected(ModuleError::bad_payload(
            fmt::format("header name {}: invalid HTTP header name", name)));
      }
      if (!forward_header_value_ok(value)) {
        return std::unexpected(ModuleError::bad_payload(
            fmt::format("header value {}: invalid HTTP header value", name)));
      }
      // The body is framed by the client itself.
      if (text::iequals(name, "content-length") || text::iequals(name, "transfer-encoding")) {
        // Skipped without an error, so a controller that copies a full header set is still served.
        continue;
      }
      request.headers.push_back({name, value});
    }
  }
  // The comparison is case-sensitive and the method is sent as given. For other methods, DELETE
  // included, a body in the payload is dropped silently; for these three a missing body is sent as
  // an empty one.
  if (payload.method == "POST" || payload.method == "PUT" || payload.method == "PATCH") {
    request.body = payload.body.value_or(std::string());
  }
  return request;
}

// Each pass of the loop sends one request. A redirect rewrites url and request in place and goes
// round again; a response that is not followed is read in full and becomes the reply.
asio::awaitable<HandlerResult> forward_http(http::WebUrl url, http::Request request,
                                            std::vector<ForwardAllowedHost> allowed,
                                            ForwardLimits limits) {
  // These limits apply to connecting and reading, not to the whole exchange; the command's own
  // time limit bounds the redirects and the body together.
  const http::StreamClient client(
      http::StreamClientOptions{.connect_timeout = limits.timeout, .read_timeout = limits.timeout});
  std::size_t requested = 0;
  for (;;) {
    ++requested;
    auto sending = client.send(forward_connection(url), request);
    auto response = co_await std::move(sending);
    if (!response)
      co_return std::unexpected(ModuleError::failed("http_forward: " + response.error().text));

    const auto location = http::find_header(response->headers, "location");
    // A redirect status without a Location, or with one that does not parse, is not an error: it
    // falls through and is returned to the controller as an ordinary reply.
    if (forward_redirect_status(response->status) && location) {
      auto next = http::parse_web_url(*location, &url);
      if (next) {
        // The first response is seen with requested at 1, so the fifth redirect is followed at 5
        // and a sixth fails at 6.
        if (requested > kForwardMaxRedirects) {
          co_return std::unexpected(ModuleError::failed(
              fmt::format("http_forward: more than {} redirects", kForwardMaxRedirects)));
        }
        // Must come before the next request goes out: an allowed host could otherwise send the
        // worker on to one the policy forbids.
        auto allowed_next = check_forward_target(*next, allowed);
        if (!allowed_next) {
          co_return std::unexpected(
              ModuleError::failed("http_forward: redirect refused: " + allowed_next.error()));
        }
        const unsigned status = response->status;
        // 303 turns everything but HEAD into GET, while 301 and 302 do so just for POST. 307 and
        // 308 repeat the method and body, as does a PUT answered with 302.
        if ((status == 303 && request.method != "HEAD") ||
            ((status == 301 || status == 302) && request.method == "POST")) {
          request.method = "GET";
          request.body.clear();
          std::erase_if(request.headers, [](const http::Header& h) {
            return text::iequals(h.name, "content-type");
          });
        }
        // Credentials stay with the host they were meant for.
        if (next->host != url.host || next->effective_port() != url.effective_port() ||
            next->scheme != url.scheme) {
          // The headers are erased for good: a later redirect back to the first host does not
          // restore them. A change of port, or from https to http, counts as another host.
          std::erase_if(request.headers, [](const http::Header& h) {
            return text::iequals(h.name, "authorization") || text::iequals(h.name, "cookie") ||
                   text::iequals(h.name, "proxy-authorization");
          });
        }
        // Done last, since the checks above compare against the old URL. The next relative
        // Location resolves against this one.
        url = std::move(*next);
        continue;
      }
    }

    bj::object headers;
    for (const auto& header : response->headers) {
      if (!forward_visible_ascii(header.value)) continue;
      // Names are lowercased and a repeated header overwrites the earlier one, so of two
      // set-cookie lines the last is reported.
      headers[text::to_lower_ascii(header.name)] = header.value;
    }
    if (auto length = http::find_header(response->headers, "content-length")) {
      std::uint64_t declared = 0;
      const auto* end = length->data() + length->size();
      auto [ptr, ec] = std::from_chars(length->data(), end, declared);
      // An early refusal that saves the download. A length that is not a plain number is ignored
      // here, because the read loop counts the bytes anyway.
      if (ec == std::errc() && ptr == end && declared > limits.body_cap) {
        co_return std::unexpected(ModuleError::failed(forward_cap_error()));
      }
    }
    std::string body;
    std::vector<std::uint8_t> chunk(kForwardReadChunk);
    for (;;) {
      auto reading = response->body->read_some(chunk);
      auto n = co_await std::move(reading);
      if (!n)
        co_return std::unexpected(ModuleError::failed("http_forward body: " + n.error().text));
      if (*n == 0) break;
      // Checked before appending, so body never grows past the cap; a body of exactly the cap is
      // accepted.
      if (body.size() + *n > limits.body_cap) {
        co_return std::unexpected(ModuleError::failed(forward_cap_error()));
      }
      body.append(reinterpret_cast<const char*>(chunk.data()), *n);
    }
    bj::object reply;
    reply["status"] = response->status;
    reply["headers"] = std::move(headers);
    auto reading = text_value(std::move(body));
    reply["body"] = co_await std::move(reading);
    co_return reply;
  }
}

asio::awaitable<HandlerResult> DockerModule::health_check(Call call) {
  auto payload = read_docker_payload<HealthCheckPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  auto target = health_request_target(payload->path);
  if (!target) co_return std::unexpected(ModuleError::bad_payload(std::move(target.error())));
  const http::StreamClient client(http::StreamClientOptions{.connect_timeout = kHealthProbeTimeout,
                                                            .read_timeout = kHealthProbeTimeout});
  // The clamp to 1000000000 ms keeps a huge payload value from overflowing the clock arithmetic.
  const auto deadline = time::Clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(
                                                 payload->timeout_ms, 1000ull * 1000 * 1000));
  for (;;) {
    // Always this host's loopback address: the path is the request target, never part of an
    // address, and a redirect is an answer like any other that is not 2xx.
    http::Request probe{"GET", *target, {}, {}};
    auto probing =
        client.send(http::UrlTarget{false, "127.0.0.1", payload->port, *target}, std::move(probe));
    auto answer = co_await std::move(probing);
    // A failed connection is treated like a non-2xx answer and probed again, since the service may
    // still be starting.
    if (answer && answer->status >= 200 && answer->status <= 299) co_return bj::value(nullptr);
    // Tested after the probe, so a timeout of 0 still gets one attempt. The pause is not shortened
    // either: with 3000 ms and a port refusing at once, a second probe runs at about 5 seconds
    // before the error is returned.
    if (time::Clock::now() >= deadline) {
      co_return std::unexpected(
          ModuleError::failed(fmt::format("health check on port {}{} timed out after {}ms",
                                          payload->port, payload->path, payload->timeout_ms)));
    }
    co_await time::sleep_for(kHealthProbePause);
  }
}

asio::awaitable<HandlerResult> DockerModule::http_forward(Call call) {
  auto payload = read_docker_payload<HttpForwardPayload>(call.payload);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  // The URL, then the method and headers, are checked before any connection is made, so a bad
  // payload never reaches the network.
  auto url = check_forward_url(payload->url, forward_allowed_hosts_);
  if (!url) co_return std::unexpected(ModuleError::bad_payload(std::move(url.error())));
  auto request = forward_request(*payload);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto forwarding = forward_http(std::move(*url), std::move(*request), forward_allowed_hosts_,
                                 ForwardLimits{.timeout = kForwardTimeout});
  co_return co_await std::move(forwarding);
}

}  // namespace zorv::docker_module
