// The data gateway's bound listening port: 0 until the gateway has bound, then that port. Read by
// the registration record and awaited by a hand-over replacement before it reports itself ready.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "common/async/watch.h"
#include "common/time/time.h"

namespace zorv {

async::Watch<std::uint16_t>& bound_data_port_watch();
std::uint16_t bound_data_port();
// Called by the data gateway once its socket is bound; wakes every waiter.
void set_bound_data_port(std::uint16_t port);

// Waits until the port is non-zero, at most `deadline`: the port, or 0 when time ran out. The
// wait is on the port's own change signal, so a bind between the check and the wait is seen.
boost::asio::awaitable<std::uint16_t> wait_bound_data_port(time::Clock::duration deadline);

}  // namespace zorv
