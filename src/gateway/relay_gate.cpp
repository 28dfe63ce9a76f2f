#include "gateway/relay_gate.h"

#include "common/async/gate.h"
#include "traffic/traffic_gate.h"

namespace zorv::gateway {
namespace {

// The traffic gate reads the same count.
async::Gate& gate() { return traffic::relay_streams(); }

}  // namespace

async::Notify& relay_drain_notify() {
  // Never destroyed: a drain may still wait on it while the process exits.
  static auto* notify = new async::Notify();
  return *notify;
}

std::expected<void, GatewayError> relay_gate_enter() {
  // Built in place: GCC 12 under the sanitizers warns on a moved GatewayError.
  if (!gate().try_enter()) {
    return std::expected<void, GatewayError>(std::unexpect, GatewayError::Draining{});
  }
  return {};
}

void relay_gate_leave() {
  if (gate().leave()) relay_drain_notify().notify_one();
  // The last relay out frees transfers parked on the gate.
  if (gate().count() == 0) traffic::traffic_gate_wakeup().notify_all();
}

void relay_stop_accepting_streams() {
  if (gate().close_entries()) relay_drain_notify().notify_one();
}

void relay_resume_accepting_streams() { gate().reopen(); }

std::uint64_t relay_active_stream_count() { return gate().count(); }

}  // namespace zorv::gateway
