// The HTTP/1.1 messages the client and the server exchange with the rest of the worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";
  // Sent: Host and Content-Length are added by the client. Received by the server: every header
  // in arrival order, names in lower case.
  std::vector<Header> headers;
  std::string body;
};

struct Response {
  unsigned status = 0;
  std::string reason;  // as received, possibly empty; the server sends the standard phrase
  std::vector<Header> headers;
  std::string body;
};

// The standard reason phrase of a status code ("Service Unavailable" for 503); empty for a code
// without one.
std::string_view standard_reason_phrase(unsigned status);

// The value of the first header named `name` (ASCII case ignored).
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name);

}  // namespace zorv::http
