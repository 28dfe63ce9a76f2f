// The log target of everything that concerns the controller link (connection, session,
// registration, routing, supervision): operators filter on it as one.
#pragma once

#include <string_view>

namespace zorv {

inline constexpr std::string_view kConnectionTarget = "gpu_zorvane_worker::connection";

}  // namespace zorv
