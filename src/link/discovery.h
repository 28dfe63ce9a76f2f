// LAN controller discovery: the query and announce datagrams, and the two searches a worker without
// a usable controller runs (directed to the listed controller addresses, or a broadcast on the
// LAN). Enrollment and the supervisor's recovery decide what to do with what is found.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/time/time.h"
#include "core/discovery_datagrams.h"

namespace zorv {

inline constexpr std::size_t kDiscoveryDatagramBuffer = 4096;
inline constexpr std::chrono::seconds kDiscoveryWindow{5};
// A search sends its queries again on receipt of a datagram, but never more often than this: a
// flood of junk must not turn into a flood of queries.
inline constexpr std::chrono::milliseconds kDiscoveryResendInterval{250};

// The window of enrollment's searches: kDiscoveryWindow, or ZORV_TEST_DISCOVERY_WINDOW_MS in a test
// sandbox (ZORV_TEST_ROOT set), where a broadcast search would otherwise spend it whole each round.
time::Clock::duration enroll_discovery_window();

// The directed search: one query per IPv4 address of the listed controllers' hosts (at `port`),
// the first valid announce from one of those exact addresses that names its listed host wins,
// with the host as listed. One that names another host is logged and skipped.
boost::asio::awaitable<std::optional<DiscoveredController>> discover_controllers(
    std::vector<std::string> controller_urls, std::string cluster, std::uint16_t port,
    time::Clock::duration window);

// Whether an announce that came from `source` in a directed search names the listed host: the
// same name (letter case aside), or the source address itself as an address literal.
bool announce_names_listed_host(std::string_view announced, std::string_view listed,
                                const boost::asio::ip::address& source);

struct DiscoveryAmbiguous {
  std::size_t count = 0;
};
using BroadcastResult = std::variant<std::monostate, DiscoveredController, DiscoveryAmbiguous>;

// The broadcast search: queries to 255.255.255.255 and 127.0.0.1 at `port`, announces collected
// (one per CA pin) until the window ends, then chosen (see choose_broadcast_result).
boost::asio::awaitable<BroadcastResult> broadcast_discovery(std::string cluster, std::uint16_t port,
                                                            time::Clock::duration window);
// The same with other targets (tests: a veth peer's broadcast address).
boost::asio::awaitable<BroadcastResult> broadcast_discovery_to(
    std::string cluster, std::vector<boost::asio::ip::udp::endpoint> targets,
    time::Clock::duration window);

// Adds an announce to the collected list: one entry per pin, an open entry replacing a closed one.
void merge_discovered(std::vector<DiscoveredController>& collected, DiscoveredController found);
// The one controller heard, when it is open; ambiguous when two or more pins answered, whatever
// their modes (closed ones too).
BroadcastResult choose_broadcast_result(const std::vector<DiscoveredController>& collected);

// The supervisor's address search: the first announce for `cluster` heard within `window`, in any
// enrollment mode.
boost::asio::awaitable<std::optional<DiscoveredController>> broadcast_first_announce(
    std::string cluster, std::uint16_t port, time::Clock::duration window);

}  // namespace zorv
