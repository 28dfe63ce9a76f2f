// The data gateway's request router: from the path alone, a LAN registry pull, a refused
// peer-file path, or a token-guarded call relayed to a local engine. Also the hop-by-hop header
// rules the relay applies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/client.h"

namespace zorv::gateway {

// The names listed by every `connection` header whose value is visible ASCII: split at ",",
// trimmed, lower-cased, empty pieces dropped, in order of appearance.
std::vector<std::string> connection_header_tokens(const std::vector<http::Header>& headers);

// True for the nine standard hop-by-hop names and for every name in `connection_tokens`.
// `name` is compared exactly: header names are held in lower case.
bool is_hop_by_hop_header(std::string_view name, const std::vector<std::string>& connection_tokens);

}  // namespace zorv::gateway
