// Status lines for the service manager through NOTIFY_SOCKET (nothing without one).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace zorv {

// Sends "STATUS=<text>". Errors: "systemd status must be one line", or the socket's failure.
std::expected<void, std::string> notify_systemd_status(std::string_view text);

}  // namespace zorv
