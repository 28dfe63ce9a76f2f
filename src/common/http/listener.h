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

#include "common/async/task.h"
#include "common/time/time.h"

namespace zorv::http {

// What a listener knows of one connection: whether it is waiting for a request, and whether it has
// shown a valid credential. A waiting connection may be closed to make room or at a drain; one
// that has shown no credential may be closed to make room even mid-request (what it asked for
// proves nothing), so that clients without credentials cannot keep out those with them.
class ConnectionActivity {
 public:
  ConnectionActivity();  // waiting from the start
  ConnectionActivity(const ConnectionActivity&) = delete;
  ConnectionActivity& operator=(const ConnectionActivity&) = delete;

  // The connection waits for its next request. False once the listener drains: end it instead.
  bool idle();
  // A request has begun. False when the listener has chosen to close the connection: the request
  // must not be served.
  bool busy();
  // A drain has begun: the response under way is the connection's last.
  bool draining() const { return draining_.load(); }
  // The connection has shown a valid credential; called before busy() for the request that shows
  // it, so that the request is never taken for one that proves nothing.
  void prove() { proven_.store(true); }
  bool proven() const { return proven_.load(); }

 private:
  friend class Listener;
  enum State : int { kIdle, kBusy, kClosing };
  bool try_close();
  // Closes it waiting or mid-request, unless it has shown a credential.
  bool try_close_unproven();
  bool waiting() const { return state_.load() == kIdle; }
  std::uint64_t idle_since() const { return idle_since_.load(); }
  void begin_drain() { draining_.store(true); }

  std::atomic<int> state_{kIdle};
  std::atomic<std::uint64_t> idle_since_;
  std::atomic<bool> draining_{false};
  std::atomic<bool> proven_{false};
  // Set by a listener that closes waiting connections to make room: it may accept again.
  std::function<void()> on_idle_;
};

enum class AtCapacity {
  // Stop accepting until a connection ends; further clients wait in the listen backlog.
  kWait,
  // Close the connection that has waited longest for a request to make room (wait when every
  // connection is busy): idle clients cannot keep a real one out.
  kCloseOldestIdle,
  // For listeners whose clients show credentials. Close a connection that has shown none (see
  // ConnectionActivity), even mid-request: the oldest of the source address holding the most such
  // connections, so that an address flooding the listener makes room from its own and a client
  // with one connection is not pushed out by it. Else the proven connection that has waited
  // longest between requests; else the newcomer is refused (closed before a byte is read). The
  // newcomer is started once the closed connection has ended: the cap holds at every moment.
  kCloseUnprovenFirst,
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
  // kCloseUnprovenFirst: told of each connection closed for want of room, with its source address:
  // a served one closed to make room, or the newcomer when none could be.
  std::function<void(const boost::asio::ip::address&)> on_turned_away;
};

// Serves one connection; the listener closes it to make room by aborting this task while the
// activity says it is waiting.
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
  struct State;
  // Before an accept: until there is room, or a waiting connection that can be closed for it.
  boost::asio::awaitable<void> wait_for_room();
  // After an accept at the cap: closes a connection to make room for one from `source` (which
  // one, by the AtCapacity rule); false when the newcomer is to be refused.
  boost::asio::awaitable<bool> make_room(const boost::asio::ip::address& source);
  void start(boost::asio::ip::tcp::socket socket, const boost::asio::ip::address& source,
             std::shared_ptr<void> admission);

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::endpoint local_;
  std::shared_ptr<State> state_;
  ConnectionHandler handler_;
  async::TaskScope scope_;
};

}  // namespace zorv::http
