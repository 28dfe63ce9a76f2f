#include "common/http/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/async/gate.h"
#include "common/async/notify.h"
#include "common/async/waiter.h"
#include "common/log/log.h"

namespace zorv::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kAcceptBatch = 64;

std::string milliseconds_text(time::Clock::duration d) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

namespace detail {

struct ListenerState {
  // What the listener holds of a connection it serves: its task, and the caller's admission (a
  // slot), given back the moment the connection is chosen to make room.
  struct Held {
    async::TaskHandle task;
    std::shared_ptr<void> admission;
  };

  explicit ListenerState(ListenerOptions o)
      : options(std::move(o)), admission(options.max_connections, options.at_capacity) {}

  void publish_count() {
    if (options.open_connections) options.open_connections->store(admission.known());
  }

  // From a connection task's end.
  void ended(Admission::Id id) {
    std::shared_ptr<void> slot;
    {
      std::lock_guard lock(mutex);
      admission.remove(id);
      if (auto it = held.find(id); it != held.end()) {
        slot = std::move(it->second.admission);
        held.erase(it);
      }
      publish_count();
    }
    slot.reset();
    slot_freed.notify_one();
  }

  // Under the lock: what closing `id` takes out; released and aborted after it.
  Held take(Admission::Id id) {
    auto it = held.find(id);
    if (it == held.end()) return {};
    Held out{it->second.task, std::move(it->second.admission)};
    return out;
  }

  const ListenerOptions options;
  std::mutex mutex;
  Admission admission;
  std::unordered_map<Admission::Id, Held> held;
  async::Notify slot_freed;
  async::Gate gate;
};

}  // namespace detail

ConnectionActivity::ConnectionActivity(std::shared_ptr<detail::ListenerState> listener,
                                       Admission::Id id)
    : listener_(std::move(listener)), id_(id) {}

bool ConnectionActivity::idle() {
  bool waits = false;
  {
    std::lock_guard lock(listener_->mutex);
    waits = listener_->admission.idle(id_);
  }
  // A listener that closes waiting connections to make room may accept again.
  if (waits && listener_->options.at_capacity == AtCapacity::kCloseOldestIdle) {
    listener_->slot_freed.notify_one();
  }
  return waits;
}

void ConnectionActivity::heard() {
  std::lock_guard lock(listener_->mutex);
  listener_->admission.heard(id_);
}

bool ConnectionActivity::busy() {
  std::lock_guard lock(listener_->mutex);
  return listener_->admission.busy(id_);
}

bool ConnectionActivity::draining() const {
  std::lock_guard lock(listener_->mutex);
  return listener_->admission.draining();
}

void ConnectionActivity::prove(std::string_view peer) {
  std::lock_guard lock(listener_->mutex);
  listener_->admission.prove(id_, peer);
}

bool ConnectionActivity::proven() const {
  std::lock_guard lock(listener_->mutex);
  return listener_->admission.proven(id_);
}

Listener::Listener(tcp::acceptor acceptor, ListenerOptions options, ConnectionHandler handler)
    : acceptor_(std::move(acceptor)),
      state_(std::make_shared<detail::ListenerState>(std::move(options))),
      handler_(std::move(handler)),
      connection_ex_(async::unstranded(acceptor_.get_executor())) {
  boost::system::error_code ec;
  local_ = acceptor_.local_endpoint(ec);
}

Listener::~Listener() {
  std::vector<async::TaskHandle> tasks;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, held] : state_->held) tasks.push_back(held.task);
  }
  for (auto& t : tasks) t.abort();
}

std::size_t Listener::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->admission.known();
}

tcp::endpoint Listener::local_endpoint() const { return local_; }

void Listener::stop_accepting() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> Listener::wait_for_room() {
  auto& s = *state_;
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (s.admission.may_accept()) co_return;
    }
    // Woken by a connection's end, or (closing idle ones) by one that begins to wait.
    auto freed = s.slot_freed.notified();
    co_await std::move(freed);
  }
}

std::optional<bool> Listener::make_room_now(const asio::ip::address& source) {
  auto& s = *state_;
  Admission::Verdict verdict;
  detail::ListenerState::Held closed;
  {
    std::lock_guard lock(s.mutex);
    verdict = s.admission.make_room(source);
    if (verdict.victim) closed = s.take(verdict.victim->id);
  }
  if (verdict.victim) {
    // Its slot is the newcomer's now; its task unwinds on its own.
    closed.admission.reset();
    closed.task.abort();
    if (s.options.on_turned_away) s.options.on_turned_away(verdict.victim->source);
  }
  if (verdict.admit) return true;
  if (s.options.at_capacity != AtCapacity::kCloseUnprovenFirst) return std::nullopt;
  if (s.options.on_turned_away) s.options.on_turned_away(source);
  return false;
}

asio::awaitable<bool> Listener::make_room(const asio::ip::address& source) {
  for (;;) {
    if (auto room = make_room_now(source)) co_return *room;
    // The one that waited began a request meanwhile: the accepted socket waits for room.
    auto freed = state_->slot_freed.notified();
    co_await std::move(freed);
  }
}

bool Listener::room_to_accept() const {
  std::lock_guard lock(state_->mutex);
  return state_->admission.may_accept();
}

asio::awaitable<void> Listener::serve_accepted_socket(tcp::socket socket) {
  boost::system::error_code peer_error;
  const asio::ip::address source = socket.remote_endpoint(peer_error).address();
  if (peer_error) co_return;  // already reset by the client
  auto room = make_room_now(source);
  if (!room) {
    auto waiting = make_room(source);
    room = co_await std::move(waiting);
  }
  // Refused, the socket closes here, before a byte is read.
  if (!*room) co_return;
  std::shared_ptr<void> admission;
  if (state_->options.admit) {
    auto admitted = state_->options.admit(socket);
    if (!admitted) co_return;
    admission = std::move(*admitted);
  }
  start(std::move(socket), source, std::move(admission));
}

namespace {

// What a connection task holds for the listener; released in this order when the task ends:
// the listener's record with the caller's admission (a slot for the next accept), the gate entry
// (a drain may end), and last the listener's state itself.
struct ConnectionTicket {
  std::shared_ptr<detail::ListenerState> state;
  Admission::Id id = 0;
  async::Gate::Holder holder;
  ~ConnectionTicket() {
    state->ended(id);
    holder.reset();
  }
};

asio::awaitable<void> serve_accepted([[maybe_unused]] std::unique_ptr<ConnectionTicket> ticket,
                                     tcp::socket socket,
                                     std::shared_ptr<ConnectionActivity> activity,
                                     ConnectionHandler handler) {
  // spawn() would begin the task on the accept loop's thread: the loop goes on at once instead,
  // and the connection begins on any thread.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto serving = handler(std::move(socket), std::move(activity));
  co_await std::move(serving);
}

}  // namespace

void Listener::start(tcp::socket socket, const asio::ip::address& source,
                     std::shared_ptr<void> admission) {
  auto& s = *state_;
  auto holder = s.gate.enter();
  if (!holder) return;  // draining: the socket closes unread
  auto ticket = std::make_unique<ConnectionTicket>();
  ticket->state = state_;
  ticket->holder = std::move(*holder);
  // A real client speaks at once: its first bytes are often here before it is accepted.
  boost::system::error_code unread_error;
  const bool spoke = socket.available(unread_error) > 0;
  Admission::Id id = 0;
  {
    std::lock_guard lock(s.mutex);
    id = s.admission.add(source);
    if (spoke) s.admission.heard(id);
    s.held.emplace(id, detail::ListenerState::Held{{}, std::move(admission)});
    s.publish_count();
  }
  ticket->id = id;
  auto activity = std::make_shared<ConnectionActivity>(state_, id);
  // Not under the lock: the task may begin, and even end, before spawn() returns.
  auto task = async::spawn(connection_ex_,
                           serve_accepted(std::move(ticket), std::move(socket), std::move(activity),
                                          handler_),
                           s.options.name + "-connection");
  std::lock_guard lock(s.mutex);
  if (auto it = s.held.find(id); it != s.held.end()) it->second.task = std::move(task);
}

asio::awaitable<void> Listener::run() {
  auto& s = *state_;
  auto backoff = s.options.initial_backoff;
  std::uint64_t failed_in_a_row = 0;
  // Accepts beyond the first of a round only take what the backlog holds.
  boost::system::error_code ignored;
  acceptor_.non_blocking(true, ignored);
  for (;;) {
    auto waiting = wait_for_room();
    co_await std::move(waiting);
    if (!acceptor_.is_open()) co_return;
    auto accepting = acceptor_.async_accept(connection_ex_, asio::as_tuple(asio::use_awaitable));
    auto [ec, socket] = co_await std::move(accepting);
    co_await async::throw_if_aborted();
    if (!acceptor_.is_open()) co_return;  // stop_accepting()
    // The client gave up before it was accepted: nothing is wrong here.
    if (ec == asio::error::connection_aborted) continue;
    if (ec) {
      // Out of descriptors or memory: more accepts cannot cure it at once, and one line per
      // streak keeps a long shortage from flooding the log.
      if (failed_in_a_row++ == 0) {
        log::warn(s.options.log_target, "accept failed, backing off",
                  {{"listener", s.options.name},
                   {"error", ec.message()},
                   {"backoff", milliseconds_text(backoff)}});
      }
      co_await time::sleep_for(backoff);
      backoff = std::min(backoff * 2, s.options.max_backoff);
      continue;
    }
    if (failed_in_a_row > 0) {
      log::info(s.options.log_target, "accepting again",
                {{"listener", s.options.name}, {"failed_accepts", failed_in_a_row}});
      failed_in_a_row = 0;
      backoff = s.options.initial_backoff;
    }
    auto serving = serve_accepted_socket(std::move(socket));
    co_await std::move(serving);
    // The rest of the backlog without a round through the scheduler for each: a flood of new
    // connections is taken as fast as it comes.
    for (std::size_t n = 0; n < kAcceptBatch && acceptor_.is_open() && room_to_accept(); ++n) {
      boost::system::error_code more_error;
      tcp::socket more = acceptor_.accept(connection_ex_, more_error);
      // Nothing waiting, or an error the next accept above reports.
      if (more_error) break;
      auto serving_more = serve_accepted_socket(std::move(more));
      co_await std::move(serving_more);
    }
  }
}

asio::awaitable<void> Listener::drain() {
  stop_accepting();
  auto& s = *state_;
  std::vector<async::TaskHandle> waiting;
  {
    std::lock_guard lock(s.mutex);
    for (const Admission::Id id : s.admission.begin_drain()) {
      if (auto it = s.held.find(id); it != s.held.end()) waiting.push_back(it->second.task);
    }
  }
  for (auto& t : waiting) t.abort();
  auto closed = s.gate.close();
  co_await std::move(closed);
}

}  // namespace zorv::http
