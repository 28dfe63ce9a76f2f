// The refusals of the data gateway's and the model-transfer listener's handlers, each answered
// with one JSON error response, and the token checks both listeners share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/http/message.h"

namespace zorv::gateway {

// The relay's request body cap, named in the PayloadTooLarge message.
inline constexpr std::uint64_t kRelayBodyCap = 64ull * 1024 * 1024;

class GatewayError {
 public:
  struct Unauthorized {};
  struct NotFound {};
  struct BadGateway {
    std::string detail;
  };
  struct PayloadTooLarge {};
  struct Forbidden {};
  struct TooManyRequests {};
  struct RangeNotSatisfiable {
    std::uint64_t size = 0;  // of the whole file
  };
  struct RegistryAuthRequired {};
  struct MethodNotAllowed {};
  struct Draining {};
  using Variant =
      std::variant<Unauthorized, NotFound, BadGateway, PayloadTooLarge, Forbidden, TooManyRequests,
                   RangeNotSatisfiable, RegistryAuthRequired, MethodNotAllowed, Draining>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> GatewayError(V&& v) : value_(std::forward<V>(v)) {}

  const Variant& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }

  unsigned status() const;
  std::string_view code() const;
  // The display text, which is also the response's `message`.
  std::string message() const;

  friend bool operator==(const GatewayError& a, const GatewayError& b);

 private:
  Variant value_;
};

// {"error":{"message":…,"type":"gateway_error","code":…}} with the variant's status,
// content-type application/json and the variant's extra header, if any.
http::Response gateway_error_response(GatewayError error);

// The token of the first `authorization` header when it reads "Bearer <token>" (scheme in any
// ASCII case); none for a missing, non-ASCII, other-scheme or empty credential.
std::optional<std::string> bearer_token_from_headers(const std::vector<http::Header>& headers);

// Equality in time that depends only on the lengths.
bool constant_time_eq(std::string_view a, std::string_view b);

}  // namespace zorv::gateway
