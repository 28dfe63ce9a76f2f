// The data gateway's and the model-transfer listener's configuration readers and the port the
// data gateway has actually bound. The registration reports them; the listeners use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/async/notify.h"

namespace zorv::gateway {

inline constexpr std::uint16_t kDefaultDataPort = 8300;
inline constexpr std::uint16_t kDefaultModelTransferPort = 8301;

// False only when ZORV_DATA_GATEWAY is "off" in any letter case.
bool data_gateway_enabled();

// A non-zero decimal 16-bit number with at most one leading "+".
std::optional<std::uint16_t> parse_listener_port(std::string_view text);

// ZORV_DATA_PORT, else 8300.
std::uint16_t data_port_from_env();
// The hand-over environment's gateway port in a replacement, else data_port_from_env().
std::uint16_t data_gateway_port();
// ZORV_MODEL_TRANSFER_PORT, else 8301.
std::uint16_t model_transfer_port();

// 0 while no data-gateway socket listens, else the port it is bound to. Setting a non-zero port
// wakes every task waiting on bound_data_port_notify() and leaves a permit for the next wait.
std::uint16_t bound_data_port();
void set_bound_data_port(std::uint16_t port);
async::Notify& bound_data_port_notify();

}  // namespace zorv::gateway
