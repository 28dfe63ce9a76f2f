/*
 * Builds the Beast message in a fixed order: request line, default fields, the caller's headers,
 * then the body.
 */
#include "common/http/outgoing.h"

#include <boost/beast/core/string.hpp>
#include <utility>

namespace zorv::http::detail {

namespace bhttp = boost::beast::http;

OutgoingRequest outgoing_request(std::string host_header, Request request,
                                 std::string_view user_agent) {
  OutgoingRequest out;
  out.version(11);
  out.method_string(request.method);
  out.target(request.target);
  out.set(bhttp::field::host, host_header);
  if (!user_agent.empty()) out.set(bhttp::field::user_agent, user_agent);
  for (const auto& header : request.headers) {
    if (boost::beast::iequals(header.name, "host")) {
      // set() replaces the default Host, so one Host is sent; insert() below keeps repeated names
      // as separate fields.
      out.set(bhttp::field::host, header.value);
    } else {
      out.insert(header.name, header.value);
    }
  }
  if (request.method != "GET" || !request.body.empty()) {
    out.body() = std::move(request.body);
    // Sizes the body as it stands, so it runs after the move: an empty POST declares 0.
    out.prepare_payload();
  }
  return out;
}

}  // namespace zorv::http::detail
