/*
 * Keeps the gateway's port in one process-wide watch shared by the getter, the setter and the
 * waiting coroutine.
 */
#include "gateway_port.h"

#include "common/async/timeout.h"

namespace zorv {

async::Watch<std::uint16_t>& bound_data_port_watch() {
  static async::Watch<std::uint16_t> port{0};
  return port;
}

std::uint16_t bound_data_port() { return bound_data_port_watch().get(); }

void set_bound_data_port(std::uint16_t port) { bound_data_port_watch().set(port); }

namespace {
boost::asio::awaitable<std::uint16_t> wait_nonzero() {
  auto& watch = bound_data_port_watch();
  for (;;) {
    // Version first: a set() after it is a change the wait below sees.
    const auto seen = watch.version();
    if (const auto port = watch.get(); port != 0) co_return port;
    co_await watch.changed(seen);
  }
}
}  // namespace

boost::asio::awaitable<std::uint16_t> wait_bound_data_port(time::Clock::duration deadline) {
  auto waited = co_await async::with_timeout(wait_nonzero(), deadline);
  // Zero can only mean that time ran out, because wait_nonzero returns no zero port.
  co_return waited.value_or(0);
}

}  // namespace zorv
