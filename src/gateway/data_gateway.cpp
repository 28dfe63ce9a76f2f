#include "gateway/data_gateway.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>

#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/http/listener.h"
#include "common/http/server.h"
#include "common/log/log.h"
#include "common/time/time.h"
#include "core/node_paths.h"
#include "gateway/credential_reload.h"
#include "gateway/errors.h"
#include "gateway/ports.h"
#include "gateway/relay.h"
#include "gateway/router.h"
#include "trust/identity.h"
#include "trust/tls_handshake.h"

namespace zorv::gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SslStream = asio::ssl::stream<tcp::socket>;

constexpr auto kMaterialPoll = std::chrono::seconds(3);
constexpr auto kRestartDelay = std::chrono::seconds(5);

asio::awaitable<std::optional<GatewayMaterial>> load_material(std::filesystem::path dir) {
  auto loading = async::blocking([dir] { return load_data_gateway_identity(dir); });
  co_return co_await std::move(loading);
}

// While the listener is bound: the port is published, and taken back when the run ends.
struct BoundPort {
  explicit BoundPort(std::uint16_t port) { set_bound_data_port(port); }
  ~BoundPort() { set_bound_data_port(0); }
  BoundPort(const BoundPort&) = delete;
  BoundPort& operator=(const BoundPort&) = delete;
};

struct AbortOnExit {
  async::TaskHandle task;
  ~AbortOnExit() { task.abort(); }
};

asio::awaitable<void> serve_tls(tcp::socket socket, ListenerSettings& settings,
                                std::shared_ptr<const ServerTlsConfig> tls,
                                std::shared_ptr<GatewayContext> context,
                                std::shared_ptr<http::ConnectionActivity> activity) {
  // A client that has sent nothing yet holds no TLS state: the handshake's buffers are taken
  // once its first bytes are here. The handshake's time-out counts from now.
  const auto handshake_due = time::Clock::now() + settings.tls_handshake_timeout;
  auto first_bytes = socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  auto first_bounded = async::with_timeout(std::move(first_bytes), settings.tls_handshake_timeout);
  if (!co_await std::move(first_bounded)) {
    log::debug(kServeTarget, "data-gateway TLS handshake timed out");
    co_return;
  }
  if (activity) activity->heard();
  tls::SslPtr ssl(tls->new_connection());
  if (!ssl) {
    log::debug(kServeTarget, "data-gateway TLS handshake failed",
               {{"error", "cannot create a TLS connection"}});
    co_return;
  }
  // The stream and its record buffers come once the handshake is done: a client that stops
  // halfway holds only what the handshake needs.
  auto handshake = async::with_timeout(tls::accept_handshake(socket, ssl.get()),
                                       std::max(handshake_due - time::Clock::now(),
                                                time::Clock::duration::zero()));
  auto done = co_await std::move(handshake);
  if (!done) {
    log::debug(kServeTarget, "data-gateway TLS handshake timed out");
    co_return;
  }
  if (*done) {
    log::debug(kServeTarget, "data-gateway TLS handshake failed", {{"error", done->message()}});
    co_return;
  }
  SslStream stream(std::move(socket), ssl.release());  // owns the connection from here

  std::optional<std::string> peer = peer_worker_id(peer_certificates(stream.native_handle()));
  if (auto marked = apply_socket_priority(stream.next_layer().native_handle(), peer.has_value());
      !marked) {
    log::debug(kServeTarget, "could not apply data-gateway socket priority",
               {{"error", marked.error().message()}});
  }

  http::ServerOptions options;
  options.header_read_timeout = settings.header_read_timeout;
  options.body_read_timeout = settings.body_read_timeout;
  options.write_timeout = settings.write_timeout;
  options.body_too_large = gateway_error_response(GatewayError::PayloadTooLarge{});
  // The token is checked on the head: an unauthenticated client gets no 100 Continue and cannot
  // make the gateway hold a body.
  options.check_head = [context](const http::Request& head) {
    return check_data_gateway_head(head, *context);
  };
  // A worker's certificate names the peer; other clients are told apart by their address.
  options.shows_credential = [peer, context](const http::Request& head) {
    return data_gateway_head_shows_credential(head, peer, *context)
               ? std::optional<std::string>(peer.value_or(""))
               : std::nullopt;
  };
  options.activity = std::move(activity);
  http::Handler handler = [peer, context](http::Request request) {
    return route_data_gateway_request(std::move(request), peer, context);
  };
  auto serving = http::serve_connection(std::move(stream), std::move(options), std::move(handler));
  co_await std::move(serving);
}

// One serving attempt. Returns only with the error that ended it; an abort propagates.
asio::awaitable<std::string> serve_data_gateway(std::filesystem::path dir, std::uint16_t port) {
  auto loading = load_material(dir);
  auto material = co_await std::move(loading);
  if (!material) co_return "no data-gateway identity on disk";
  auto leaf = load_server_leaf(material->cert_pem, material->key_pem);
  if (!leaf) co_return leaf.error();

  GatewayHolders holders{
      std::make_shared<LeafHolder>(std::move(*leaf)),
      std::make_shared<Holder<std::string>>(material->data_token),
      std::make_shared<Holder<std::optional<std::string>>>(material->metrics_scrape_token),
      nullptr};

  auto reading_identity = async::blocking([dir] { return identity_store(dir); });
  auto identity = co_await std::move(reading_identity);
  if (!identity) co_return "load worker identity: " + identity.error().to_string();
  holders.source_node_id = std::make_shared<Holder<std::string>>(identity->meta.worker_id);

  auto inner = build_worker_client_verifier(identity->ca_pem);
  if (!inner) co_return inner.error();
  auto verifier = std::make_shared<ReloadingClientVerifier>(std::move(*inner));
  auto tls = build_server_tls_config(reloading_resolver(holders.leaf), verifier);
  if (!tls) co_return tls.error();

  auto ex = co_await asio::this_coro::executor;
  auto listening = listen_on_all_ipv4(ex, port);
  if (!listening) co_return fmt::format("bind 0.0.0.0:{}: {}", port, listening.error());
  tcp::acceptor acceptor = std::move(*listening);
  boost::system::error_code ec;
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) co_return "inspect bound data gateway address: " + ec.message();
  const BoundPort bound(local.port());

  AbortOnExit reload{async::spawn(
      ex,
      reload_data_gateway_material(dir, holders, verifier, material->cert_pem, identity->ca_pem),
      "data-gateway-reload")};
  log::info(kServeTarget, "data gateway listening on https://0.0.0.0",
            {{"address", local.address().to_string()}, {"port", local.port()}});

  ListenerSettings& settings = data_gateway_listener_settings();
  auto context = std::make_shared<GatewayContext>();
  context->manifest_path = manifest_path();
  context->data_token = holders.data_token;
  context->metrics_scrape_token = holders.metrics_scrape_token;
  // Building the client cannot fail: it holds options only and connects per request.
  context->upstream = make_relay_client();
  context->source_node_id = holders.source_node_id;

  http::ListenerOptions listener_options;
  listener_options.name = "data_gateway";
  listener_options.log_target = std::string(kServeTarget);
  // At the cap a newcomer takes the slot of a connection that has shown no credential (a TLS
  // handshake not begun counts as none) or sits idle between requests.
  listener_options.max_connections = settings.max_connections;
  listener_options.at_capacity = http::AtCapacity::kCloseUnprovenFirst;
  listener_options.on_turned_away = [&settings](const asio::ip::address& source) {
    count_rejected_connection(settings, "data_gateway", source.to_string());
  };
  // The slots are process-wide, kept across restarts of the gateway: the connections of an
  // earlier run still hold theirs until they end.
  listener_options.admit = [&settings](tcp::socket&) { return admit_to(settings, "data_gateway"); };
  http::ConnectionHandler handler = [&settings, tls = *tls, context](
                                        tcp::socket socket,
                                        std::shared_ptr<http::ConnectionActivity> activity) {
    return serve_tls(std::move(socket), settings, tls, context, std::move(activity));
  };
  http::Listener listener(std::move(acceptor), std::move(listener_options), std::move(handler));
  auto running = listener.run();
  co_await std::move(running);
  co_return "data gateway listener closed";
}

}  // namespace

asio::awaitable<void> serve_data_gateway_connection(tcp::socket socket, ConnectionSlot slot,
                                                    ListenerSettings& settings,
                                                    std::shared_ptr<const ServerTlsConfig> tls,
                                                    std::shared_ptr<GatewayContext> context) {
  const ConnectionSlot held = std::move(slot);
  auto serving =
      serve_tls(std::move(socket), settings, std::move(tls), std::move(context), nullptr);
  co_await std::move(serving);
}

asio::awaitable<void> run_data_gateway() {
  if (!data_gateway_enabled()) {
    log::info(kServeTarget, "data gateway disabled (ZORV_DATA_GATEWAY=off)");
    co_return;
  }
  const std::filesystem::path dir = identity_dir();
  const std::uint16_t port = data_gateway_port();
  CredentialErrorLog read_errors("data gateway credential file unreadable, retrying");
  // The port stays closed until the controller sends the token: said once, so that a closed port
  // on an enrolled node is not a mystery.
  bool said_waiting = false;
  for (;;) {
    for (;;) {
      auto reading = async::blocking([dir] { return read_data_gateway_identity(dir); });
      auto material = co_await std::move(reading);
      read_errors.attempt(material ? std::nullopt : std::optional<std::string>(material.error()));
      if (material && *material) break;
      if (material && !said_waiting) {
        said_waiting = true;
        log::info(kServeTarget, "waiting for the data gateway's credentials from the controller",
                  {{"port", port}});
      }
      co_await time::sleep_for(kMaterialPoll);
    }
    auto attempt = serve_data_gateway(dir, port);
    const std::string error = co_await std::move(attempt);
    log::error(kServeTarget, "data gateway failed — restarting in 5s",
               {{"port", port}, {"error", error}});
    co_await time::sleep_for(kRestartDelay);
  }
}

}  // namespace zorv::gateway
