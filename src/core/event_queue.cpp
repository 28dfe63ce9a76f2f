#include "core/event_queue.h"

#include <boost/container/small_vector.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "common/log/log.h"
#include "common/time/time.h"
#include "core/dropped_events.h"
#include "core/module.h"

namespace zorv {

namespace {
constexpr std::string_view kTarget = "gpu_zorvane_worker::module";
constexpr std::chrono::seconds kDropWarningInterval{1};

// A producer that outruns the writer (a harness printing events by the million) would otherwise
// log one warning per dropped event: the first drop is logged at once, later ones are counted and
// logged at most once a second with the number dropped since the last line.
struct DropWarnings {
  std::mutex mutex;
  bool warned = false;
  time::Clock::time_point last;
  std::uint64_t unreported = 0;

  // The number to report now, or 0 while the last warning is under a second old.
  std::uint64_t count_drop(std::uint64_t count = 1) {
    std::lock_guard lock(mutex);
    unreported += count;
    const auto now = time::Clock::now();
    // A clock that went back (a test's manual clock) counts as a second having passed.
    if (warned && now >= last && now - last < kDropWarningInterval) return 0;
    warned = true;
    last = now;
    return std::exchange(unreported, 0);
  }
};

DropWarnings& drop_warnings() {
  static auto* warnings = new DropWarnings();
  return *warnings;
}

namespace bj = boost::json;

// Whether the pool would serve a block of `v`: a string, or the table of an array or object, of a
// size json::BlockPool pools.
bool has_large_block(const bj::value& v) {
  constexpr auto pooled = json::BlockPool::pooled_size;
  // Small payloads, the most common, are walked without an allocation.
  boost::container::small_vector<const bj::value*, 16> pending;
  const bj::value* at = &v;
  for (;;) {
    if (const auto* s = at->if_string()) {
      if (pooled(s->size())) return true;
    } else if (const auto* a = at->if_array()) {
      if (pooled(a->size() * sizeof(bj::value))) return true;
      for (const auto& e : *a) {
        if (e.is_string() || e.is_structured()) pending.push_back(&e);
      }
    } else if (const auto* o = at->if_object()) {
      if (pooled(o->size() * sizeof(bj::key_value_pair))) return true;
      for (const auto& kv : *o) {
        if (pooled(kv.key().size())) return true;
        if (kv.value().is_string() || kv.value().is_structured()) pending.push_back(&kv.value());
      }
    }
    if (pending.empty()) return false;
    at = pending.back();
    pending.pop_back();
  }
}

}  // namespace

// The queue is bounded in messages, not bytes: full of 64 KiB frames it holds 2048 pooled blocks of
// 72 KiB (json::BlockPool::block_bytes of the string and its header), 144 MiB, besides the
// kOutboundRetainedBytes kept free.
json::BlockPool& outbound_block_pool() {
  // Never destroyed: a message may be freed after static destruction began.
  static auto* pool = new json::BlockPool(kOutboundRetainedBytes);
  return *pool;
}

WsMessage with_pooled_payload(WsMessage message) {
  json::BlockPool& pool = outbound_block_pool();
  if (message.payload.storage().get() == &pool || !has_large_block(message.payload)) {
    return message;
  }
  // The copy is made here, on the producer's thread, which also frees the original.
  return WsMessage{.type = std::move(message.type),
                   .request_id = std::move(message.request_id),
                   .payload = bj::value(message.payload, bj::storage_ptr(&pool)),
                   .timestamp = message.timestamp,
                   .payload_repeated_key = std::move(message.payload_repeated_key)};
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
  if (try_send_worker_event(events, std::move(message)) != async::SendResult::kFull) return;
  note_dropped_worker_events(type, 1);
}

void note_dropped_worker_events(std::string_view type, std::uint64_t count) {
  if (count == 0) return;
  if (const std::uint64_t dropped = drop_warnings().count_drop(count); dropped > 0) {
    log::warn(kTarget, "outbound WS channel full \u2014 dropping event",
              {{"event", std::string(type)}, {"dropped", dropped}});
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
