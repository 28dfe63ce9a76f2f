// cmd:app_launch: one companion container created and started on the local Docker Engine, with
// its private data folder under the apps root, on its own network when it names one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/module.h"
#include "hostapps/companion.h"

namespace zorv::hostapps {

// The container description sent with the create request; `data_folder` is the canonical folder
// bound at `container_data_path`.
std::string app_container_body(const LaunchPayload& payload,
                               const std::filesystem::path& data_folder);
// The failure of a container that did not start: a host port taken ("host port N is already in
// use", N 0 when none was given) or "start_container: " and the Engine's error.
std::string start_failure_text(std::string_view error, std::optional<std::uint16_t> host_port);
// The body that creates a network with the Engine's default driver.
std::string app_network_body(std::string_view network);

// The data folder `<dataRoot>/<subdir>`, judged before anything is made: its real place (through
// any link already there) must be allowed by the host path policy and lie in the apps root. Then
// its missing levels are made from that real place without following a link, and it is given
// mode 0700 through a descriptor of the folder itself. The canonical folder. Blocks.
std::expected<std::filesystem::path, ModuleError> prepare_app_data_folder(
    const std::filesystem::path& manifest_path, std::string_view subdir);

boost::asio::awaitable<HandlerResult> launch_app(LaunchPayload payload, ContextPtr ctx);

}  // namespace zorv::hostapps
