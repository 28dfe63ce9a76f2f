#include "common/http/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <map>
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

// Orders connections by when they began to wait; a counter, not a clock, so ties cannot occur.
std::atomic<std::uint64_t> g_idle_sequence{0};

std::string milliseconds_text(time::Clock::duration d) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

ConnectionActivity::ConnectionActivity() : idle_since_(g_idle_sequence.fetch_add(1)) {}

bool ConnectionActivity::idle() {
  idle_since_.store(g_idle_sequence.fetch_add(1));
  int expected = kBusy;
  if (!state_.compare_exchange_strong(expected, kIdle) && expected != kIdle) return false;
  // Paired with the drain, which sets the flag and then closes what waits: one of them sees the
  // other.
  if (draining_.load()) return false;
  if (on_idle_) on_idle_();
  return true;
}

bool ConnectionActivity::busy() {
  int expected = kIdle;
  return state_.compare_exchange_strong(expected, kBusy);
}

bool ConnectionActivity::try_close() {
  int expected = kIdle;
  return state_.compare_exchange_strong(expected, kClosing);
}

bool ConnectionActivity::try_close_unproven() {
  int state = state_.load();
  while (state != kClosing) {
    if (proven_.load()) return false;
    if (state_.compare_exchange_weak(state, kClosing)) return true;
  }
  return false;
}

struct Listener::State {
  struct Entry {
    std::shared_ptr<ConnectionActivity> activity;
    async::TaskHandle task;
    asio::ip::address source;
    bool closing = false;
  };

  explicit State(ListenerOptions o) : options(std::move(o)) {}

  void publish_count() {
    if (options.open_connections) options.open_connections->store(entries.size());
  }

  // From a connection task's end.
  void ended(const ConnectionActivity* activity) {
    {
      std::lock_guard lock(mutex);
      auto it = std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& e) { return e.activity.get() == activity; });
      if (it != entries.end()) {
        if (it->closing) --closing;
        entries.erase(it);
      }
      publish_count();
    }
    slot_freed.notify_one();
  }

  bool any_waiting() const {
    return std::any_of(entries.begin(), entries.end(),
                       [](const Entry& e) { return !e.closing && e.activity->waiting(); });
  }

  void mark_closing(Entry& e) {
    e.closing = true;
    ++closing;
  }

  // Marks the oldest waiting connection as closing; it, or none.
  Entry* choose_idle_victim() {
    for (;;) {
      Entry* oldest = nullptr;
      for (auto& e : entries) {
        if (e.closing || !e.activity->waiting()) continue;
        if (!oldest || e.activity->idle_since() < oldest->activity->idle_since()) oldest = &e;
      }
      if (!oldest) return nullptr;
      // Lost to a request that began meanwhile: look again.
      if (!oldest->activity->try_close()) continue;
      mark_closing(*oldest);
      return oldest;
    }
  }

  // Marks as closing the oldest connection without a credential of the address that holds the
  // most of them; it, or none. Entries are kept in the order they were accepted.
  Entry* choose_unproven_victim() {
    for (;;) {
      std::map<asio::ip::address, std::size_t> unproven;
      std::size_t most = 0;
      for (const auto& e : entries) {
        if (e.closing || e.activity->proven()) continue;
        most = std::max(most, ++unproven[e.source]);
      }
      if (most == 0) return nullptr;
      Entry* oldest = nullptr;
      for (auto& e : entries) {
        if (!e.closing && !e.activity->proven() && unproven[e.source] == most) {
          oldest = &e;
          break;
        }
      }
      // It showed a credential meanwhile: count again.
      if (oldest == nullptr || !oldest->activity->try_close_unproven()) continue;
      mark_closing(*oldest);
      return oldest;
    }
  }

  bool holds(const ConnectionActivity* activity) const {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const Entry& e) { return e.activity.get() == activity; });
  }

  const ListenerOptions options;
  std::mutex mutex;
  std::list<Entry> entries;
  std::size_t closing = 0;  // entries whose task was aborted and has not ended yet
  bool draining = false;
  async::Notify slot_freed;
  async::Gate gate;
};

Listener::Listener(tcp::acceptor acceptor, ListenerOptions options, ConnectionHandler handler)
    : acceptor_(std::move(acceptor)),
      state_(std::make_shared<State>(std::move(options))),
      handler_(std::move(handler)),
      scope_(async::unstranded(acceptor_.get_executor())) {
  boost::system::error_code ec;
  local_ = acceptor_.local_endpoint(ec);
}

Listener::~Listener() = default;

std::size_t Listener::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->entries.size();
}

tcp::endpoint Listener::local_endpoint() const { return local_; }

void Listener::stop_accepting() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> Listener::wait_for_room() {
  auto& s = *state_;
  const std::size_t max = s.options.max_connections;
  // Room is made, or the newcomer refused, once it is accepted.
  if (max == 0 || s.options.at_capacity == AtCapacity::kCloseUnprovenFirst) co_return;
  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (s.entries.size() - s.closing < max) co_return;
      // Closing ones still hold descriptors: at most a cap's worth of them at once.
      if (s.options.at_capacity == AtCapacity::kCloseOldestIdle && s.closing < max &&
          s.any_waiting()) {
        co_return;
      }
    }
    // Woken by a connection's end, or (closing idle ones) by one that begins to wait.
    auto freed = s.slot_freed.notified();
    co_await std::move(freed);
  }
}

asio::awaitable<bool> Listener::make_room(const asio::ip::address& source) {
  auto& s = *state_;
  const std::size_t max = s.options.max_connections;
  if (max == 0 || s.options.at_capacity == AtCapacity::kWait) co_return true;
  if (s.options.at_capacity == AtCapacity::kCloseOldestIdle) {
    for (;;) {
      async::TaskHandle victim;
      {
        std::lock_guard lock(s.mutex);
        if (s.entries.size() - s.closing < max) co_return true;
        if (s.closing < max) {
          if (auto* chosen = s.choose_idle_victim()) victim = chosen->task;
        }
      }
      if (!victim.finished()) {
        victim.abort();
        co_return true;
      }
      // The one that waited began a request meanwhile: the accepted socket waits for room.
      auto freed = s.slot_freed.notified();
      co_await std::move(freed);
    }
  }
  for (;;) {
    const ConnectionActivity* closed = nullptr;
    async::TaskHandle victim;
    asio::ip::address closed_source;
    {
      std::lock_guard lock(s.mutex);
      if (s.entries.size() < max) co_return true;
      auto* chosen = s.choose_unproven_victim();
      if (chosen == nullptr) chosen = s.choose_idle_victim();
      if (chosen != nullptr) {
        closed = chosen->activity.get();
        victim = chosen->task;
        closed_source = chosen->source;
      }
    }
    if (closed == nullptr) {
      if (s.options.on_turned_away) s.options.on_turned_away(source);
      co_return false;
    }
    victim.abort();
    if (s.options.on_turned_away) s.options.on_turned_away(closed_source);
    // Its slot is free once its task has ended.
    for (;;) {
      {
        std::lock_guard lock(s.mutex);
        if (!s.holds(closed)) break;
      }
      auto freed = s.slot_freed.notified();
      co_await std::move(freed);
    }
  }
}

namespace {

// What a connection task holds for the listener; released in this order when the task ends:
// the caller's admission, the listener's record (a slot for the next accept), the gate entry (a
// drain may end), and last the listener's state itself.
struct ConnectionTicket {
  std::shared_ptr<void> state;
  std::function<void()> on_end;
  async::Gate::Holder holder;
  std::shared_ptr<void> admission;
  ~ConnectionTicket() {
    admission.reset();
    on_end();
    holder.reset();
  }
};

asio::awaitable<void> serve_accepted([[maybe_unused]] std::unique_ptr<ConnectionTicket> ticket,
                                     tcp::socket socket,
                                     std::shared_ptr<ConnectionActivity> activity,
                                     ConnectionHandler handler) {
  auto serving = handler(std::move(socket), std::move(activity));
  co_await std::move(serving);
}

}  // namespace

void Listener::start(tcp::socket socket, const asio::ip::address& source,
                     std::shared_ptr<void> admission) {
  auto& s = *state_;
  auto holder = s.gate.enter();
  if (!holder) return;  // draining: the socket closes unread
  auto activity = std::make_shared<ConnectionActivity>();
  if (s.options.at_capacity == AtCapacity::kCloseOldestIdle) {
    activity->on_idle_ = [state = state_.get()] { state->slot_freed.notify_one(); };
  }
  {
    std::lock_guard lock(s.mutex);
    if (s.draining) activity->begin_drain();
    s.entries.push_back({activity, {}, source, false});
    s.publish_count();
  }
  auto ticket = std::make_unique<ConnectionTicket>();
  ticket->state = state_;
  ticket->on_end = [state = state_.get(), raw = activity.get()] { state->ended(raw); };
  ticket->holder = std::move(*holder);
  ticket->admission = std::move(admission);
  auto task = scope_.spawn(serve_accepted(std::move(ticket), std::move(socket), activity, handler_),
                           s.options.name + "-connection");
  std::lock_guard lock(s.mutex);
  for (auto& e : s.entries) {
    if (e.activity == activity) e.task = task;
  }
}

asio::awaitable<void> Listener::run() {
  auto& s = *state_;
  const auto connection_ex = scope_.executor();
  auto backoff = s.options.initial_backoff;
  std::uint64_t failed_in_a_row = 0;
  for (;;) {
    auto waiting = wait_for_room();
    co_await std::move(waiting);
    if (!acceptor_.is_open()) co_return;
    auto accepting = acceptor_.async_accept(connection_ex, asio::as_tuple(asio::use_awaitable));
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
    boost::system::error_code peer_error;
    const asio::ip::address source = socket.remote_endpoint(peer_error).address();
    if (peer_error) continue;  // already reset by the client
    auto room = make_room(source);
    // Refused, the socket closes here, before a byte is read.
    if (!co_await std::move(room)) continue;
    std::shared_ptr<void> admission;
    if (s.options.admit) {
      auto admitted = s.options.admit(socket);
      if (!admitted) continue;
      admission = std::move(*admitted);
    }
    start(std::move(socket), source, std::move(admission));
  }
}

asio::awaitable<void> Listener::drain() {
  stop_accepting();
  auto& s = *state_;
  std::vector<async::TaskHandle> waiting;
  {
    std::lock_guard lock(s.mutex);
    s.draining = true;
    for (auto& e : s.entries) {
      e.activity->begin_drain();
      if (!e.closing && e.activity->try_close()) {
        e.closing = true;
        ++s.closing;
        waiting.push_back(e.task);
      }
    }
  }
  for (auto& t : waiting) t.abort();
  auto closed = s.gate.close();
  co_await std::move(closed);
}

}  // namespace zorv::http
