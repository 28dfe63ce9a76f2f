#include "gateway/relay_gate.h"

#include <mutex>

namespace zorv::gateway {
namespace {

struct RelayStreamGate {
  std::mutex mutex;
  std::uint64_t active_streams = 0;
  bool accepting = true;
};

RelayStreamGate& gate() {
  static auto* g = new RelayStreamGate();
  return *g;
}

}  // namespace

async::Notify& relay_drain_notify() {
  // Never destroyed: a drain may still wait on it while the process exits.
  static auto* notify = new async::Notify();
  return *notify;
}

std::expected<void, GatewayError> relay_gate_enter() {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  // Built in place: GCC 12 under the sanitizers warns on a moved GatewayError.
  if (!g.accepting)
    return std::expected<void, GatewayError>(std::unexpect, GatewayError::Draining{});
  ++g.active_streams;
  return {};
}

void relay_gate_leave() {
  auto& g = gate();
  bool drained = false;
  {
    std::lock_guard lock(g.mutex);
    const auto before = g.active_streams;
    if (before > 0) --g.active_streams;
    drained = before <= 1 && !g.accepting;
  }
  if (drained) relay_drain_notify().notify_one();
}

void relay_stop_accepting_streams() {
  auto& g = gate();
  bool drained = false;
  {
    std::lock_guard lock(g.mutex);
    g.accepting = false;
    drained = g.active_streams == 0;
  }
  if (drained) relay_drain_notify().notify_one();
}

void relay_resume_accepting_streams() {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  g.accepting = true;
}

std::uint64_t relay_active_stream_count() {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  return g.active_streams;
}

}  // namespace zorv::gateway
