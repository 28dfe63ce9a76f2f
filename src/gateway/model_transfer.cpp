/*
 * Serves model files to peer workers over plain HTTP. The listener task obtains the token, the
 * identity and the port in that order, and starts again from the token when one of them fails. The
 * token and the node id then live in two holders shared by the connections and a rotation task, so
 * new values reach open connections without a restart. Each admitted socket holds a slot of the
 * process-wide settings, and the listener task records its progress in one process-wide status
 * that other code can copy.
 */
#include "gateway/model_transfer.h"

#include <fmt/format.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/async/registry.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/http/listener.h"
#include "common/http/server.h"
#include "common/log/log.h"
#include "core/node_paths.h"
#include "gateway/credential_reload.h"
#include "gateway/errors.h"
#include "gateway/grant.h"
#include "gateway/peer_files.h"
#include "gateway/ports.h"
#include "trust/identity.h"

namespace zorv::gateway {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The first token is found by polling, not through the reload signal, so this bounds how long a
// new token waits before the listener starts on it.
constexpr auto kTokenPoll = 250ms;
constexpr auto kIdentityRetry = 3s;
// The log line for a failed bind spells out five seconds, so change the two together.
constexpr auto kBindRetry = 5s;
constexpr auto kRotationPeriod = 30s;
constexpr std::uint64_t kRequestBodyLimit = 64 * 1024;

async::Registry<ModelTransferListenerStatus>& status_cell() {
  // The record is allocated once and never deleted, so tasks still running while the process exits
  // cannot reach a destroyed object.
  static auto* cell = new async::Registry<ModelTransferListenerStatus>([] {
    return ModelTransferListenerStatus{
        "waiting_for_credentials", model_transfer_port(), std::nullopt,
        model_transfer_listener_settings().max_connections, std::nullopt};
  });
  return *cell;
}

asio::awaitable<std::expected<WorkerIdentity, StartupError>> load_identity(
    std::filesystem::path dir) {
  auto loading = async::blocking([dir = std::move(dir)] { return identity_store(dir); });
  co_return co_await std::move(loading);
}

}  // namespace

void set_model_transfer_status(std::string_view state, std::uint16_t configured_port,
                               std::optional<std::uint16_t> bound_port,
                               std::optional<std::string> last_error) {
  const auto max = model_transfer_listener_settings().max_connections;
  status_cell().update([&](ModelTransferListenerStatus& status) {
    status.state = std::string(state);
    status.configured_port = configured_port;
    status.bound_port = bound_port;
    status.max_connections = max;
    status.last_error = std::move(last_error);
  });
}

ModelTransferStatusSnapshot model_transfer_status() {
  ModelTransferStatusSnapshot snapshot;
  snapshot.status = status_cell().get();
  const auto& counters = model_transfer_listener_settings().counters;
  // The counters live outside the status record and are loaded one after the other, so the
  // snapshot is not a single instant: a connection may come or go between these reads.
  snapshot.active_connections = counters.active_connections.load(std::memory_order_acquire);
  snapshot.rejected_connections = counters.rejected_connections.load(std::memory_order_acquire);
  return snapshot;
}

std::pair<TokenStamp, std::expected<std::optional<std::string>, std::string>>
read_model_transfer_token_stamped(const std::filesystem::path& dir) {
  // The stamp is taken before the read: a change after it shows as a changed stamp at the next
  // pass instead of going unnoticed.
  TokenStamp stamp{file_stamp(dir / kModelTransferTokenFile), unstored_credentials_generation()};
  return {stamp, read_model_transfer_token(dir)};
}

std::expected<std::optional<std::string>, std::string> read_model_transfer_token(
    const std::filesystem::path& dir) {
  return read_credential(dir, kModelTransferTokenFile, CredentialKind::kToken);
}

asio::awaitable<http::Response> handle_peer_file_request(
    http::Request request, std::shared_ptr<const ModelTransferContext> context) {
  auto serving = serve_peer_model_file(std::move(request), std::move(context));
  co_return co_await std::move(serving);
}

asio::awaitable<void> serve_model_transfer_connection(
    tcp::socket socket, const ListenerSettings& settings,
    std::shared_ptr<const ModelTransferContext> context,
    std::shared_ptr<http::ConnectionActivity> activity) {
  http::ServerOptions options;
  options.header_read_timeout = settings.header_read_timeout;
  options.body_read_timeout = settings.body_read_timeout;
  options.write_timeout = settings.write_timeout;
  // Peer-file requests carry no body; bodies are read into memory, so unauthenticated callers
  // must not be able to make the listener hold large ones.
  options.body_limit = kRequestBodyLimit;
  options.activity = std::move(activity);
  // The peer is the node the grant was issued to: the listener shares its slots between nodes.
  options.shows_credential = [context](const http::Request& head) -> std::optional<std::string> {
    const auto token = bearer_token_from_headers(head.headers);
    if (!token) return std::nullopt;
    // Both holders are loaded anew for each head, so a rotated token counts from the next request
    // on a connection already open. The pointers from load() are temporaries that last until the
    // end of this statement, which keeps the views passed here valid even if store() replaces a
    // value meanwhile.
    auto grant = verify_transfer_grant(*token, *context->token->load(),
                                       *context->source_node_id->load(), now_unix_millis());
    if (!grant) return std::nullopt;
    return std::move(grant->dest_node_id);
  };
  http::Handler handler = [context](http::Request request) {
    return handle_peer_file_request(std::move(request), context);
  };
  auto serving = http::serve_connection(std::move(socket), std::move(options), std::move(handler));
  co_await std::move(serving);
}

// The hooks below keep `settings` by reference, so it must outlive every connection; the
// process-wide settings do.
asio::awaitable<void> accept_model_transfer_connections(
    tcp::acceptor acceptor, ListenerSettings& settings,
    std::shared_ptr<const ModelTransferContext> context) {
  http::ListenerOptions listener_options;
  listener_options.name = "model_transfer";
  listener_options.log_target = std::string(kServeTarget);
  // The same number bounds connections twice: here for this run of the listener, and through the
  // permits for the whole process. That is why the admit hook can still refuse.
  listener_options.max_connections = settings.max_connections;
  listener_options.at_capacity = http::AtCapacity::kCloseUnprovenFirst;
  listener_options.on_turned_away = [&settings](const asio::ip::address& source) {
    count_rejected_connection(settings, "model_transfer", source.to_string());
  };
  // The slot is free by the time room has been made; none is left only while connections of an
  // earlier run of the listener are still ending.
  listener_options.admit =
      [&settings](tcp::socket& socket) -> std::optional<std::shared_ptr<void>> {
    auto slot = try_acquire_slot(settings, "model_transfer");
    // try_acquire_slot() has already counted and logged this refusal, so counting it here would
    // double it.
    if (!slot) return std::nullopt;
    // The traffic class is optional: when it cannot be set, the connection is admitted all the
    // same.
    if (auto applied = apply_socket_priority(socket.native_handle(), true); !applied) {
      log::debug(kServeTarget, "could not apply model-transfer socket priority",
                 {{"error", applied.error().message()}});
    }
    return std::make_shared<ConnectionSlot>(std::move(*slot));
  };
  http::ConnectionHandler handler =
      [&settings, context](tcp::socket socket, std::shared_ptr<http::ConnectionActivity> activity) {
        return serve_model_transfer_connection(std::move(socket), settings, context,
                                               std::move(activity));
      };
  http::Listener listener(std::move(acceptor), std::move(listener_options), std::move(handler));
  auto running = listener.run();
  co_await std::move(running);
  // Only stop_accepting() ends run() without an abort, and nothing here calls it.
  throw boost::system::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> rotate_model_transfer_token(
    std::filesystem::path dir, std::shared_ptr<Holder<std::string>> token,
    std::shared_ptr<Holder<std::string>> source_node_id, TokenStamp last_stamp) {
  CredentialErrorLog read_errors{"model transfer: token file unreadable, keeping the current"};
  for (;;) {
    // The signal and the end of the period lead to the same pass, so the outcome of the wait is
    // not looked at. Waiting comes first because the caller has just read the token that
    // `last_stamp` belongs to.
    auto notified = model_transfer_reload_signal().notified();
    auto bounded = async::with_timeout(std::move(notified), kRotationPeriod);
    co_await std::move(bounded);

    auto reading = async::blocking([dir] { return read_model_transfer_token_stamped(dir); });
    auto [stamp, fresh] = co_await std::move(reading);
    if (stamp != last_stamp) {
      // A missing or blank file keeps the token in use; its missing stamp is kept, so the file
      // is read again once it reappears. An unreadable one is read again at every pass.
      read_errors.attempt(fresh ? std::nullopt : std::optional<std::string>(fresh.error()));
      if (fresh) last_stamp = stamp;
      // A file rewritten with the same text has a new stamp but an equal token: the stamp moves
      // on, while the holder and the log stay untouched.
      if (fresh && *fresh && **fresh != *token->load()) {
        token->store(std::move(**fresh));
        log::info(kServeTarget, "model transfer token rotated");
      }
    }

    auto loading = load_identity(dir);
    auto identity = co_await std::move(loading);
    // The identity is loaded at every pass, whatever the token's stamp says, and a failed load
    // silently keeps the id in use. Grants must name this id as their source, so once it is
    // replaced, those issued for the old one no longer match.
    if (identity && identity->meta.worker_id != *source_node_id->load()) {
      source_node_id->store(identity->meta.worker_id);
      log::info(kServeTarget, "model transfer source identity reloaded");
    }
  }
}

asio::awaitable<void> run_model_transfer_listener() {
  const auto dir = identity_dir();
  const auto port = model_transfer_port();
  auto& settings = model_transfer_listener_settings();
  set_model_transfer_status("waiting_for_credentials", port, std::nullopt, std::nullopt);
  CredentialErrorLog read_errors{"model transfer: token file unreadable, waiting"};
  bool said_waiting = false;  // once: the port stays closed until the token comes

  // Every attempt begins again at the token. After a failed bind, for example, the token and the
  // identity are both read anew five seconds later, so nothing stale is carried into the next try.
  for (;;) {
    auto reading = async::blocking([dir] { return read_model_transfer_token_stamped(dir); });
    auto [stamp, read] = co_await std::move(reading);
    read_errors.attempt(read ? std::nullopt : std::optional<std::string>(read.error()));
    std::optional<std::string> token = read ? std::move(*read) : std::nullopt;
    // A read error and an absent token both leave `token` empty, but only absence is announced
    // here; the error went to `read_errors` above.
    if (!token && read && !said_waiting) {
      said_waiting = true;
      log::info(kServeTarget, "waiting for the model transfer token from the controller",
                {{"port", static_cast<unsigned>(port)}});
    }
    if (!token) {
      // Set again on every poll, because an earlier attempt may have left "starting" or
      // "bind_failed" with its error and the token may have gone since.
      set_model_transfer_status("waiting_for_credentials", port, std::nullopt, std::nullopt);
      co_await time::sleep_for(kTokenPoll);
      continue;
    }
    // Clears the error of an earlier attempt; it comes back only if this one fails too.
    set_model_transfer_status("starting", port, std::nullopt, std::nullopt);

    auto loading = load_identity(dir);
    auto identity = co_await std::move(loading);
    if (!identity) {
      auto error = "worker identity unavailable: " + identity.error().to_string();
      // A missing identity has no state of its own: only last_error tells it from an ordinary
      // start.
      set_model_transfer_status("starting", port, std::nullopt, error);
      log::error(kServeTarget, "model transfer identity unavailable", {{"error", error}});
      co_await time::sleep_for(kIdentityRetry);
      continue;
    }

    auto ex = co_await asio::this_coro::executor;
    // The port is opened only once the token and the identity are both known, since a grant cannot
    // be checked without either.
    auto acceptor = listen_on_all_ipv4(ex, port);
    if (!acceptor) {
      set_model_transfer_status("bind_failed", port, std::nullopt,
                                fmt::format("bind 0.0.0.0:{}: {}", port, acceptor.error()));
      log::error(kServeTarget, "model transfer listener bind failed — retrying in 5s",
                 {{"port", static_cast<unsigned>(port)}, {"error", acceptor.error()}});
      co_await time::sleep_for(kBindRetry);
      continue;
    }

    // The holders start with the values read in this pass, and the rotation receives the stamp of
    // that same read. A token replaced since then has a different stamp, so the first rotation
    // pass picks it up.
    auto token_holder = std::make_shared<Holder<std::string>>(std::move(*token));
    auto source_holder = std::make_shared<Holder<std::string>>(identity->meta.worker_id);
    // Ends with this task: its destructor aborts the rotation when the listener is aborted.
    async::TaskScope companions(async::unstranded(ex));
    companions.spawn(rotate_model_transfer_token(dir, token_holder, source_holder, stamp),
                     "model-transfer-token-rotation");

    // Published after listen() has succeeded, so a peer that connects now waits in the backlog
    // until accepting begins below.
    set_model_transfer_status("ready", port, port, std::nullopt);
    log::info(kServeTarget, "model transfer listener listening on http://0.0.0.0",
              {{"address", "0.0.0.0"}, {"port", static_cast<unsigned>(port)}});

    // The peer sessions and the pacing timeline are created new with this context, and every
    // connection of the run shares them. The manifest path is fixed here, whereas the two holders
    // can change their values later.
    auto context = std::make_shared<ModelTransferContext>();
    context->manifest_path = manifest_path();
    context->token = token_holder;
    context->source_node_id = source_holder;
    auto accepting =
        accept_model_transfer_connections(std::move(*acceptor), settings, std::move(context));
    // This ends only by an exception, which also leaves the loop and destroys `companions`. The
    // loop therefore comes round again only for attempts that never got as far as "ready".
    co_await std::move(accepting);
  }
}

}  // namespace zorv::gateway
