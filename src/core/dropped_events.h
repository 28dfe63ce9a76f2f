// The full-queue warning for producers that drop events themselves (several at once, or a state
// superseded before it could be queued) rather than through try_queue_worker_event.
#pragma once

#include <cstdint>
#include <string_view>

namespace zorv {

// Logs `count` events of `type` lost to a full outbound queue, with the warning of
// try_queue_worker_event and its limit of one line a second.
void note_dropped_worker_events(std::string_view type, std::uint64_t count);

}  // namespace zorv
