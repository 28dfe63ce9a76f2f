// One accept loop for every plain-TCP listener of the worker: a connection cap, back-off on accept
// errors with one warning per streak, connection tasks owned by the listener, and a drain that
// stops accepting and waits for the connections to end.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/task.h"
#include "common/http/admission.h"
#include "common/time/time.h"

namespace zorv::http {

namespace detail {
struct ListenerState;
}

// A connection's side of the listener's bookkeeping: whether it waits for a request, is busy with
// one, and whether it has shown a valid credential. A waiting connection may be closed to make room
// or at a drain; one that has shown no credential may be closed to make room even mid-request
// (what it asked for proves nothing), so that clients without credentials cannot keep out those
// with them.
class ConnectionActivity {
 public:
  ConnectionActivity(std::shared_ptr<detail::ListenerState> listener, Admission::Id id);
  ConnectionActivity(const ConnectionActivity&) = delete;
  ConnectionActivity& operator=(const ConnectionActivity&) = delete;

  // The connection waits for its next request. False once the listener drains or has chosen to
  // close it: end it instead.
  bool idle();
  // A request has begun. False when the listener has chosen to close the connection: the request
  // must not be served.
  bool busy();
  // The client has sent its first bytes (a TLS handshake, a head under way): until it has shown
  // a credential or finished a request, silent connections make room before it.
  void heard();
  // A drain has begun: the response under way is the connection's last.
  bool draining() const;
  // The connection has shown a valid credential of `peer` (empty: the source address stands for
  // the peer); called before busy() for the request that shows it, so that the request is never
  // taken for one that proves nothing.
  void prove(std::string_view peer = {});
  bool proven() const;

 private:
  std::shared_ptr<detail::ListenerState> listener_;
  Admission::Id id_;
};

struct ListenerOptions {
  std::string name;  // in log lines: "health", "data_gateway", "model_transfer"
  std::string log_target = "gpu_zorvane_worker::http";
  // Connections served at once; 0: no cap of the listener's own (`admit` may refuse).
  std::size_t max_connections = 0;
  AtCapacity at_capacity = AtCapacity::kWait;
  time::Clock::duration initial_backoff = std::chrono::milliseconds(50);
  time::Clock::duration max_backoff = std::chrono::seconds(5);
  // Called for each accepted socket: none refuses it (it is closed before a byte is read); what it
  // returns is kept as long as the connection is served.
  std::function<std::optional<std::shared_ptr<void>>(boost::asio::ip::tcp::socket&)> admit;
  // When set, kept equal to the number of connections being served.
  std::shared_ptr<std::atomic<std::size_t>> open_connections;
  // Told of each connection closed for want of room, with its source address: a served one closed
  // to make room, or the newcomer when none could be (kCloseUnprovenFirst).
  std::function<void(const boost::asio::ip::address&)> on_turned_away;
};

// Serves one connection; the listener closes it to make room by aborting this task. The task's
// slot is free from that moment: the listener never waits for it to unwind.
using ConnectionHandler = std::function<boost::asio::awaitable<void>(
    boost::asio::ip::tcp::socket, std::shared_ptr<ConnectionActivity>)>;

// run(), stop_accepting() and drain() are called from the one task that owns the listener.
class Listener {
 public:
  Listener(boost::asio::ip::tcp::acceptor acceptor, ListenerOptions options,
           ConnectionHandler handler);
  ~Listener();  // aborts the connections left; never blocks
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accepts until the calling task is aborted or stop_accepting() was called.
  boost::asio::awaitable<void> run();
  // Closes the listening socket: the port is free when it returns. Connections go on.
  void stop_accepting();
  // Stops accepting, closes the connections waiting for a request, lets the requests under way
  // finish (each connection's last) and waits until every connection has ended.
  boost::asio::awaitable<void> drain();

  std::size_t open_connections() const;
  boost::asio::ip::tcp::endpoint local_endpoint() const;

 private:
  // Before an accept: until there is room, or a connection that can be closed for it.
  boost::asio::awaitable<void> wait_for_room();
  bool room_to_accept() const;
  // After an accept: closes the connection the newcomer from `source` replaces, if any (which
  // one, by the AtCapacity rule), without waiting for it to end; false when the newcomer is
  // refused, none when it has to wait for room (kCloseOldestIdle).
  std::optional<bool> make_room_now(const boost::asio::ip::address& source);
  // The same, waiting for room where the rule says so.
  boost::asio::awaitable<bool> make_room(const boost::asio::ip::address& source);
  // Makes room for an accepted socket, admits it and starts its connection task; closes it when
  // it is refused.
  boost::asio::awaitable<void> serve_accepted_socket(boost::asio::ip::tcp::socket socket);
  void start(boost::asio::ip::tcp::socket socket, const boost::asio::ip::address& source,
             std::shared_ptr<void> admission);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  std::shared_ptr<detail::ListenerState> state_;
  ConnectionHandler handler_;
  boost::asio::any_io_executor connection_ex_;
};

}  // namespace zorv::http
