// The session's outbound queue of WsMessage and the three ways of putting a message into it:
// drop when full (periodic events), or wait up to 2 s and reconnect on failure (terminal ones).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/async/channel.h"
#include "common/json/block_pool.h"
#include "common/time/time.h"
#include "core/ws_message.h"

namespace zorv {

struct ModuleContext;

inline constexpr std::size_t kOutboundQueueCapacity = 2048;
inline constexpr std::chrono::seconds kTerminalEventWait{2};

// Freed blocks of queued payloads kept for the next ones (see OutboundQueue).
inline constexpr std::size_t kOutboundRetainedBytes = std::size_t{4} << 20;

// The pool every session's queued payloads take their large blocks from.
json::BlockPool& outbound_block_pool();

// A copy of `message` whose payload has its large blocks (the sizes json::BlockPool pools) in
// outbound_block_pool(); the message itself when its payload has none.
WsMessage with_pooled_payload(WsMessage message);

// A payload is built on one runtime thread and freed by the writer on another; its large blocks
// would go back to the malloc arena of the thread that built it, and with every thread's arena at
// its own peak the heap held about twice a full queue. So what is queued has its large blocks in a
// pool shared by all threads: the memory follows what is queued, plus kOutboundRetainedBytes.
class OutboundQueue : public async::Channel<WsMessage> {
 public:
  using Channel::Channel;

  async::SendResult try_send(WsMessage v) {
    return Channel::try_send(with_pooled_payload(std::move(v)));
  }
  async::SendResult send_blocking(WsMessage v) {
    return Channel::send_blocking(with_pooled_payload(std::move(v)));
  }
  boost::asio::awaitable<async::SendResult> send(WsMessage v) {
    return Channel::send(with_pooled_payload(std::move(v)));
  }
  boost::asio::awaitable<async::SendResult> send_for(WsMessage v, time::Clock::duration d) {
    return Channel::send_for(with_pooled_payload(std::move(v)), d);
  }
};
// The sending side; copies go to every task of the session. Safe from OS threads too.
using EventSender = std::shared_ptr<OutboundQueue>;

// The writer's side. Closes the queue when it goes, so that every later send fails at once and
// waiting senders wake up.
class OutboundReceiver {
 public:
  explicit OutboundReceiver(std::shared_ptr<OutboundQueue> queue) : queue_(std::move(queue)) {}
  ~OutboundReceiver();
  OutboundReceiver(OutboundReceiver&&) noexcept = default;
  OutboundReceiver& operator=(OutboundReceiver&&) noexcept;
  OutboundReceiver(const OutboundReceiver&) = delete;
  OutboundReceiver& operator=(const OutboundReceiver&) = delete;

  // The next message in queue order; nullopt once closed and drained.
  boost::asio::awaitable<std::optional<WsMessage>> receive() { return queue_->receive(); }
  std::optional<WsMessage> try_receive() { return queue_->try_receive(); }
  void close();

 private:
  std::shared_ptr<OutboundQueue> queue_;
};

struct OutboundChannel {
  EventSender sender;
  OutboundReceiver receiver;
};

// A fresh queue of kOutboundQueueCapacity messages (one per controller session).
OutboundChannel make_outbound_queue();

// Non-blocking; logs nothing. kQueued, kFull or kClosed (the message is dropped unless queued).
async::SendResult try_send_worker_event(const EventSender& events, WsMessage message);

// try_send_worker_event with a full queue logged as "outbound WS channel full — dropping event";
// a closed queue drops the message silently.
void try_queue_worker_event(const EventSender& events, WsMessage message);

enum class QueueOutcome { kQueued, kTimedOut, kClosed };

// Waits up to kTerminalEventWait for room; the message is dropped unless queued.
boost::asio::awaitable<QueueOutcome> queue_worker_event(const EventSender& events,
                                                        WsMessage message);

// Sends a message of `type` (no request id, stamped now) with queue_worker_event. When it cannot
// be queued it logs "terminal worker event could not be queued — reconnecting" and notifies the
// context's reconnect signal: the controller would otherwise wait for an answer that never comes.
// `ctx` must stay alive until the call completes.
boost::asio::awaitable<void> queue_terminal_worker_event(const ModuleContext& ctx, std::string type,
                                                         boost::json::value payload);

}  // namespace zorv
