// The Beast form of a request the clients of this folder send.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

#include "common/http/message.h"

namespace zorv::http::detail {

using OutgoingRequest = boost::beast::http::request<boost::beast::http::string_body>;

// HTTP/1.1 to `host_header` (a caller's own Host replaces it), the caller's headers in their
// order, a User-Agent when one is given. A GET without a body sends no Content-Length; any other
// request declares its size.
OutgoingRequest outgoing_request(std::string host_header, Request request,
                                 std::string_view user_agent = {});

}  // namespace zorv::http::detail
