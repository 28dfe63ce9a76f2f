/*
 * Serves a tiny HTTP health endpoint and holds the process-wide state its answers are built from.
 * Setters change the mode, the controller count and the mismatch record; health_body turns them
 * into JSON, health_answer adds the HTTP head, and respond sends the result on one connection.
 * health_server binds the port, runs the listener beside a wait for the handover release flag,
 * gives the port up once that flag is set and takes it back if the handover is aborted. Mode and
 * count are atomics, while the mismatch record is guarded by its mutex.
 */
#include "link/health.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <exception>
#include <expected>
#include <utility>
#include <vector>

#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/async/waiter.h"
#include "common/http/listener.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "handover/environment.h"

namespace zorv {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kHealthTarget = "gpu_zorvane_worker::health";
// Errors arrive as the first tuple element instead of being thrown, so callers can test or ignore
// them.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Tries the resolved addresses in turn and returns the first acceptor that opens, binds and
// listens, else the text of the last error. `bind` is a reference used by a coroutine: the string
// must outlive the awaitable, as health_server's own parameter does.
asio::awaitable<std::expected<tcp::acceptor, std::string>> bind_listener(const std::string& bind,
                                                                         std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // numeric_service rules out a service-name lookup for the port; passive makes an empty host mean
  // the wildcard address.
  auto [ec, results] = co_await resolver.async_resolve(
      bind, std::to_string(port), tcp::resolver::numeric_service | tcp::resolver::passive,
      use_tuple);
  // Reported only if resolving succeeds with an empty list; a failed attempt below overwrites it.
  std::string last_error = "could not resolve to any address";
  if (ec) co_return std::unexpected(ec.message());
  for (const auto& entry : results) {
    const tcp::endpoint endpoint = entry.endpoint();
    tcp::acceptor acceptor(ex);
    boost::system::error_code e;
    acceptor.open(endpoint.protocol(), e);
    // Each step runs only if the earlier ones succeeded, so `e` keeps the first failure for this
    // address. The reuse option has to be set before bind to have an effect on it.
    if (!e) acceptor.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) acceptor.bind(endpoint, e);
    if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
    if (!e) co_return std::move(acceptor);
    last_error = e.message();
  }
  co_return std::unexpected(std::move(last_error));
}

asio::awaitable<void> wait_link_released() {
  for (;;) {
    // The count is taken before the flag is tested, so a change that falls between the test and
    // the wait is still measured against the older count.
    const auto seen = handover::handover_notification_count();
    if (handover::handover_link_released()) co_return;
    co_await handover::await_handover_notification(seen);
  }
}

// Both flags: a link still marked released would make the retaken listener yield at once.
asio::awaitable<void> wait_handover_aborted() {
  for (;;) {
    const auto seen = handover::handover_notification_count();
    if (!handover::handover_in_progress() && !handover::handover_link_released()) co_return;
    co_await handover::await_handover_notification(seen);
  }
}

// Reads once (bounded), then answers; closed unanswered when the listener needs the slot while
// the client has sent nothing yet.
asio::awaitable<void> respond(tcp::socket socket, time::Clock::duration read_timeout,
                              std::shared_ptr<http::ConnectionActivity> activity) {
  std::vector<char> buf(1024);
  // The request is not parsed; a silent client is answered once the bound runs out.
  auto reading = async::with_timeout(socket.async_read_some(asio::buffer(buf), use_tuple),
                                     read_timeout);
  // The result is not looked at: received bytes, end of stream, an error and a timeout all lead to
  // the same checks below.
  co_await std::move(reading);
  co_await async::throw_if_aborted();
  // `activity` is null when the call comes from health_response, which has no listener slot to
  // give up, so this early close cannot happen there.
  if (activity && !activity->busy()) co_return;
  // Built after the read, so it shows the state at answer time, not at accept time.
  const std::string answer = health_answer();
  // A client that never reads cannot hold the slot either.
  auto writing = async::with_timeout(asio::async_write(socket, asio::buffer(answer), use_tuple),
                                     read_timeout);
  co_await std::move(writing);
  boost::system::error_code ec;
  // Only the sending side is closed: the client sees the end of the answer while its leftover
  // bytes can still be drained.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // Unread request bytes would make close() reset the connection and could discard the answer
  // before the client reads it.
  for (int i = 0; i < 64 && socket.available(ec) > 0 && !ec; ++i) {
    // Runs only after available() reported bytes, so this synchronous read does not wait. At 1024
    // bytes a round, 64 rounds drain at most 65536 bytes, which stops a client that keeps sending
    // from holding the loop.
    socket.read_some(asio::buffer(buf), ec);
  }
  socket.close(ec);
}

}  // namespace

HealthState& health_state() {
  // Never destroyed: detached connection tasks may read it while the process exits.
  static HealthState* state = new HealthState();
  return *state;
}

// The caller owns the mutex for as long as the guard lives. It is not recursive: calling
// health_body or a function that sets or clears the mismatch while holding a guard would lock it
// twice on one thread.
HealthMismatchGuard health_state_lock() {
  auto& s = health_state();
  return HealthMismatchGuard{std::unique_lock(s.mismatch_mutex), s.mismatch};
}

void health_set_awaiting_enrollment(bool awaiting) {
  auto& s = health_state();
  if (awaiting) {
    s.mode.store(static_cast<std::uint8_t>(HealthMode::kAwaitingEnrollment),
                 std::memory_order_relaxed);
    health_clear_protocol_mismatch();
  } else {
    // The count is reset too, so a later return to awaiting enrollment does not start with an old
    // ambiguity.
    s.mode.store(static_cast<std::uint8_t>(HealthMode::kWorker), std::memory_order_relaxed);
    s.controller_count.store(0, std::memory_order_relaxed);
  }
}

void health_set_explicit_token_required() {
  auto& s = health_state();
  s.mode.store(static_cast<std::uint8_t>(HealthMode::kExplicitTokenRequired),
               std::memory_order_relaxed);
  s.controller_count.store(0, std::memory_order_relaxed);
  health_clear_protocol_mismatch();
}

void health_set_controller_count(std::uint64_t count) {
  health_state().controller_count.store(count, std::memory_order_relaxed);
}

void health_set_protocol_mismatch(std::string expected_revision, std::string received_revision) {
  auto guard = health_state_lock();
  // Both revisions are replaced under one lock, so a reader cannot pair strings from two different
  // updates.
  guard.record = ProtocolMismatch{std::move(expected_revision), std::move(received_revision)};
}

// The temporary guard lives until the end of the full expression, so reset() runs with the mutex
// held.
void health_clear_protocol_mismatch() { health_state_lock().record.reset(); }

std::string health_body() {
  auto& s = health_state();
  auto guard = health_state_lock();
  // A recorded mismatch hides the mode: while it is set, the body is "degraded" whatever mode and
  // count say.
  if (guard.record) {
    boost::json::object o;
    o["status"] = "degraded";
    o["mode"] = "protocol_mismatch";
    o["expected_revision"] = guard.record->expected_revision;
    o["received_revision"] = guard.record->received_revision;
    return json::to_compact(o);
  }
  const auto mode = s.mode.load(std::memory_order_relaxed);
  const auto count = s.controller_count.load(std::memory_order_relaxed);
  if (mode == static_cast<std::uint8_t>(HealthMode::kAwaitingEnrollment)) {
    // Counts 0 and 1 give the plain body below; a count of 3 ends the text with
    // "controller_count":3}. The doubled braces are fmt escapes, which the unformatted literals
    // further down do not need.
    if (count > 1) {
      return fmt::format(
          R"({{"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":{}}})",
          count);
    }
    return R"({"status":"healthy","mode":"awaiting_enrollment"})";
  }
  if (mode == static_cast<std::uint8_t>(HealthMode::kExplicitTokenRequired)) {
    return R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})";
  }
  return R"({"status":"healthy","mode":"worker"})";
}

// The status line is 200 even for a degraded body, so a probe has to read the JSON to notice a
// mismatch. The length is in bytes: the plain worker body gives Content-Length: 36.
std::string health_answer() {
  const std::string body = health_body();
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
}

asio::awaitable<void> health_response(tcp::socket socket, time::Clock::duration read_timeout) {
  auto responding = respond(std::move(socket), read_timeout, nullptr);
  co_await std::move(responding);
}

// Each round of the loop is one bind, serve and yield cycle. `port` and `retry` carry over between
// rounds, and the state behind the answers is untouched by a yield.
asio::awaitable<void> health_server(std::string bind, std::uint16_t port,
                                    HealthServerOptions options) {
  // A process started with a handover environment may find the port still held by its predecessor,
  // so it keeps trying instead of disabling the endpoint.
  bool retry = handover::read_handover_environment().has_value();
  http::ListenerOptions listener_options;
  listener_options.name = "health";
  listener_options.log_target = std::string(kHealthTarget);
  // A configured 0 is raised to 1, so there is at least one slot to serve from.
  listener_options.max_connections = std::max<std::size_t>(options.max_connections, 1);
  listener_options.at_capacity = http::AtCapacity::kCloseOldestIdle;
  listener_options.open_connections = options.open_connections;
  const auto read_timeout = options.read_timeout;
  http::ConnectionHandler handler = [read_timeout](
                                        tcp::socket socket,
                                        std::shared_ptr<http::ConnectionActivity> activity) {
    return respond(std::move(socket), read_timeout, std::move(activity));
  };
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto binding = bind_listener(bind, port);
    auto bound = co_await std::move(binding);
    if (!bound) {
      if (retry) {
        log::warn(kHealthTarget, "health port unavailable during handover, retrying",
                  {{"bind", bind}, {"port", port}, {"error", bound.error()}});
        co_await time::sleep_for(options.retry_interval);
        continue;
      }
      log::warn(kHealthTarget, "health port unavailable, endpoint disabled",
                {{"bind", bind}, {"port", port}, {"error", bound.error()}});
      co_return;
    }
    http::Listener listener(std::move(*bound), listener_options, handler);
    // Asked from the socket because a requested port of 0 is replaced by one the system picks; the
    // log, the callback and a later retake need the real number.
    const tcp::endpoint local = listener.local_endpoint();
    log::info(kHealthTarget, "health endpoint listening", {{"bind", bind}, {"port", local.port()}});
    if (options.on_listening) options.on_listening(local);

    // Whichever operation ends first decides the round, and wait_for_one then cancels the other.
    // order[0] is the index of the first to finish: 0 for the accept loop, 1 for the release wait.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, listener.run(), asio::deferred),
        asio::co_spawn(ex, wait_link_released(), asio::deferred));
    auto [order, accept_error, released_error] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The accept loop ends first only when this task is being aborted.
    if (order[0] == 0) {
      if (accept_error) std::rethrow_exception(accept_error);
      co_return;
    }
    if (released_error) std::rethrow_exception(released_error);

    // Closed before it is announced: whoever reads the line may bind the port at once. Answers
    // under way finish meanwhile.
    listener.stop_accepting();
    log::info(kHealthTarget, "health endpoint yielded to handover replacement",
              {{"bind", bind}, {"port", local.port()}});
    // The port stays free from here until the handover is called off; if that never happens, the
    // coroutine stays suspended at this point.
    co_await wait_handover_aborted();
    // Retake the very port that was handed over, even when it was first chosen by the system.
    port = local.port();
    // The replacement may still hold the port just after an abort, so a failed bind from now on is
    // retried, even in a process that started normally.
    retry = true;
  }
}

}  // namespace zorv
