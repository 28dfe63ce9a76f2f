// "worker:models_event": the inventory rebuilt under its lock and the difference against the
// record it replaced sent to the controller, or nothing when nothing changed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/module.h"
#include "cache/inventory.h"

namespace zorv::cache {

inline constexpr std::string_view kModelsEventMessage = "worker:models_event";

// The identity of an inventory entry; none when its hfRepo is not text.
std::optional<std::string> models_entry_key(const boost::json::object& entry);

// The event's payload for a rebuild from `before` to `after`, or none when nothing changed.
std::optional<boost::json::object> models_event_payload(std::string_view node_id,
                                                        const cache::ModelsInventory& before,
                                                        const cache::ModelsInventory& after,
                                                        std::string_view reason);

// Rebuilds the inventory and offers the event to the session's queue without waiting.
boost::asio::awaitable<void> send_models_event(
    ContextPtr ctx, std::string reason,
    cache::SharedOriginLister lister = cache::default_shared_origin_lister());

}  // namespace zorv::cache
