#include "core/event_queue.h"

#include "common/log/log.h"
#include "core/module.h"

namespace zorv {

namespace {
constexpr std::string_view kTarget = "gpu_zorvane_worker::module";
}

OutboundReceiver::~OutboundReceiver() { close(); }

OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

void OutboundReceiver::close() {
  if (queue_) queue_->close();
}

OutboundChannel make_outbound_queue() {
  auto queue = std::make_shared<OutboundQueue>(kOutboundQueueCapacity);
  return OutboundChannel{queue, OutboundReceiver(queue)};
}

async::SendResult try_send_worker_event(const EventSender& events, WsMessage message) {
  return events->try_send(std::move(message));
}

void try_queue_worker_event(const EventSender& events, WsMessage message) {
  std::string type = message.type;
  if (try_send_worker_event(events, std::move(message)) == async::SendResult::kFull) {
    log::warn(kTarget, "outbound WS channel full \u2014 dropping event", {{"event", type}});
  }
}

boost::asio::awaitable<QueueOutcome> queue_worker_event(const EventSender& events,
                                                        WsMessage message) {
  auto send = events->send_for(std::move(message), kTerminalEventWait);
  switch (co_await std::move(send)) {
    case async::SendResult::kQueued:
      co_return QueueOutcome::kQueued;
    case async::SendResult::kFull:
      co_return QueueOutcome::kTimedOut;
    case async::SendResult::kClosed:
      break;
  }
  co_return QueueOutcome::kClosed;
}

boost::asio::awaitable<void> queue_terminal_worker_event(const ModuleContext& ctx, std::string type,
                                                         boost::json::value payload) {
  WsMessage message{.type = type,
                    .request_id = std::nullopt,
                    .payload = std::move(payload),
                    .timestamp = now_unix_ms()};
  auto send = queue_worker_event(ctx.events, std::move(message));
  if (co_await std::move(send) == QueueOutcome::kQueued) co_return;
  log::warn(kTarget, "terminal worker event could not be queued \u2014 reconnecting",
            {{"event", type}});
  ctx.reconnect->notify_one();
}

}  // namespace zorv
