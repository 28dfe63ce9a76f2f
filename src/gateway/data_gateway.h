// The data gateway: the worker's HTTPS endpoint for peers on every IPv4 address at the data port.
// It waits for its credentials, serves with the current ones (reloaded in place), identifies peer
// workers by their client certificates, bounds its connections, and restarts itself after a
// failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "gateway/context.h"
#include "gateway/credentials.h"
#include "gateway/limits.h"

namespace zorv::gateway {

// Runs for the life of the process (until aborted) unless ZORV_DATA_GATEWAY is "off".
boost::asio::awaitable<void> run_data_gateway();

// One accepted connection: TLS handshake within the listener's handshake time-out, the peer
// worker id, the socket's traffic class, then HTTP/1.1 through the request router. The slot is
// released when the connection ends.
boost::asio::awaitable<void> serve_data_gateway_connection(
    boost::asio::ip::tcp::socket socket, ConnectionSlot slot, ListenerSettings& settings,
    std::shared_ptr<const ServerTlsConfig> tls, std::shared_ptr<GatewayContext> context);

}  // namespace zorv::gateway
