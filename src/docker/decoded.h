// Reading a daemon answer's body into a value, shared by the client's calls.
#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "docker/client.h"

namespace zorv::docker {

// The decoded body, or the call's own error, or a decode error naming the call.
template <class T, class Decode>
Result<T> decoded(const Result<Response>& response, std::string_view what, Decode decode) {
  if (!response) return std::unexpected(response.error());
  auto value = decode(response->body);
  if (!value) {
    return std::unexpected(
        Error{Error::Kind::kDecode,
              fmt::format("unexpected Docker API answer to {}: {}", what, value.error())});
  }
  return std::move(*value);
}

}  // namespace zorv::docker
