// The controller's HTTPS endpoints (enrollment, renewal): one JSON POST per request over the pinned
// TLS configuration, replies capped at 1 MiB, transport failures turned into StartupError values
// whose variant tells the caller whether to retry.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/client.h"
#include "link/controller_address.h"
#include "common/time/time.h"
#include "core/startup_error.h"
#include "trust/tls.h"

namespace zorv {

// What the worker reads back from the controller: head and body together.
inline constexpr std::size_t kControllerResponseCap = 1024 * 1024;
// The text of a reply past the cap, the same for every caller.
inline constexpr std::string_view kControllerResponseTooLarge =
    "enrollment HTTPS response exceeds 1 MiB";

// Host and port of a controller URL: white space trimmed, a leading "wss://", "https://", "ws://"
// or "http://" dropped, the path dropped, then "host[:port]". Config errors: "bad port in " or
// "no host in " + the URL. Bracketed IPv6 literals are not accepted.
std::expected<ControllerAddress, StartupError> parse_controller_url(std::string_view url);

struct ControllerResponse {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> location;  // a redirect's Location, which is never followed
};

// A reply whose status the caller does not accept, as EnrollHttp: the body quoted (cut, see
// text::cut_peer_text), or for a 3xx where it pointed ("no location" without one), since no
// redirect is followed ("enroll HTTP 302 (redirect to ...; not followed)").
StartupError unexpected_status_error(const ControllerResponse& response);

class ControllerHttpsClient {
 public:
  // Every connection uses exactly `config`; `total_timeout` bounds each request as a whole.
  ControllerHttpsClient(std::shared_ptr<const tls::ClientConfig> config,
                        time::Clock::duration total_timeout);

  // POST https://{host}:{port}{path} with Content-Type application/json and `json_body`. Any
  // status is a result; the caller judges it.
  // Arguments are taken by value (the request runs after the call returns); the client must
  // outlive the returned operation.
  boost::asio::awaitable<std::expected<ControllerResponse, StartupError>> post_json(
      ControllerAddress address, std::string path, std::string json_body) const;

 private:
  http::Client client_;  // shares ownership of the configuration
};

// A transport failure as a StartupError, by its kind alone: time-outs and the cap are Io ("io: " +
// text, the cap with kControllerResponseTooLarge), TLS failures (a dead pin among them, named in
// the text; no caller here acts on the cause) Tls, operating-system errors Io, anything else
// WebSocket.
StartupError classify_https_error(const http::Error& error);

}  // namespace zorv
