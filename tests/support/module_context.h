// The one way tests build a session's module context: a worker id, the session start, an
// outbound queue (open, with no reader, unless one is given) and a reconnect signal of its own.
// Tests set the fields they care about on the result before sharing it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/async/notify.h"
#include "common/time/time.h"
#include "core/event_queue.h"
#include "core/module.h"

namespace zorv::test {

inline std::shared_ptr<ModuleContext> module_context(std::string worker_id = "w1",
                                                     EventSender events = nullptr) {
  auto ctx = std::make_shared<ModuleContext>();
  ctx->worker_id = std::move(worker_id);
  ctx->session_started = time::Clock::now();
  // Without a receiver the queue stays open and keeps what is sent, up to its capacity.
  ctx->events =
      events ? std::move(events) : std::make_shared<OutboundQueue>(kOutboundQueueCapacity);
  ctx->reconnect = std::make_shared<async::Notify>();
  return ctx;
}

// The worker:activity messages queued so far, oldest first, each as its detail text or "null" for
// a finished activity; every other message is dropped.
inline std::vector<std::string> take_activity_details(const ModuleContext& ctx) {
  std::vector<std::string> out;
  while (auto m = ctx.events->try_receive()) {
    if (m->type != "worker:activity") continue;
    const auto& activity = m->payload.at("activity");
    out.push_back(activity.is_null() ? "null" : std::string(activity.at("detail").as_string()));
  }
  return out;
}

}  // namespace zorv::test
