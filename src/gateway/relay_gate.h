// The process-wide gate of relayed inference streams: how many are open and whether new ones are
// admitted (an async::Gate). The old generation of a hand-over closes it and waits until the open
// ones have ended.
#pragma once

#include <cstdint>
#include <expected>

#include "common/async/notify.h"
#include "gateway/errors.h"

namespace zorv::gateway {

// Counts one new relay stream, or refuses it with Draining while the gate is closed.
std::expected<void, GatewayError> relay_gate_enter();
// Gives one stream back (never below 0); the last one out of a closed gate signals the drain.
void relay_gate_leave();

// Closes the gate to new streams; signals the drain at once when none is open.
void relay_stop_accepting_streams();
// Opens it again (after an aborted hand-over).
void relay_resume_accepting_streams();
std::uint64_t relay_active_stream_count();
// Signalled when a closed gate has emptied; a signal nobody waits for is kept for the next wait.
async::Notify& relay_drain_notify();

}  // namespace zorv::gateway
