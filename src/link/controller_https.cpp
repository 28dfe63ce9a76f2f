/*
 * Turns a controller URL into host and port, posts JSON there over TLS, and maps what goes wrong
 * to StartupError. Failures take two paths: a transport failure becomes an error inside post_json,
 * through classify_https_error, while any HTTP status comes back as a normal response. The caller
 * judges that status and can pass the response to unexpected_status_error.
 */
#include "link/controller_https.h"

#include "common/fs/fs.h"
#include "common/text/text.h"

namespace zorv {
namespace {

std::unexpected<StartupError> config_error(std::string text) {
  return std::unexpected(StartupError(StartupError::Config{std::move(text)}));
}

}  // namespace

std::expected<ControllerAddress, StartupError> parse_controller_url(std::string_view url) {
  std::string_view rest = text::trim(url);
  for (std::string_view scheme : {"wss://", "https://", "ws://", "http://"}) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  // Without a slash, find returns npos and substr keeps the whole text.
  rest = rest.substr(0, rest.find('/'));
  ControllerAddress address;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    auto port = text::parse_port(rest.substr(colon + 1));
    if (!port) return config_error("bad port in " + std::string(url));
    address.port = *port;
    rest = rest.substr(0, colon);
  }
  if (rest.empty()) return config_error("no host in " + std::string(url));
  address.host = std::string(rest);
  return address;
}

ControllerHttpsClient::ControllerHttpsClient(std::shared_ptr<const tls::ClientConfig> config,
                                             time::Clock::duration total_timeout)
    : client_(http::ClientOptions{
          // Shares ownership of the configuration, so the context lives as long as the client.
          .tls = std::shared_ptr<ssl_ctx_st>(config, config->native_handle()),
          .tls_failure_detail = [](const ssl_st* ssl) { return tls::verify_failure(ssl); },
          .total_timeout = total_timeout,
          .response_cap = kControllerResponseCap,
      }) {}

boost::asio::awaitable<std::expected<ControllerResponse, StartupError>>
ControllerHttpsClient::post_json(ControllerAddress address, std::string path,
                                 std::string json_body) const {
  http::Request request{
      .method = "POST",
      .target = std::move(path),
      .headers = {{"Content-Type", "application/json"}},
      .body = std::move(json_body),
  };
  // Made first, awaited after: GCC 12 mishandles temporaries with destructors in a co_await
  // expression.
  auto sending = client_.send(address.host, address.port, std::move(request));
  // The client gets the host from address, a by-value parameter kept in the coroutine frame, so it
  // outlives the suspension.
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(classify_https_error(sent.error()));
  // The parser takes three-digit status codes only.
  ControllerResponse response{static_cast<std::uint16_t>(sent->status), std::move(sent->body), {}};
  // A redirect is handed back with its target, not followed here.
  if (sent->status >= 300 && sent->status <= 399) {
    if (auto where = http::find_header(sent->headers, "Location")) response.location = *where;
  }
  co_return response;
}

// Does not check for success: a 200 passed in becomes an error too.
StartupError unexpected_status_error(const ControllerResponse& response) {
  if (response.status >= 300 && response.status <= 399) {
    // The location is the peer's text and goes into every retry's log line.
    std::string where = "no location";
    // A present but empty Location gives an empty text, not "no location".
    if (response.location) {
      where.clear();
      text::append_escaped(where, text::cut_peer_text(*response.location), text::kSafeQuotedText);
    }
    return StartupError::EnrollHttp{response.status, {}, std::move(where)};
  }
  return StartupError::EnrollHttp{response.status, text::cut_peer_text(response.body)};
}

StartupError classify_https_error(const http::Error& error) {
  using Kind = http::Error::Kind;
  if (error.kind == Kind::kTimeout) {
    return StartupError::Io{fs::Error{std::make_error_code(std::errc::timed_out), error.text}};
  }
  if (error.kind == Kind::kTooLarge) {
    return StartupError::Io{fs::Error::invalid_data(std::string(kControllerResponseTooLarge))};
  }
  if (error.kind == Kind::kTls) return StartupError::Tls{error.text};
  if (error.kind == Kind::kIo) return StartupError::Io{fs::Error{error.code, error.text}};
  // Every kind not matched above ends up here.
  return StartupError::WebSocket{error.text};
}

}  // namespace zorv
