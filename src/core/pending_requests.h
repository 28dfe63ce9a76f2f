// Requests the worker sends to the controller and whose answers arrive as ordinary frames: the
// sender parks a one-shot slot under its request id, the session router completes it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/async/oneshot.h"
#include "core/ws_message.h"

namespace zorv {

template <class T>
class PendingRequests {
 public:
  // Replaces an entry with the same id (its waiter then sees its sender dropped).
  void insert(std::string request_id, async::OneShotSender<T> slot) {
    std::lock_guard lock(mutex_);
    slots_.insert_or_assign(std::move(request_id), std::move(slot));
  }
  // Takes the entry out; the waiter calls it when it gives up.
  std::optional<async::OneShotSender<T>> take(const std::string& request_id) {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(request_id);
    if (it == slots_.end()) return std::nullopt;
    auto slot = std::move(it->second);
    slots_.erase(it);
    return slot;
  }
  // Takes the entry out and hands `value` over; false for an unknown id or a waiter gone.
  bool complete(const std::string& request_id, T value) {
    auto slot = take(request_id);
    return slot && slot->send(std::move(value));
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, async::OneShotSender<T>> slots_;
};

// The models the controller allows to be evicted.
using EvictionAdviceRegistry = PendingRequests<std::vector<EvictionAllowedModel>>;

// A refreshed transfer grant, or the controller's refusal text.
struct GrantRefreshReply {
  struct Grant {
    std::string grant;
  };
  struct Refused {
    std::string error;
  };
  std::variant<Grant, Refused> v;
};
using GrantRefreshRegistry = PendingRequests<GrantRefreshReply>;

// Process-wide, created empty on first use.
EvictionAdviceRegistry& eviction_advice_registry();
GrantRefreshRegistry& grant_refresh_registry();

}  // namespace zorv
