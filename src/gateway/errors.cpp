/*
 * Turns a refusal held in a variant into an HTTP status, a short code and a text, and joins the
 * three in one JSON response. The same unit extracts a bearer token from request headers and
 * compares strings without stopping at the first difference. The three visits name each
 * alternative and have no catch-all, so a new alternative does not compile until status, code and
 * message handle it. The equality operator and the extra-header chain give no such help and must
 * be extended by hand.
 */
#include "gateway/errors.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "common/json/json.h"
#include "common/text/text.h"

namespace zorv::gateway {
namespace {

// Inherits the call operators of several lambdas and exposes them as one overload set, from which
// std::visit picks by the alternative's type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// The bytes are read as unsigned, so 0x80 and above fail the upper bound instead of comparing as
// negative. Tab is the one control character let through.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
  }
  return true;
}

// Returns a view into the argument's storage, so the result must not outlive it. Input of nothing
// but white space gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

}  // namespace

unsigned GatewayError::status() const {
  return std::visit(
      Overload{[](const Unauthorized&) { return 401u; }, [](const NotFound&) { return 404u; },
               [](const BadGateway&) { return 502u; }, [](const PayloadTooLarge&) { return 413u; },
               [](const Forbidden&) { return 403u; }, [](const TooManyRequests&) { return 429u; },
               [](const RangeNotSatisfiable&) { return 416u; },
               [](const RegistryAuthRequired&) { return 401u; },
               [](const MethodNotAllowed&) { return 405u; }, [](const Draining&) { return 503u; }},
      value_);
}

// The views point at string literals and stay valid after the error object is gone. Unauthorized
// and RegistryAuthRequired share both code and status 401; the message and the challenge header
// tell them apart.
std::string_view GatewayError::code() const {
  return std::visit(
      Overload{
          [](const Unauthorized&) -> std::string_view { return "unauthorized"; },
          [](const NotFound&) -> std::string_view { return "not_found"; },
          [](const BadGateway&) -> std::string_view { return "bad_gateway"; },
          [](const PayloadTooLarge&) -> std::string_view { return "payload_too_large"; },
          [](const Forbidden&) -> std::string_view { return "forbidden"; },
          [](const TooManyRequests&) -> std::string_view { return "too_many_requests"; },
          [](const RangeNotSatisfiable&) -> std::string_view { return "range_not_satisfiable"; },
          [](const RegistryAuthRequired&) -> std::string_view { return "unauthorized"; },
          [](const MethodNotAllowed&) -> std::string_view { return "method_not_allowed"; },
          [](const Draining&) -> std::string_view { return "gateway_draining"; }},
      value_);
}

// The explicit return types matter: std::visit needs the same result type from each lambda, and a
// bare literal would yield a char pointer.
std::string GatewayError::message() const {
  return std::visit(
      Overload{[](const Unauthorized&) -> std::string { return "missing or invalid data token"; },
               [](const NotFound&) -> std::string { return "no such engine route"; },
               [](const BadGateway& e) { return "engine unreachable: " + e.detail; },
               [](const PayloadTooLarge&) {
                 return fmt::format("request body exceeds the {}-byte cap", kRelayBodyCap);
               },
               [](const Forbidden&) -> std::string { return "peer file serving is forbidden"; },
               [](const TooManyRequests&) -> std::string {
                 return "another peer transfer session is active";
               },
               [](const RangeNotSatisfiable&) -> std::string { return "invalid byte range"; },
               [](const RegistryAuthRequired&) -> std::string {
                 return "registry authentication required";
               },
               [](const MethodNotAllowed&) -> std::string { return "method not allowed"; },
               [](const Draining&) -> std::string { return "gateway generation is draining"; }},
      value_);
}

bool operator==(const GatewayError& a, const GatewayError& b) {
  // With the indexes equal, the std::get calls on b below cannot throw. Alternatives without
  // fields are equal by index alone; one that gains a field needs its own branch here.
  if (a.value_.index() != b.value_.index()) return false;
  if (auto* e = std::get_if<GatewayError::BadGateway>(&a.value_)) {
    return e->detail == std::get<GatewayError::BadGateway>(b.value_).detail;
  }
  if (auto* e = std::get_if<GatewayError::RangeNotSatisfiable>(&a.value_)) {
    return e->size == std::get<GatewayError::RangeNotSatisfiable>(b.value_).size;
  }
  return true;
}

http::Response gateway_error_response(GatewayError error) {
  boost::json::object inner;
  inner["message"] = error.message();
  inner["type"] = "gateway_error";
  inner["code"] = error.code();
  boost::json::object outer;
  outer["error"] = std::move(inner);

  http::Response response;
  response.status = error.status();
  response.body = json::to_compact(outer);
  response.headers.push_back({"content-type", "application/json"});
  if (error.is<GatewayError::TooManyRequests>()) {
    response.headers.push_back({"retry-after", "1"});
  } else if (auto* range = std::get_if<GatewayError::RangeNotSatisfiable>(&error.value())) {
    response.headers.push_back({"content-range", fmt::format("bytes */{}", range->size)});
  } else if (error.is<GatewayError::RegistryAuthRequired>()) {
    response.headers.push_back({"www-authenticate", "Basic realm=\"zorv\""});
  }
  return response;
}

// Splits at the first space and trims the rest: "bearer  abc " gives "abc", while "Bearer" without
// a space gives none. Spaces inside the token are kept.
std::optional<std::string> bearer_token_from_headers(const std::vector<http::Header>& headers) {
  auto value = http::find_header(headers, "authorization");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  auto space = value->find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!text::iequals(value->substr(0, space), "bearer")) return std::nullopt;
  auto token = trim_ascii(value->substr(space + 1));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool constant_time_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit comparison.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // OR never clears a bit, so one differing byte keeps the result nonzero to the end: 'a'
    // against 'c' leaves 0x02.
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace zorv::gateway
