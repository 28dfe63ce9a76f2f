/*
 * Scans the headers linearly; the view returned points into the caller's vector, so it must not
 * outlive that header's value.
 */
#include "common/http/message.h"

#include "common/text/text.h"

namespace zorv::http {

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
  for (const auto& h : headers) {
    if (text::iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace zorv::http
