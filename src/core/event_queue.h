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
#include "core/ws_message.h"

namespace zorv {

struct ModuleContext;

inline constexpr std::size_t kOutboundQueueCapacity = 2048;
inline constexpr std::chrono::seconds kTerminalEventWait{2};

using OutboundQueue = async::Channel<WsMessage>;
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
